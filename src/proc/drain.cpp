// Draining a child: reading its stdout and stderr together up to their caps,
// then waiting for its exit, within an optional deadline. Whoever runs a tool
// and wants all it printed comes here.
#include "proc/process.h"
#include "util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace kv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadBuffer = 64 * 1024;

// Every read lands here first: made once per thread, never zero-filled, and
// only ever used between two suspensions (the reads below do not wait).
// Reading straight into the string that is handed on would leave its pages
// touched by the kernel alone; where the system keeps the kernel's view of
// memory apart from the program's (a virtual machine's shadow page tables),
// the first pass over them from the program then costs about as much again
// as the read, and every report is read at least once. Copied from a buffer
// that stays in the cache, the string's pages are the program's from the
// start, at the cost of one copy that runs at the memory's speed.
char* read_buffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    return buf.get();
}

// One stream's output, kept in the string that is handed on, so nothing of
// it is copied once the drain ends. The string grows by doubling up to its
// first MiB; past that its room is made the whole cap at once. That room is
// address space only: the system gives it pages as the copies fill them, so
// what the output costs stays its own size, and the string never moves
// again. A string that kept doubling would copy the output once more and
// hold up to three times it while it moved.
struct Sink {
    static constexpr std::size_t kFirst = kReadBuffer;         // a pipe's worth
    static constexpr std::size_t kDoubling = std::size_t(1) << 20;  // then the whole cap

    std::string& keep;
    std::uint64_t& total;
    std::size_t cap;

    // Room for at least one more byte under the cap; false when it is full.
    bool make_room() {
        const std::size_t size = keep.size();
        if (size >= cap) return false;
        if (keep.capacity() > size) return true;
        if (size < kDoubling) {
            keep.reserve(std::min(cap, std::max(kFirst, 2 * size)));
            return true;
        }
        try {
            keep.reserve(cap);
        } catch (const std::bad_alloc&) {
            // No address space for the whole cap: grow step by step instead
            // (the library may round a step up to twice the size).
            keep.reserve(std::min(cap, size + size / 2));
        }
        return true;
    }

    // Keeps what fits under the cap of `n` bytes just read; the rest is
    // counted and dropped.
    void take(const char* p, std::size_t n) {
        total += n;
        while (n > 0 && make_room()) {
            const std::size_t k = std::min({n, keep.capacity() - keep.size(), cap - keep.size()});
            keep.append(p, k);
            p += k;
            n -= k;
        }
    }
};

// Reads what the pipe holds now, without waiting, keeping what fits under the
// cap; at most about `limit` bytes. True at end of file.
std::expected<bool, error_code> read_ready(stream_descriptor& sd, Sink s,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    char* const buf = read_buffer();
    for (std::size_t taken = 0; taken < limit;) {
        error_code ec;
        const std::size_t n = sd.read_some(asio::buffer(buf, kReadBuffer), ec);
        s.take(buf, n);
        taken += n;
        if (ec == asio::error::eof) return true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        if (ec) return std::unexpected(ec);
    }
    return false;
}

bool make_non_blocking(stream_descriptor& sd, error_code& ec) {
    if (!sd.non_blocking()) sd.non_blocking(true, ec);
    return !ec;
}

// Waits until the pipe is readable, then takes all it holds, until its end.
asio::awaitable<error_code> pump(std::optional<stream_descriptor>& sd, Sink s) {
    if (!sd) co_return error_code{};
    error_code ec;
    if (!make_non_blocking(*sd, ec)) co_return ec;
    for (;;) {
        auto [wec] = co_await sd->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
        auto ended = read_ready(*sd, s);
        if (!ended) co_return ended.error();
        if (*ended) co_return error_code{};
    }
}

// What a pipe holds right now, without waiting for more; bounded, in case a
// process outside the group goes on writing.
void take_buffered(std::optional<stream_descriptor>& sd, Sink s) {
    error_code ec;
    if (!sd || !make_non_blocking(*sd, ec)) return;
    (void)read_ready(*sd, s, std::size_t(4) << 20);
}

asio::awaitable<Result<ExitStatus>> read_failed(Child& child, error_code ec) {
    child.kill();
    child.close_pipes();
    (void)co_await child.wait();
    co_return fail(Error::os(std::string("reading output of process ") + std::to_string(child.pid()), ec.value()));
}

Sink out_sink(Output& o, const DrainLimits& limits) { return {o.out, o.out_total, limits.out_cap}; }
Sink err_sink(Output& o, const DrainLimits& limits) { return {o.err, o.err_total, limits.err_cap}; }

asio::awaitable<std::tuple<error_code, error_code>> pump_both(Child& child, Output& o, const DrainLimits& limits) {
    co_return co_await (pump(child.stdout_pipe(), out_sink(o, limits)) &&
                        pump(child.stderr_pipe(), err_sink(o, limits)));
}

asio::awaitable<Result<ExitStatus>> drain_then_wait(Child& child, Output& o, const DrainLimits& limits) {
    if (child.in_own_group()) {
        // A descendant may hold the pipes open long after the child is gone;
        // the exit, not the end of the pipes, ends the reading.
        auto first = co_await (pump_both(child, o, limits) || child.wait());
        if (first.index() == 1) {
            take_buffered(child.stdout_pipe(), out_sink(o, limits));
            take_buffered(child.stderr_pipe(), err_sink(o, limits));
            child.close_pipes();
            co_return std::get<1>(std::move(first));
        }
        auto [e1, e2] = std::get<0>(first);
        if (e1 || e2) co_return co_await read_failed(child, e1 ? e1 : e2);
        co_return co_await child.wait();
    }
    auto [e1, e2] = co_await pump_both(child, o, limits);
    if (e1 || e2) co_return co_await read_failed(child, e1 ? e1 : e2);
    co_return co_await child.wait();
}

asio::awaitable<Result<Output>> drain_on_strand(Child& child, DrainLimits limits) {
    Output o;
    Result<ExitStatus> st;
    if (limits.timeout) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
        auto r = co_await (drain_then_wait(child, o, limits) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) {
            st = std::move(std::get<0>(r));
        } else {
            o.timed_out = true;
            child.kill();
            child.close_pipes();
            st = co_await child.wait();
        }
    } else {
        st = co_await drain_then_wait(child, o, limits);
    }
    if (!st) co_return fail(std::move(st.error()));
    o.status = *st;
    co_return std::move(o);
}

}  // namespace

asio::awaitable<Result<Output>> drain_and_wait(Child& child, DrainLimits limits) {
    // The pipes, the exit wait and the timer race one another; on a pool of
    // threads the cancellation between them is only sound on one strand.
    co_return co_await on_own_strand(drain_on_strand(child, limits));
}

}  // namespace kv::proc
