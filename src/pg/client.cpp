// The client handle and its requests: the simple query, the extended query
// with a per-column result format, and the transaction guard.
#include "pg/inner.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::pg {

namespace detail {

namespace {

std::atomic<std::uint64_t> g_next_request{1};

// The caller waiting for a request, resumed by its completion handler once
// the outcome is in its frame (see Reply). The caller is a coroutine, whose
// co_spawn keeps its executor's context from running out of work while it
// waits: no work guard is needed here.
template <class Handler>
class WaiterFor final : public Completion {
public:
    explicit WaiterFor(Handler h) : h_(std::move(h)) {}

    void dispatch() override {
        auto ex = asio::get_associated_executor(h_);
        try {
            // The caller's executor is nearly always the plain executor of an
            // io_context (the database thread's): reached as that type, it
            // is dispatched to without the type-erased wrapper's queries,
            // each of which allocates.
            if (auto* io = ex.template target<asio::io_context::executor_type>())
                asio::dispatch(*io, resume());
            else
                asio::dispatch(ex, resume());
        } catch (...) {
            // What the caller's side throws belongs to the context running
            // it, not to the driver that happened to resume it.
            asio::post(ex, [e = std::current_exception()] { std::rethrow_exception(e); });
        }
    }

    void defer() override {
        // As a continuation the caller runs on this thread right after the
        // work under way, rather than waking another thread.
        auto ex = asio::get_associated_executor(h_);
        if (auto* io = ex.template target<asio::io_context::executor_type>())
            asio::defer(*io, resume());
        else
            asio::defer(ex, resume());
    }

private:
    auto resume() {
        return [h = std::move(h_)]() mutable { std::move(h)(); };
    }

    Handler h_;
};

// Where a request's outcome goes: straight into the waiting coroutine's
// frame, which outlives the request (see await_request), so the outcome is
// moved once on its way instead of through every handler that carries it.
template <class T>
struct Reply {
    Inner* inner = nullptr;  // the connection the request was submitted to
    std::optional<PgResult<T>>* slot = nullptr;
    std::unique_ptr<Completion> waiter;
    bool sent = false;
    template <class U>
    void send(U&& r) {
        if (sent) return;
        sent = true;
        if (!waiter) return;
        slot->emplace(std::forward<U>(r));
        inner->deliver(std::move(waiter));
    }
};

std::string tag_name(char tag) { return std::string("message '") + tag + "'"; }

using Step = Request::Step;

// The messages of one query up to its ReadyForQuery: errors, COPY and the end
// are handled alike by the simple and the extended query. A part only sets
// its result; the request it belongs to hands that on to the caller.
template <class T>
class QueryPart {
public:
    // Set once the part is over (Done or Broken).
    std::optional<PgResult<T>> result;

protected:
    // The handle reports closed before the caller sees the error.
    Step broken(Inner& in, PgError e, std::optional<PgError>& why) {
        in.closed = true;
        result.emplace(pg_fail(e));
        why = std::move(e);
        return Step::Broken;
    }

    // The first error the server sends is the query's; the query still runs
    // to its ReadyForQuery.
    Step server_error(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        auto err = take_server_error(in, f);
        if (!err) return broken(in, err.error(), why);
        // After a FATAL the server closes without a ReadyForQuery.
        if (err->server_error()->is_fatal()) return broken(in, std::move(*err), why);
        if (!error) error = std::move(*err);
        return Step::More;
    }

    // Messages both kinds of query handle alike; nullopt when `f` is not one.
    std::optional<Step> common(Inner& in, const proto::Frame& f, std::optional<PgError>& why, bool extended) {
        switch (f.tag) {
            case 'E':
                return server_error(in, f, why);
            case 'C': {
                auto tag = proto::CommandComplete::decode_tag(f.body);
                if (!tag) return broken(in, tag.error(), why);
                if (keep_tag) status.tag.assign(*tag);
                return Step::More;
            }
            case 'I':
                if (auto r = proto::decode_empty(f.tag, f.body); !r) return broken(in, r.error(), why);
                status.empty_query = true;
                return Step::More;
            case 'G': {
                if (auto c = proto::CopyResponse::decode(f.body); !c) return broken(in, c.error(), why);
                // Nothing here can feed a COPY FROM STDIN; refusing it keeps the
                // session usable (the server answers with an error). In the
                // extended protocol the server skips to the next Sync, and the
                // one sent after Execute was swallowed by the copy mode.
                proto::CopyFail{"COPY FROM STDIN is not supported"}.encode(in.out);
                if (extended) proto::Sync{}.encode(in.out);
                in.notify_writer();
                return Step::More;
            }
            case 'H': {
                if (auto c = proto::CopyResponse::decode(f.body); !c) return broken(in, c.error(), why);
                copy_out = true;
                return Step::More;
            }
            case 'd':
                // The data of a COPY TO STDOUT is drained and dropped.
                if (!copy_out) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
                return Step::More;
            case 'c':
                if (!copy_out) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
                return Step::More;
            default:
                return std::nullopt;
        }
    }

    // The error the query ends with at its ReadyForQuery, if any.
    std::optional<PgError> final_error() {
        if (error) return error;
        if (copy_out) return PgError::unexpected_message("COPY TO STDOUT is not supported");
        return std::nullopt;
    }

    std::optional<PgError> error;
    bool copy_out = false;
    CommandStatus status;

public:
    // Whether the CommandComplete tag is kept (the opening statements of a
    // guarded query report only the last one's).
    bool keep_tag = true;
};

class SimplePart final : public QueryPart<CommandStatus> {
public:
    explicit SimplePart(std::string sql) : sql_(std::move(sql)) {}

    std::string_view sql() const { return sql_; }
    void start(proto::Buffer& out) { proto::Query{sql_}.encode(out); }

    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        if (auto s = common(in, f, why, false)) return *s;
        switch (f.tag) {
            case 'T':
                if (auto t = proto::decode_row_description(f.body); !t) return broken(in, t.error(), why);
                return Step::More;
            case 'D':
                // Checked, then dropped: only the status is kept.
                if (auto d = take_data_row(in, f, 0); !d) return broken(in, d.error(), why);
                return Step::More;
            case 'Z':
                if (auto e = final_error()) result.emplace(pg_fail(*e));
                else result.emplace(std::move(status));
                return Step::Done;
            default:
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        }
    }

private:
    std::string sql_;
};

PgResult<void> refuse_statement(std::string_view sql);

// Every statement of every request passes here: the common case inline, the
// one that names the fault apart.
inline PgResult<void> check_statement(std::string_view sql) {
    if (sql.size() <= proto::kMaxBody - 1024 && (sql.empty() || std::memchr(sql.data(), 0, sql.size()) == nullptr))
        return {};
    return refuse_statement(sql);
}

// One statement without rows sent as Parse, Bind and Execute inside a batch
// that ends with a Sync the part does not own: its answer ends with its
// CommandComplete (or the batch's first error), not with a ReadyForQuery.
class BatchedPart final : public QueryPart<CommandStatus> {
public:
    explicit BatchedPart(std::string_view sql = {}) : sql_(sql) {}

    void encode(proto::Buffer& out) const { proto::ParseBindExecute{sql_}.encode(out); }

    // More until the statement's end; Done once it completed (result set).
    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        // ParseComplete and BindComplete are two thirds of the answer: seen
        // here, without the call below.
        if ((f.tag == '1' || f.tag == '2') && f.body.empty()) return Step::More;
        return answer(in, f, why);
    }
    // The first error the server sent for this statement.
    const std::optional<PgError>& failure() const { return error; }
    // Ready for the next statement of a batch, `sql`.
    void reset(std::string_view sql) {
        result.reset();
        error.reset();
        copy_out = false;
        status = CommandStatus{};
        sql_ = sql;
    }

private:
    Step answer(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        switch (f.tag) {
            case '1':
            case '2':
                if (auto r = proto::decode_empty(f.tag, f.body); !r) return broken(in, r.error(), why);
                return Step::More;
            case 'C': {
                // As common() takes it, without its other cases' cost.
                auto tag = proto::CommandComplete::decode_tag(f.body);
                if (!tag) return broken(in, tag.error(), why);
                if (keep_tag) status.tag.assign(*tag);
                result.emplace(std::move(status));
                return Step::Done;
            }
            case 'E':
                // The server skips the rest of the batch: the ReadyForQuery is next.
                return server_error(in, f, why);
            default:
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        }
    }

    std::string_view sql_;  // the caller keeps the text (see Transaction::run)
};

// Parse and Describe, then, once the description is in, Bind, Execute and Sync:
// each column's format is chosen from its type.
class ExtendedPart final : public QueryPart<QueryOutcome> {
public:
    ExtendedPart(std::string sql, QueryHandler h) : sql_(std::move(sql)), h_(std::move(h)) {}

    // Binds only when the description's ReadyForQuery reports an open
    // transaction: a statement sent behind the statements that open one
    // must never run without it.
    bool only_in_transaction = false;
    // A COMMIT that goes out with Bind and Execute, before their Sync, when
    // the statement describes rows; commit_sent says whether it went.
    const BatchedPart* commit_with_rows = nullptr;
    bool commit_sent = false;

    std::string_view sql() const { return sql_; }

    void start(proto::Buffer& out) {
        proto::Parse{"", sql_}.encode(out);
        proto::Describe{'S', ""}.encode(out);
        proto::Sync{}.encode(out);
    }

    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        if (!executing_) return describing(in, f, why);
        if (auto s = common(in, f, why, true)) return *s;
        switch (f.tag) {
            case '2':
                if (auto r = proto::decode_empty(f.tag, f.body); !r) return broken(in, r.error(), why);
                return Step::More;
            case 'D': {
                if (!outcome_.returns_rows) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
                if (auto d = take_data_row(in, f, h_.max_value_bytes); !d) return broken(in, d.error(), why);
                if (in.cells.size() != outcome_.columns.size())
                    return broken(in, PgError::io("data row of " + std::to_string(in.cells.size()) + " columns for " +
                                              std::to_string(outcome_.columns.size()) + " described"),
                                  why);
                ++outcome_.rows;
                if (h_.on_row && !handler_failed_) {
                    try {
                        h_.on_row(Row(outcome_.columns, in.cells));
                    } catch (...) {
                        handler_failed_ = true;
                    }
                }
                return Step::More;
            }
            case 'Z':
                conclude();
                return Step::Done;
            default:
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        }
    }

    // The result as the statement's end leaves it, once it has completed.
    void conclude() {
        if (result) return;
        if (auto e = final_error()) {
            result.emplace(pg_fail(*e));
        } else if (handler_failed_) {
            result.emplace(pg_fail(PgError::io("the row handler failed")));
        } else {
            outcome_.status = std::move(status);
            result.emplace(std::move(outcome_));
        }
    }

    // True once, right after Bind, Execute and Sync went into the connection's
    // buffer: the request has to wake the writer.
    bool take_bound() { return std::exchange(bound_, false); }
    bool executing() const { return executing_; }
    std::size_t value_bytes_kept() const { return h_.max_value_bytes; }

private:
    Step describing(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        switch (f.tag) {
            case '1':
            case 'n':
                if (auto r = proto::decode_empty(f.tag, f.body); !r) return broken(in, r.error(), why);
                return Step::More;
            case 't':
                if (auto r = proto::ParameterDescription::decode(f.body); !r) return broken(in, r.error(), why);
                return Step::More;
            case 'T': {
                auto cols = proto::decode_row_description(f.body);
                if (!cols) return broken(in, cols.error(), why);
                outcome_.columns = std::move(*cols);
                outcome_.returns_rows = true;
                return Step::More;
            }
            case 'E':
                return server_error(in, f, why);
            case 'Z':
                if (error) {
                    result.emplace(pg_fail(*error));
                    return Step::Done;
                }
                if (only_in_transaction && in.tx_status.load() != static_cast<char>(TransactionStatus::InTransaction)) {
                    result.emplace(pg_fail(PgError::unexpected_message("the statement's transaction is not open")));
                    return Step::Done;
                }
                return bind(in, why);
            default:
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        }
    }

    Step bind(Inner& in, std::optional<PgError>& why) {
        // The formats of a statement of a few columns stay off the heap.
        std::array<Format, 32> few;
        std::vector<Format> many;
        const std::size_t n = outcome_.columns.size();
        if (n > few.size()) many.resize(n);
        const std::span<Format> formats = n > few.size() ? std::span<Format>(many) : std::span<Format>(few).first(n);
        try {
            for (std::size_t i = 0; i < n; ++i) {
                auto& c = outcome_.columns[i];
                c.format = h_.format ? h_.format(c.type_oid) : Format::Binary;
                formats[i] = c.format;
            }
            if (outcome_.returns_rows && h_.on_columns) h_.on_columns(outcome_.columns);
        } catch (...) {
            return broken(in, PgError::io("the row handler failed"), why);
        }
        proto::Bind{"", "", formats}.encode(in.out);
        proto::Execute{"", 0}.encode(in.out);
        if (commit_with_rows && outcome_.returns_rows) {
            commit_with_rows->encode(in.out);
            commit_sent = true;
        }
        proto::Sync{}.encode(in.out);
        bound_ = true;
        executing_ = true;
        return Step::More;
    }

    std::string sql_;
    QueryHandler h_;
    bool executing_ = false;
    bool bound_ = false;
    bool handler_failed_ = false;
    QueryOutcome outcome_;
};

class SimpleRequest final : public Request {
public:
    explicit SimpleRequest(std::string sql) : part_(std::move(sql)) {}
    PgResult<void> check() const { return check_statement(part_.sql()); }
    Reply<CommandStatus> reply;

    void start(proto::Buffer& out) override { part_.start(out); }
    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) override {
        auto step = part_.on_message(in, f, why);
        if (step != Step::More) reply.send(std::move(*part_.result));
        return step;
    }
    void fail(const PgError& e) override { reply.send(pg_fail(e)); }
    std::size_t value_bytes_kept() const override { return 0; }

private:
    SimplePart part_;
};

class ExtendedRequest final : public Request {
public:
    ExtendedRequest(std::string sql, QueryHandler h) : part_(std::move(sql), std::move(h)) {}
    PgResult<void> check() const { return check_statement(part_.sql()); }
    Reply<QueryOutcome> reply;

    void start(proto::Buffer& out) override { part_.start(out); }
    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) override {
        auto step = part_.on_message(in, f, why);
        if (part_.take_bound()) in.notify_writer();
        if (step != Step::More) reply.send(std::move(*part_.result));
        return step;
    }
    void fail(const PgError& e) override { reply.send(pg_fail(e)); }
    std::size_t value_bytes_kept() const override { return part_.value_bytes_kept(); }

private:
    ExtendedPart part_;
};

// The opening statements, the statement and, when it describes rows, COMMIT,
// in two batches of the extended protocol (see Transaction::run): each batch
// ends with one Sync, so the server answers each with one flush and the
// client waits for two answers in all. Inside a batch the server stops at the
// first error and skips to the Sync, so no step runs after a failed one.
class GuardedRequest final : public Request {
public:
    GuardedRequest(std::span<const std::string_view> opening, GuardedQuery q, GuardedOutcome& out)
        : opening_(opening), statement_(std::move(q.sql), std::move(q.handler)),
          on_opened_(std::move(q.on_opened)), on_statement_end_(std::move(q.on_statement_end)), out_(out) {
        statement_.only_in_transaction = true;
        // Only a statement that describes rows takes its COMMIT along: after
        // any other (a COPY among them) the client may still judge the
        // outcome a failure the server does not know of, and roll back.
        statement_.commit_with_rows = &commit_;
        // A statement the client refuses to send fails after the opening's
        // answer, as it did when it was sent after it.
        if (auto ok = check_statement(statement_.sql()); !ok) refused_ = ok.error();
        if (opening_.empty() && !refused_) {
            out_.opening = CommandStatus{};
            phase_ = Phase::Statement;
        }
        if (!opening_.empty()) {
            part_.reset(opening_.front());
            part_.keep_tag = opening_.size() == 1;
        }
    }
    // The opening statements; the statement is checked by the request itself (see above).
    PgResult<void> check() const {
        for (auto o : opening_)
            if (auto ok = check_statement(o); !ok) return ok;
        return {};
    }

    // The outcome itself goes into the caller's GuardedOutcome, part by part.
    Reply<void> reply;

    void start(proto::Buffer& out) override {
        for (auto o : opening_) proto::ParseBindExecute{o}.encode(out);
        if (refused_) {
            proto::Sync{}.encode(out);
        } else {
            statement_.start(out);
        }
    }

    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) override {
        switch (phase_) {
            case Phase::Opening:
                // Most of the opening's answer: taken here rather than in
                // opening(), whose other branches make every call costly.
                if ((f.tag == '1' || f.tag == '2') && f.body.empty() && next_ < opening_.size()) return Step::More;
                return opening(in, f, why);
            case Phase::Statement:
                return statement(in, f, why);
            case Phase::Commit:
                return commit(in, f, why);
        }
        return finish(Step::Broken);
    }

    std::size_t value_bytes_kept() const override { return statement_.value_bytes_kept(); }

    void fail(const PgError& e) override {
        // After the reply the caller's outcome is no longer this request's.
        if (reply.sent) return;
        // The connection ended first: the part under way fails with it.
        switch (phase_) {
            case Phase::Opening: out_.opening = pg_fail(e); break;
            case Phase::Statement: out_.statement = pg_fail(e); break;
            case Phase::Commit: out_.commit = pg_fail(e); break;
        }
        reply.send(PgResult<void>{});
    }

private:
    enum class Phase { Opening, Statement, Commit };

    Step opening(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        if (f.tag == 'Z') {
            // Only after an error (or with nothing but the opening sent).
            if (auto z = proto::ReadyForQuery::decode(f.body); !z) return broken(in, z.error(), why);
            if (next_ < opening_.size() && part_.failure()) {
                out_.opening = pg_fail(*part_.failure());
            } else if (next_ < opening_.size()) {
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
            } else {
                out_.opening = CommandStatus{std::move(last_tag_), false};
                if (refused_) out_.statement = pg_fail(*refused_);
            }
            return finish(Step::Done);
        }
        if (next_ >= opening_.size()) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        auto step = part_.on_message(in, f, why);
        if (step == Step::Broken) {
            out_.opening = std::move(*part_.result);
            return finish(step);
        }
        if (step == Step::Done) {
            if (++next_ < opening_.size()) {
                part_.reset(opening_[next_]);
                part_.keep_tag = next_ + 1 == opening_.size();
            } else {
                last_tag_ = std::move(part_.result->value().tag);
                if (!refused_) {
                    out_.opening = CommandStatus{std::move(last_tag_), false};
                    if (on_opened_) on_opened_();
                    phase_ = Phase::Statement;
                }
            }
        }
        return Step::More;
    }

    Step statement(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        const bool executing = statement_.executing();
        auto step = statement_.on_message(in, f, why);
        if (statement_.take_bound()) in.notify_writer();
        if (step == Step::More) {
            if (executing && statement_.commit_sent && f.tag == 'C') {
                // The statement has completed; COMMIT's answer follows.
                out_.statement_end = std::chrono::steady_clock::now();
                if (on_statement_end_) on_statement_end_();
                phase_ = Phase::Commit;
            }
            return step;
        }
        out_.statement = std::move(*statement_.result);
        out_.statement_end = std::chrono::steady_clock::now();
        return finish(step);
    }

    Step commit(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        if (f.tag != 'Z') {
            if (commit_done_) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
            auto step = commit_.on_message(in, f, why);
            if (step == Step::Broken) {
                statement_.conclude();
                out_.statement = std::move(*statement_.result);
                out_.commit = std::move(*commit_.result);
                return finish(step);
            }
            commit_done_ = step == Step::Done;
            return Step::More;
        }
        // The batch's end closes the statement (whose outcome the client may
        // still judge, see ExtendedPart) and COMMIT alike.
        statement_.conclude();
        out_.statement = std::move(*statement_.result);
        if (commit_done_) {
            out_.commit = std::move(*commit_.result);
        } else if (commit_.failure()) {
            out_.commit = pg_fail(*commit_.failure());
        } else {
            return broken(in, PgError::unexpected_message("no answer to COMMIT"), why);
        }
        return finish(Step::Done);
    }

    Step broken(Inner& in, PgError e, std::optional<PgError>& why) {
        in.closed = true;
        why = e;
        fail(e);
        return Step::Broken;
    }

    Step finish(Step step) {
        reply.send(PgResult<void>{});
        return step;
    }

    std::span<const std::string_view> opening_;
    std::size_t next_ = 0;  // the opening statement whose answer comes next
    BatchedPart part_;      // that statement's answer
    std::string last_tag_;
    ExtendedPart statement_;
    BatchedPart commit_{"COMMIT"};
    std::function<void()> on_opened_, on_statement_end_;
    std::optional<PgError> refused_;
    Phase phase_ = Phase::Opening;
    bool commit_done_ = false;
    GuardedOutcome& out_;  // the caller's, who waits for the reply
};

PgResult<void> refuse_statement(std::string_view sql) {
    if (auto r = proto::check_no_nul(sql, "the statement"); !r) return r;
    return pg_fail(PgError::io("the statement is too long"));
}

// What a cancelled wait does: the request is abandoned, and the wait goes on
// until the driver has finished with it (see await_request).
struct AbandonOnCancel {
    std::shared_ptr<Inner> inner;
    std::uint64_t id;
    std::atomic<bool>* cancelled;  // in the waiting frame, which outlives this
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        cancelled->store(true);
        inner->post_abandon(id);
    }
};

// Submits a request and waits for its reply. When the waiting coroutine is
// cancelled, the request is abandoned (which closes the connection if it was
// already sent) and its reply awaited all the same, so no callback of the
// request can run after this returns; the frame it writes its outcome into
// lives that long too. The public calls build their request and return this
// coroutine as theirs, one frame on the path of every request. `disarm`: the
// guard that a COMMIT answered with the statement (in `guarded`) ends.
template <class T, class Req>
asio::awaitable<PgResult<T>> await_request(std::shared_ptr<HandleRef> ref, std::unique_ptr<Req> req,
                                           bool* disarm = nullptr, const GuardedOutcome* guarded = nullptr) {
    if (!ref) co_return pg_fail(PgError::closed());
    if (auto r = req->check(); !r) co_return pg_fail(r.error());
    const std::shared_ptr<Inner>& inner = ref->inner;
    const auto id = req->id = g_next_request++;
    std::atomic<bool> cancelled{false};
    std::optional<PgResult<T>> result;
    auto initiate = [&inner, &req, &cancelled, &result, id](auto handler) {
        using Handler = decltype(handler);
        // Asio clears the slot before the waiting coroutine resumes.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<AbandonOnCancel>(inner, id, &cancelled);
        req->reply.inner = inner.get();
        req->reply.slot = &result;
        req->reply.waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
        inner->dispatch_submit(std::move(req));
    };
    try {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    } catch (...) {
        // Only a coroutine cancelled before the wait began gets here: nothing was sent.
    }
    if (!result || cancelled.load()) {
        // Whatever the caller awaits next must not fail for this cancellation.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // A late success is not reported: the caller has given up on it.
        if (!result || *result) co_return pg_fail(PgError::closed());
    }
    // A COMMIT that went out and was answered ended the transaction.
    if (disarm && guarded && *result && guarded->commit) *disarm = false;
    co_return std::move(*result);
}

}  // namespace

std::unique_ptr<Request> make_fire_and_forget(std::string sql) {
    auto r = std::make_unique<SimpleRequest>(std::move(sql));
    r->id = g_next_request++;
    return r;
}

}  // namespace detail

// ---- Client -------------------------------------------------------------------

bool Client::is_closed() const { return !ref_ || ref_->inner->closed.load(); }

void Client::close() {
    if (ref_) ref_->inner->post_close();
}

asio::awaitable<PgResult<CommandStatus>> Client::simple_query(std::string sql) {
    return detail::await_request<CommandStatus>(ref_, std::make_unique<detail::SimpleRequest>(std::move(sql)));
}

asio::awaitable<PgResult<QueryOutcome>> Client::query(std::string sql, QueryHandler handler) {
    return detail::await_request<QueryOutcome>(
        ref_, std::make_unique<detail::ExtendedRequest>(std::move(sql), std::move(handler)));
}

Transaction Client::transaction() { return Transaction(*this); }

std::optional<std::string> Client::parameter(std::string_view name) const {
    if (!ref_) return std::nullopt;
    std::lock_guard lock(ref_->inner->mu);
    auto& p = ref_->inner->params;
    auto it = p.find(std::string(name));
    if (it == p.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> Client::parameters() const {
    if (!ref_) return {};
    std::lock_guard lock(ref_->inner->mu);
    return ref_->inner->params;
}

BackendKey Client::backend_key() const { return ref_ ? ref_->inner->key : BackendKey{}; }

TransactionStatus Client::transaction_status() const {
    return ref_ ? static_cast<TransactionStatus>(ref_->inner->tx_status.load()) : TransactionStatus::Idle;
}

bool Client::tls_in_use() const { return ref_ && ref_->inner->tls; }
bool Client::channel_bound() const { return ref_ && ref_->inner->channel_bound; }

// ---- Transaction ----------------------------------------------------------------

Transaction::~Transaction() {
    if (armed_ && client_ && !client_.is_closed())
        StartupAccess::inner(client_)->post_submit(detail::make_fire_and_forget("ROLLBACK"));
}

asio::awaitable<PgResult<CommandStatus>> Transaction::start(std::string sql) {
    // Armed before the answer: a failed or abandoned opening still leaves a
    // transaction that may be open on the server.
    armed_ = true;
    co_return co_await client_.simple_query(std::move(sql));
}

asio::awaitable<PgResult<void>> Transaction::run(std::span<const std::string_view> opening, GuardedQuery query,
                                                 GuardedOutcome& outcome) {
    // Armed before the answer, as start() is.
    armed_ = true;
    return detail::await_request<void>(
        client_.ref_, std::make_unique<detail::GuardedRequest>(opening, std::move(query), outcome), &armed_,
        &outcome);
}

asio::awaitable<PgResult<CommandStatus>> Transaction::commit() {
    armed_ = false;
    co_return co_await client_.simple_query("COMMIT");
}

asio::awaitable<PgResult<CommandStatus>> Transaction::rollback() {
    armed_ = false;
    co_return co_await client_.simple_query("ROLLBACK");
}

// ---- StartupAccess ----------------------------------------------------------------

Connection StartupAccess::make(std::shared_ptr<detail::Inner> inner) {
    Connection c;
    c.client = Client(std::make_shared<detail::HandleRef>(inner));
    c.driver = Driver(std::move(inner));
    return c;
}

const std::shared_ptr<detail::Inner>& StartupAccess::inner(const Client& c) { return c.ref_->inner; }

}  // namespace kv::pg
