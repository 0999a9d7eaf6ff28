// Draining a child: reading its stdout and stderr together up to their caps,
// then waiting for its exit, within an optional deadline. Whoever runs a tool
// and wants all it printed comes here.
#include "util/process.h"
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
#include <sys/mman.h>
#include <tuple>
#include <vector>

namespace kv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadBuffer = 64 * 1024;

// What every pipe on this thread is read into: made once, never zero-filled,
// and only ever used between two suspensions (the reads below do not wait).
char* read_buffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    return buf.get();
}

// Output past its first MiB goes into pages mapped apart and is joined once,
// at the end, into a string of exactly its size, each page given back as it
// is copied: a string that grows by doubling would hold up to three times the
// output at once, and keep the slack.
class Pages {
public:
    static constexpr std::size_t kDirect = std::size_t(1) << 20;  // kept in the string itself
    static constexpr std::size_t kPage = std::size_t(1) << 20;

    Pages() = default;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages() {
        for (char* p : pages_) ::munmap(p, kPage);
    }

    std::size_t size() const { return pages_.empty() ? 0 : (pages_.size() - 1) * kPage + used_; }

    void append(const char* data, std::size_t n) {
        while (n > 0) {
            if (pages_.empty() || used_ == kPage) {
                void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                pages_.push_back(static_cast<char*>(p));
                used_ = 0;
            }
            const std::size_t k = std::min(n, kPage - used_);
            std::memcpy(pages_.back() + used_, data, k);
            used_ += k;
            data += k;
            n -= k;
        }
    }

    // `head` followed by every page, in `head`.
    void join_into(std::string& head) {
        if (pages_.empty()) return;
        std::string joined;
        joined.reserve(head.size() + size());
        joined.append(head);
        std::string().swap(head);
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            joined.append(pages_[i], i + 1 == pages_.size() ? used_ : kPage);
            ::munmap(pages_[i], kPage);
            pages_[i] = nullptr;
        }
        pages_.clear();
        head = std::move(joined);
    }

private:
    std::vector<char*> pages_;
    std::size_t used_ = 0;  // of the last page
};

struct Sink {
    std::string& keep;
    std::uint64_t& total;
    std::size_t cap;
    Pages* pages = nullptr;  // where what is past Pages::kDirect goes, when given

    std::size_t held() const { return keep.size() + (pages ? pages->size() : 0); }
    void add(const char* data, std::size_t n) {
        n = std::min(n, cap - std::min(cap, held()));
        if (pages) {
            const std::size_t direct = std::min(n, Pages::kDirect - std::min(Pages::kDirect, keep.size()));
            keep.append(data, direct);
            pages->append(data + direct, n - direct);
        } else {
            keep.append(data, n);
        }
    }
};

// Reads what the pipe holds now, without waiting, keeping what fits under the
// cap; at most about `limit` bytes. True at end of file.
std::expected<bool, error_code> read_ready(stream_descriptor& sd, Sink s,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    char* buf = read_buffer();
    for (std::size_t taken = 0; taken < limit;) {
        error_code ec;
        const std::size_t n = sd.read_some(asio::buffer(buf, kReadBuffer), ec);
        s.add(buf, n);
        s.total += n;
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

// What stdout and stderr are read into; stdout, which may be large, in pages.
struct Held {
    Output o;
    Pages pages;
};

Sink out_sink(Held& h, const DrainLimits& limits) { return {h.o.out, h.o.out_total, limits.out_cap, &h.pages}; }
Sink err_sink(Held& h, const DrainLimits& limits) { return {h.o.err, h.o.err_total, limits.err_cap}; }

asio::awaitable<std::tuple<error_code, error_code>> pump_both(Child& child, Held& o, const DrainLimits& limits) {
    co_return co_await (pump(child.stdout_pipe(), out_sink(o, limits)) &&
                        pump(child.stderr_pipe(), err_sink(o, limits)));
}

asio::awaitable<Result<ExitStatus>> drain_then_wait(Child& child, Held& o, const DrainLimits& limits) {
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
    Held held;
    Output& o = held.o;
    Result<ExitStatus> st;
    if (limits.timeout) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
        auto r = co_await (drain_then_wait(child, held, limits) ||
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
        st = co_await drain_then_wait(child, held, limits);
    }
    if (!st) co_return fail(std::move(st.error()));
    held.pages.join_into(o.out);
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
