// The client handle and its requests: the simple query, the extended query
// with a per-column result format, and the transaction guard.
#include "pg/inner.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::pg {

namespace detail {

namespace {

std::atomic<std::uint64_t> g_next_request{1};

// The caller waiting for a request's outcome, whatever its completion handler is.
template <class T>
class Waiter : public Completion {
public:
    void set(PgResult<T> r) { result_.emplace(std::move(r)); }

protected:
    std::optional<PgResult<T>> result_;
};

// The caller is a coroutine, whose co_spawn keeps its executor's context
// from running out of work while it waits: no work guard is needed here.
template <class T, class Handler>
class WaiterFor final : public Waiter<T> {
public:
    explicit WaiterFor(Handler h) : h_(std::move(h)) {}

    void dispatch() override {
        auto ex = asio::get_associated_executor(h_);
        try {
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
        asio::defer(ex, resume());
    }

private:
    auto resume() {
        return [h = std::move(h_), r = std::move(*this->result_)]() mutable { std::move(h)(std::move(r)); };
    }

    Handler h_;
};

template <class T>
struct Reply {
    Inner* inner = nullptr;  // the connection the request was submitted to
    std::unique_ptr<Waiter<T>> waiter;
    bool sent = false;
    void send(PgResult<T> r) {
        if (sent) return;
        sent = true;
        if (!waiter) return;
        waiter->set(std::move(r));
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
        auto err = proto::decode_server_error(f.body);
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
                auto c = proto::CommandComplete::decode(f.body);
                if (!c) return broken(in, c.error(), why);
                status.tag = std::move(c->tag);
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
};

class SimplePart final : public QueryPart<CommandStatus> {
public:
    explicit SimplePart(std::string sql) : sql_(std::move(sql)) {}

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

// Parse and Describe, then, once the description is in, Bind, Execute and Sync:
// each column's format is chosen from its type.
class ExtendedPart final : public QueryPart<QueryOutcome> {
public:
    ExtendedPart(std::string sql, QueryHandler h) : sql_(std::move(sql)), h_(std::move(h)) {}

    // Binds only when the description's ReadyForQuery reports an open
    // transaction: a statement sent behind the statements that open one
    // must never run without it.
    bool only_in_transaction = false;
    // Appends what goes out with Bind and Execute, before their Sync; told
    // whether the statement describes rows.
    std::function<void(proto::Buffer&, bool returns_rows)> before_sync;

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
        std::vector<Format> formats;
        formats.reserve(outcome_.columns.size());
        try {
            for (auto& c : outcome_.columns) {
                c.format = h_.format ? h_.format(c.type_oid) : Format::Binary;
                formats.push_back(c.format);
            }
            if (outcome_.returns_rows && h_.on_columns) h_.on_columns(outcome_.columns);
        } catch (...) {
            return broken(in, PgError::io("the row handler failed"), why);
        }
        proto::Bind{"", "", formats}.encode(in.out);
        proto::Execute{"", 0}.encode(in.out);
        if (before_sync) before_sync(in.out, outcome_.returns_rows);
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

PgResult<void> check_statement(std::string_view sql);

// One statement without rows sent as Parse, Bind and Execute inside a batch
// that ends with a Sync the part does not own: its answer ends with its
// CommandComplete (or the batch's first error), not with a ReadyForQuery.
class BatchedPart final : public QueryPart<CommandStatus> {
public:
    explicit BatchedPart(std::string sql) : sql_(std::move(sql)) {}

    void encode(proto::Buffer& out) const {
        proto::Parse{"", sql_}.encode(out);
        proto::Bind{"", "", {}}.encode(out);
        proto::Execute{"", 0}.encode(out);
    }

    // More until the statement's end; Done once it completed (result set).
    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        switch (f.tag) {
            case '1':
            case '2':
                if (auto r = proto::decode_empty(f.tag, f.body); !r) return broken(in, r.error(), why);
                return Step::More;
            case 'C': {
                if (auto s = common(in, f, why, true); s != Step::More) return *s;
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
    // The first error the server sent for this statement.
    const std::optional<PgError>& failure() const { return error; }

private:
    std::string sql_;
};

class SimpleRequest final : public Request {
public:
    explicit SimpleRequest(std::string sql) : part_(std::move(sql)) {}
    static PgResult<void> check(std::string_view sql) { return check_statement(sql); }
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
    static PgResult<void> check(std::string_view sql) { return check_statement(sql); }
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
    GuardedRequest(std::string sql, std::vector<std::string> opening, GuardedQuery q)
        : statement_(sql, std::move(q.handler)), on_opened_(std::move(q.on_opened)),
          on_statement_end_(std::move(q.on_statement_end)) {
        for (auto& o : opening) opening_.emplace_back(std::move(o));
        statement_.only_in_transaction = true;
        statement_.before_sync = [this](proto::Buffer& out, bool returns_rows) {
            // Only a statement that describes rows takes its COMMIT along: after
            // any other (a COPY among them) the client may still judge the
            // outcome a failure the server does not know of, and roll back.
            if (!returns_rows) return;
            commit_.encode(out);
            commit_sent_ = true;
        };
        // A statement the client refuses to send fails after the opening's
        // answer, as it did when it was sent after it.
        if (auto ok = check_statement(sql); !ok) refused_ = ok.error();
        if (opening_.empty() && !refused_) {
            out_.opening = CommandStatus{};
            phase_ = Phase::Statement;
        }
    }
    // The statement is checked by the request itself (see above).
    static PgResult<void> check(std::string_view) { return {}; }

    Reply<GuardedOutcome> reply;

    void start(proto::Buffer& out) override {
        for (const auto& o : opening_) o.encode(out);
        if (refused_) {
            proto::Sync{}.encode(out);
        } else {
            statement_.start(out);
        }
    }

    Step on_message(Inner& in, const proto::Frame& f, std::optional<PgError>& why) override {
        switch (phase_) {
            case Phase::Opening:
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
        // The connection ended first: the part under way fails with it.
        switch (phase_) {
            case Phase::Opening: out_.opening = pg_fail(e); break;
            case Phase::Statement: out_.statement = pg_fail(e); break;
            case Phase::Commit: out_.commit = pg_fail(e); break;
        }
        reply.send(std::move(out_));
    }

private:
    enum class Phase { Opening, Statement, Commit };

    Step opening(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        if (f.tag == 'Z') {
            // Only after an error (or with nothing but the opening sent).
            if (auto z = proto::ReadyForQuery::decode(f.body); !z) return broken(in, z.error(), why);
            const auto& e = next_ < opening_.size() ? opening_[next_].failure() : std::nullopt;
            if (e) {
                out_.opening = pg_fail(*e);
            } else if (next_ < opening_.size()) {
                return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
            } else {
                out_.opening = CommandStatus{last_tag_, false};
                if (refused_) out_.statement = pg_fail(*refused_);
            }
            return finish(Step::Done);
        }
        if (next_ >= opening_.size()) return broken(in, PgError::unexpected_message(tag_name(f.tag)), why);
        auto step = opening_[next_].on_message(in, f, why);
        if (step == Step::Broken) {
            out_.opening = std::move(*opening_[next_].result);
            return finish(step);
        }
        if (step == Step::Done) {
            last_tag_ = opening_[next_].result->value().tag;
            if (++next_ == opening_.size() && !refused_) {
                out_.opening = CommandStatus{last_tag_, false};
                if (on_opened_) on_opened_();
                phase_ = Phase::Statement;
            }
        }
        return Step::More;
    }

    Step statement(Inner& in, const proto::Frame& f, std::optional<PgError>& why) {
        const bool executing = statement_.executing();
        auto step = statement_.on_message(in, f, why);
        if (statement_.take_bound()) in.notify_writer();
        if (step == Step::More) {
            if (executing && commit_sent_ && f.tag == 'C') {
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
        reply.send(std::move(out_));
        return step;
    }

    std::vector<BatchedPart> opening_;
    std::size_t next_ = 0;  // the opening statement whose answer comes next
    std::string last_tag_;
    ExtendedPart statement_;
    BatchedPart commit_{"COMMIT"};
    std::function<void()> on_opened_, on_statement_end_;
    std::optional<PgError> refused_;
    Phase phase_ = Phase::Opening;
    bool commit_sent_ = false;
    bool commit_done_ = false;
    GuardedOutcome out_;
};

PgResult<void> check_statement(std::string_view sql) {
    if (auto r = proto::check_no_nul(sql, "the statement"); !r) return r;
    if (sql.size() > proto::kMaxBody - 1024) return pg_fail(PgError::io("the statement is too long"));
    return {};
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

// Makes a request of `sql` (and the rest of `args`), submits it and waits for
// its reply. When the waiting coroutine is cancelled, the request is abandoned
// (which closes the connection if it was already sent) and its reply awaited
// all the same, so no callback of the request can run after this returns.
// The public calls return this coroutine as theirs, one frame less on the
// path of every request.
template <class T, class Req, class... Args>
asio::awaitable<PgResult<T>> await_request(std::shared_ptr<HandleRef> ref, std::string sql, Args... args) {
    if (!ref) co_return pg_fail(PgError::closed());
    if (auto r = Req::check(sql); !r) co_return pg_fail(r.error());
    const std::shared_ptr<Inner>& inner = ref->inner;
    auto req = std::make_unique<Req>(std::move(sql), std::move(args)...);
    const auto id = req->id = g_next_request++;
    std::atomic<bool> cancelled{false};
    auto initiate = [&inner, &req, &cancelled, id](auto handler) {
        using Handler = decltype(handler);
        // Asio clears the slot before the waiting coroutine resumes.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<AbandonOnCancel>(inner, id, &cancelled);
        req->reply.inner = inner.get();
        req->reply.waiter = std::make_unique<WaiterFor<T, Handler>>(std::move(handler));
        inner->dispatch_submit(std::move(req));
    };
    std::optional<PgResult<T>> result;
    try {
        result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(PgResult<T>)>(initiate,
                                                                                                 asio::use_awaitable);
    } catch (...) {
        // Only a coroutine cancelled before the wait began gets here: nothing was sent.
    }
    if (!result || cancelled.load()) {
        // Whatever the caller awaits next must not fail for this cancellation.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // A late success is not reported: the caller has given up on it.
        if (!result || *result) co_return pg_fail(PgError::closed());
    }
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
    return detail::await_request<CommandStatus, detail::SimpleRequest>(ref_, std::move(sql));
}

asio::awaitable<PgResult<QueryOutcome>> Client::query(std::string sql, QueryHandler handler) {
    return detail::await_request<QueryOutcome, detail::ExtendedRequest>(ref_, std::move(sql), std::move(handler));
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

asio::awaitable<PgResult<GuardedOutcome>> Transaction::run(std::vector<std::string> opening, GuardedQuery query) {
    armed_ = true;
    for (const auto& o : opening)
        if (auto ok = detail::check_statement(o); !ok) co_return pg_fail(ok.error());
    std::string sql = std::move(query.sql);
    auto r = co_await detail::await_request<GuardedOutcome, detail::GuardedRequest>(
        client_.ref_, std::move(sql), std::move(opening), std::move(query));
    // A COMMIT that went out and was answered ended the transaction.
    if (r && r->commit) armed_ = false;
    co_return r;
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
