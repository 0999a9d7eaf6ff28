// The shared state of one connection: the stream, the read buffer, the queue of
// requests and what the server reported. Everything but the fields marked
// otherwise is touched only on the connection's strand.
#pragma once

#include "pg/client.h"
#include "pg/proto.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <variant>

namespace kv::pg::detail {

// The connection's strand, where its handlers run one at a time: a strand
// over the stream's executor, or that executor itself when it never runs two
// handlers at once anyway (see HandlerConcurrency). An io_context's executor
// is then kept as its own type: handed to Asio as such, it is not asked the
// type-erased wrapper's queries, each of which allocates.
class Strand {
public:
    Strand(const asio::any_io_executor& ex, HandlerConcurrency concurrency) : ex_(make(ex, concurrency)) {}

    // For tasks and timers of the connection.
    asio::any_io_executor executor() const {
        return std::visit([](const auto& ex) { return asio::any_io_executor(ex); }, ex_);
    }
    template <class F>
    void post(F&& f) const {
        std::visit([&f](const auto& ex) { asio::post(ex, std::forward<F>(f)); }, ex_);
    }
    template <class F>
    void dispatch(F&& f) const {
        std::visit([&f](const auto& ex) { asio::dispatch(ex, std::forward<F>(f)); }, ex_);
    }

private:
    using Any = std::variant<asio::strand<asio::any_io_executor>, asio::io_context::executor_type,
                             asio::any_io_executor>;
    static Any make(const asio::any_io_executor& ex, HandlerConcurrency concurrency) {
        if (concurrency == HandlerConcurrency::Concurrent) return asio::make_strand(ex);
        if (auto* io = ex.target<asio::io_context::executor_type>()) return *io;
        return ex;
    }

    Any ex_;
};

struct Inner;

// A finished request's outcome on its way to the caller who awaits it.
class Completion {
public:
    virtual ~Completion() = default;
    // Resumes the caller at once where its executor allows it, else queues it.
    virtual void dispatch() = 0;
    // Queues the caller's resumption behind the work under way.
    virtual void defer() = 0;
};

class Request {
public:
    virtual ~Request() = default;
    enum class Step {
        More,    // the request expects further messages
        Done,    // finished, its result delivered
        Broken,  // finished with an error after which the stream cannot be trusted
    };
    // The request reached the front of the queue: append its messages.
    virtual void start(proto::Buffer& out) = 0;
    // One message for this request; on Broken, `why` says what ended the connection.
    virtual Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) = 0;
    // The connection ended before the request finished.
    virtual void fail(const PgError& e) = 0;
    // How much of each value of a data row the request looks at (see
    // QueryHandler::max_value_bytes); a large row is read with no more kept.
    virtual std::size_t value_bytes_kept() const { return std::numeric_limits<std::size_t>::max(); }
    std::uint64_t id = 0;
};

struct Inner : std::enable_shared_from_this<Inner> {
    Inner(ByteStreamPtr s, Strand st);
    ~Inner();

    Strand strand;
    ByteStreamPtr stream;

    std::vector<std::byte> rbuf;
    std::size_t rstart = 0, rend = 0;
    proto::Buffer out;
    std::vector<Cell> cells;  // the data row being handled, kept between rows and requests
    // A data row too large to buffer, read as it arrives; while its frame is
    // handled, `cells` already holds its values (see take_data_row).
    std::optional<proto::DataRowStream> row_stream;
    bool row_streamed = false;
    // Likewise an error or notice too large to buffer; while its frame is
    // handled, `streamed_error` holds its fields (see take_error_fields).
    std::optional<proto::ErrorFieldsStream> error_stream;
    std::optional<ServerError> streamed_error;
    // Likewise the data of a COPY TO STDOUT, which nothing looks at: its
    // bytes still to come are read past.
    std::size_t skip_left = 0;
    char streaming = 0;  // the kind of the message read as it arrives, 0 for none
    std::deque<std::unique_ptr<Request>> queue;
    bool front_started = false;
    std::uint64_t next_id = 1;
    std::optional<asio::steady_timer> wake;

    bool ended = false;
    std::optional<PgError> end_error;  // unset for an orderly end
    bool terminate_requested = false;
    bool close_after_flush = false;
    bool driver_running = false;
    bool writer_idle = false;  // the writer waits for work: a request may be written at once
    // Outcomes the reader produced while handling the messages it has read;
    // their callers resume once it is through with them (deliver_ready).
    bool reading_batch = false;
    std::vector<std::unique_ptr<Completion>> ready;

    // Read from any thread.
    std::atomic<bool> closed{false};
    std::atomic<int> posted{0};  // posted by post_submit, post_close, post_abandon and not run yet
    std::atomic<char> tx_status{'I'};
    mutable std::mutex mu;
    std::map<std::string, std::string> params;  // under mu
    BackendKey key;                              // set before the handle exists
    bool tls = false;                            // likewise
    bool channel_bound = false;                  // likewise

    // Any thread.
    void post_submit(std::unique_ptr<Request> r);
    // As post_submit, but runs at once where the strand allows it (on one of
    // the context's threads, the strand free or held by this very thread):
    // only from an operation's initiation, where the caller has suspended.
    void dispatch_submit(std::unique_ptr<Request> r);
    void post_close();
    void post_abandon(std::uint64_t id);

    // Strand only.
    void submit(std::unique_ptr<Request> r);
    void shutdown(std::optional<PgError> why);
    void handle_frame(const proto::Frame& f);
    void handle_aside(const proto::Frame& f);   // notices, notifications, settings, ReadyForQuery
    void hand_to_front(const proto::Frame& f);  // to the request under way
    void unexpected_while_idle(const proto::Frame& f);
    void activate_next();
    void handles_gone();
    void notify_writer();
    void deliver(std::unique_ptr<Completion> c);
    void deliver_ready();
    void set_parameter(std::string name, std::string value);
    asio::awaitable<void> read_loop();
    // A message too large to buffer, read as it arrives (row_stream,
    // error_stream, skip_left): start_stream begins one after its header `h`, if its
    // kind is read so; feed_stream takes what has arrived of it, handles it
    // once whole, and says whether the reader can go on without reading more.
    bool start_stream(const proto::FrameHeader& h);
    bool feed_stream(std::span<const std::byte> span);
    asio::awaitable<void> write_loop();
};

// The server reports each of its settings by name; a hostile one could invent
// names without end. Past this many names new ones are dropped, while changes
// to the names already kept are always taken.
inline constexpr std::size_t kMaxParameters = 256;

inline void store_parameter(std::map<std::string, std::string>& params, std::string name, std::string value) {
    if (auto it = params.find(name); it != params.end()) {
        it->second = std::move(value);
    } else if (params.size() < kMaxParameters) {
        params.emplace(std::move(name), std::move(value));
    }
}

// What a Client holds: when the last copy goes, the connection is told to end.
struct HandleRef {
    explicit HandleRef(std::shared_ptr<Inner> i) : inner(std::move(i)) {}
    ~HandleRef();
    std::shared_ptr<Inner> inner;
};

// Fills in.cells with the values of the data row `f`, cutting each to `keep`
// bytes (a streamed row arrives cut already).
PgResult<void> take_data_row(Inner& in, const proto::Frame& f, std::size_t keep);

// The fields of the error or notice `f`: decoded from its body, or, for one
// read as it arrived, taken over from where the reader left them.
PgResult<ServerError> take_error_fields(Inner& in, const proto::Frame& f);
// The same as the error the server sent.
PgResult<PgError> take_server_error(Inner& in, const proto::Frame& f);

// A failed read or write as the session reports it: the peer's orderly close
// apart from every other failure.
PgError stream_error(const boost::system::error_code& ec);

// A request whose result nobody awaits (the ROLLBACK of an abandoned transaction).
std::unique_ptr<Request> make_fire_and_forget(std::string sql);

}  // namespace kv::pg::detail

namespace kv::pg {

// Builds the handle and driver once start-up has finished.
class StartupAccess {
public:
    static Connection make(std::shared_ptr<detail::Inner> inner);
    static const std::shared_ptr<detail::Inner>& inner(const Client& c);
};

}  // namespace kv::pg
