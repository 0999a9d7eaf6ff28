// The connection driver: one reader and one writer on the connection's strand,
// the reader handing each message to the request at the front of the queue
// and keeping notices, notifications and parameter changes aside.
#include "pg/inner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::pg {

namespace detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A data row, error, notice or copy data larger than this is not buffered
// whole but read as it arrives, keeping of each value only what its request
// looks at, of each field of an error what a screen can show, and nothing of
// copy data: a single large value or error then costs about one read chunk,
// not its size (or twice that while the buffer grows).
constexpr std::size_t kStreamAbove = kReadChunk;
// A buffer grown for one big message is given back once it is empty again.
constexpr std::size_t kKeepBuffer = 1024 * 1024;

}  // namespace

PgError stream_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return PgError::closed();
    return PgError::io(ec.message());
}

Inner::Inner(ByteStreamPtr s, Strand st) : strand(std::move(st)), stream(std::move(s)), rbuf(kReadChunk) {
    wake.emplace(strand.executor(), asio::steady_timer::time_point::max());
}

Inner::~Inner() = default;

namespace {

// Posts `f` to the strand, counted, so that dispatch_submit keeps behind it.
template <class F>
void post_in_order(Inner& in, F f) {
    ++in.posted;
    in.strand.post([self = in.shared_from_this(), f = std::move(f)]() mutable {
        --self->posted;
        f(*self);
    });
}

}  // namespace

void Inner::post_submit(std::unique_ptr<Request> r) {
    post_in_order(*this, [r = std::move(r)](Inner& in) mutable { in.submit(std::move(r)); });
}

void Inner::dispatch_submit(std::unique_ptr<Request> r) {
    // A caller resumed by the reader is on the strand already and would run
    // this at once, ahead of what was posted before: a transaction guard's
    // ROLLBACK, a close(). Requests keep the order they were made in.
    if (posted.load() > 0) return post_submit(std::move(r));
    strand.dispatch([self = shared_from_this(), r = std::move(r)]() mutable { self->submit(std::move(r)); });
}

void Inner::post_close() {
    closed = true;
    post_in_order(*this, [](Inner& in) { in.shutdown(std::nullopt); });
}

void Inner::post_abandon(std::uint64_t id) {
    post_in_order(*this, [id](Inner& in) {
        auto& q = in.queue;
        for (auto it = q.begin(); it != q.end(); ++it) {
            if ((*it)->id != id) continue;
            if (it == q.begin() && in.front_started) {
                // Its answer is still on the way and the caller has gone: the
                // only safe state to leave the session in is closed.
                in.shutdown(PgError::closed());
            } else {
                // Never sent: dropping it leaves the session as it was.
                auto r = std::move(*it);
                q.erase(it);
                r->fail(PgError::closed());
            }
            return;
        }
    });
}

void Inner::submit(std::unique_ptr<Request> r) {
    if (ended) {
        r->fail(end_error ? *end_error : PgError::closed());
        return;
    }
    queue.push_back(std::move(r));
    activate_next();
}

void Inner::activate_next() {
    if (ended || front_started) return;
    if (queue.empty()) {
        if (terminate_requested && !close_after_flush) {
            proto::Terminate{}.encode(out);
            close_after_flush = true;
            notify_writer();
        }
        return;
    }
    front_started = true;
    queue.front()->start(out);
    notify_writer();
}

void Inner::notify_writer() {
    if (writer_idle && !ended && !close_after_flush && stream && !out.empty()) {
        // A request nearly always fits into the stream at once: written here,
        // it goes out without a round through the writer task.
        auto& bytes = out.data();
        std::size_t n = stream->try_write_some(bytes);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (bytes.empty() && !stream->write_pending()) return;
    }
    if (wake) wake->cancel();
}

void Inner::deliver(std::unique_ptr<Completion> c) {
    if (reading_batch) {
        ready.push_back(std::move(c));
    } else {
        c->defer();
    }
}

void Inner::deliver_ready() {
    while (!ready.empty()) {
        auto c = std::move(ready.front());
        ready.erase(ready.begin());
        c->dispatch();
    }
}

void Inner::handles_gone() {
    if (ended) return;
    terminate_requested = true;
    activate_next();
}

void Inner::shutdown(std::optional<PgError> why) {
    if (ended) return;
    ended = true;
    closed = true;
    end_error = why;
    if (stream) stream->close();
    notify_writer();
    auto pending = std::move(queue);
    queue.clear();
    for (auto& r : pending) r->fail(why ? *why : PgError::closed());
    if (!driver_running) stream.reset();
}

void Inner::set_parameter(std::string name, std::string value) {
    std::lock_guard lock(mu);
    store_parameter(params, std::move(name), std::move(value));
}

void Inner::handle_frame(const proto::Frame& f) {
    switch (f.tag) {
        case 'N':
        case 'A':
        case 'S':
        case 'Z':
            return handle_aside(f);
        default:
            return hand_to_front(f);
    }
}

void Inner::handle_aside(const proto::Frame& f) {
    switch (f.tag) {
        case 'N': {
            // Notices are not shown anywhere; a malformed one still breaks the stream.
            auto e = take_error_fields(*this, f);
            if (!e) shutdown(e.error());
            return;
        }
        case 'A': {
            auto n = proto::NotificationResponse::decode(f.body);
            if (!n) shutdown(n.error());
            return;
        }
        case 'S': {
            auto p = proto::ParameterStatus::decode(f.body);
            if (!p) return shutdown(p.error());
            set_parameter(std::move(p->name), std::move(p->value));
            return;
        }
        default: {  // 'Z'
            auto z = proto::ReadyForQuery::decode(f.body);
            if (!z) return shutdown(z.error());
            tx_status = static_cast<char>(z->status);
            return hand_to_front(f);
        }
    }
}

void Inner::hand_to_front(const proto::Frame& f) {
    if (queue.empty() || !front_started) return unexpected_while_idle(f);
    std::optional<PgError> why;
    auto step = queue.front()->on_message(*this, f, why);
    if (step == Request::Step::More) return;
    queue.pop_front();
    front_started = false;
    if (step == Request::Step::Broken) return shutdown(why ? std::move(why) : PgError::unexpected_message());
    activate_next();
}

void Inner::unexpected_while_idle(const proto::Frame& f) {
    if (f.tag == 'E') {
        // Typically a FATAL while idle (the session was terminated): the
        // server closes next, and no request can be run any more.
        auto e = take_server_error(*this, f);
        return shutdown(e ? std::move(*e) : std::move(e.error()));
    }
    shutdown(PgError::unexpected_message(std::string("message '") + f.tag + "' while idle"));
}

// Apart from the read loop, which every message passes: these only the large ones.
bool Inner::start_stream(const proto::FrameHeader& h) {
    if (h.tag == 'D') {
        const std::size_t keep = queue.empty() ? 0 : queue.front()->value_bytes_kept();
        row_stream.emplace(h.body, keep);
    } else if (h.tag == 'E' || h.tag == 'N') {
        error_stream.emplace(h.body, proto::kErrorFieldWindow, h.tag);
    } else if (h.tag == 'd') {
        skip_left = h.body;
    } else {
        return false;
    }
    streaming = h.tag;
    rstart += proto::FrameHeader::size;
    return true;
}

bool Inner::feed_stream(std::span<const std::byte> span) {
    const char tag = streaming;
    if (tag == 'd') {
        const std::size_t took = std::min(skip_left, span.size());
        rstart += took;
        skip_left -= took;
        if (skip_left > 0) return false;
        streaming = 0;
        // Handled as the buffered kind is, which looks at no byte of it.
        handle_frame(proto::Frame{tag, {}});
        return true;
    }
    auto took = tag == 'D' ? row_stream->feed(span) : error_stream->feed(span);
    if (!took) {
        shutdown(took.error());
        return false;
    }
    rstart += *took;
    if (tag == 'D') {
        if (!row_stream->done()) return false;
        row_stream->cells(cells);
        streaming = 0;
        row_streamed = true;
        handle_frame(proto::Frame{tag, {}});
        row_streamed = false;
        row_stream.reset();
        return true;
    }
    if (!error_stream->done()) return false;
    streamed_error = error_stream->take();
    error_stream.reset();
    streaming = 0;
    handle_frame(proto::Frame{tag, {}});
    streamed_error.reset();
    return true;
}

asio::awaitable<void> Inner::read_loop() {
    while (!ended) {
        // Callers whose requests these messages finish resume after the last
        // of them and before the next read starts: a caller that goes on
        // with another request has it sent while the reader is still here,
        // rather than after the reader's own round through the scheduler.
        reading_batch = true;
        while (!ended) {
            auto span = std::span<const std::byte>(rbuf.data() + rstart, rend - rstart);
            if (streaming) {
                if (!feed_stream(span)) break;
                continue;
            }
            auto head = proto::frame_header(span);
            if (!head) {
                shutdown(head.error());
                break;
            }
            if (!*head) break;
            const proto::FrameHeader& h = **head;
            if (h.body > kStreamAbove && start_stream(h)) continue;
            if (span.size() - proto::FrameHeader::size < h.body) break;
            proto::Frame frame{h.tag, span.subspan(proto::FrameHeader::size, h.body)};
            rstart += frame.wire_size();
            handle_frame(frame);
        }
        reading_batch = false;
        deliver_ready();
        if (ended) co_return;
        if (rstart == rend) {
            rstart = rend = 0;
            if (rbuf.size() > kKeepBuffer) {
                rbuf.resize(kReadChunk);
                rbuf.shrink_to_fit();
            }
        }
        if (rbuf.size() - rend < kReadChunk / 4) {
            // Keep the partial message, move it to the front, grow only as far
            // as the bytes that actually arrive need.
            std::copy(rbuf.begin() + static_cast<std::ptrdiff_t>(rstart), rbuf.begin() + static_cast<std::ptrdiff_t>(rend),
                      rbuf.begin());
            rend -= rstart;
            rstart = 0;
            if (rbuf.size() - rend < kReadChunk / 4) rbuf.resize(std::max(rbuf.size() * 2, kReadChunk));
        }
        auto r = co_await stream->read_some(std::span<std::byte>(rbuf.data() + rend, rbuf.size() - rend));
        if (r.ec) {
            shutdown(stream_error(r.ec));
            co_return;
        }
        rend += r.n;
    }
}

asio::awaitable<void> Inner::write_loop() {
    std::vector<std::byte> sending;
    while (!ended) {
        if (out.empty() && !stream->write_pending()) {
            if (close_after_flush) {
                shutdown(std::nullopt);
                co_return;
            }
            wake->expires_at(asio::steady_timer::time_point::max());
            writer_idle = true;
            co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
            writer_idle = false;
            continue;
        }
        sending.clear();
        sending.swap(out.data());
        // An empty write passes on what the stream has taken but not sent yet.
        std::span<const std::byte> rest(sending);
        do {
            auto r = co_await stream->write_some(rest);
            if (ended) co_return;
            if (r.ec) {
                shutdown(stream_error(r.ec));
                co_return;
            }
            rest = rest.subspan(r.n);
        } while (!rest.empty());
        if (sending.capacity() > kKeepBuffer) sending = {};
    }
}

PgResult<void> take_data_row(Inner& in, const proto::Frame& f, std::size_t keep) {
    if (!in.row_streamed) {
        if (auto d = proto::decode_data_row(f.body, in.cells); !d) return d;
        if (keep < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            for (auto& c : in.cells) c.kept = std::min(c.kept, static_cast<std::int32_t>(keep));
    }
    return {};
}

PgResult<ServerError> take_error_fields(Inner& in, const proto::Frame& f) {
    if (in.streamed_error) {
        ServerError e = std::move(*in.streamed_error);
        in.streamed_error.reset();
        return e;
    }
    return proto::decode_error_fields(f.body, proto::kErrorFieldWindow, f.tag);
}

PgResult<PgError> take_server_error(Inner& in, const proto::Frame& f) {
    auto e = take_error_fields(in, f);
    if (!e) return pg_fail(e.error());
    return PgError::server(std::move(*e));
}

HandleRef::~HandleRef() {
    if (!inner) return;
    auto strand = inner->strand;
    strand.post([inner = std::move(inner)] { inner->handles_gone(); });
}

}  // namespace detail

namespace {

asio::awaitable<PgResult<void>> drive(std::shared_ptr<detail::Inner> inner) {
    using namespace asio::experimental::awaitable_operators;
    if (inner->ended || !inner->stream) {
        inner->stream.reset();
        co_return inner->end_error ? pg_fail(*inner->end_error) : PgResult<void>{};
    }
    inner->driver_running = true;
    // Requests posted before the driver started are already in the buffer.
    co_await (inner->read_loop() && inner->write_loop());
    inner->shutdown(PgError::closed());
    inner->driver_running = false;
    inner->stream.reset();
    if (inner->end_error) co_return pg_fail(*inner->end_error);
    co_return PgResult<void>{};
}

}  // namespace

Driver& Driver::operator=(Driver&& o) noexcept {
    if (this != &o) {
        Driver dying(std::move(*this));
        inner_ = std::move(o.inner_);
    }
    return *this;
}

Driver::~Driver() {
    if (!inner_) return;
    auto strand = inner_->strand;
    strand.post([inner = std::move(inner_)] { inner->shutdown(PgError::closed()); });
}

namespace {

asio::awaitable<PgResult<void>> run_driver(std::shared_ptr<detail::Inner> inner) {
    if (!inner) co_return pg_fail(PgError::closed());
    try {
        auto [ep, result] = co_await asio::co_spawn(inner->strand.executor(), drive(inner),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ep) co_return pg_fail(PgError::io("connection driver failed"));
        co_return result;
    } catch (...) {
        co_return pg_fail(PgError::io("connection driver failed"));
    }
}

}  // namespace

// Not a coroutine itself: the state moves into the returned task at once, so
// the Driver object may go before the task runs.
asio::awaitable<PgResult<void>> Driver::run() { return run_driver(std::move(inner_)); }

}  // namespace kv::pg
