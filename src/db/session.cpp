#include "db/session.h"

#include "db/rows.h"
#include "db/server_text.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <span>
#include <string_view>

namespace kv::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool SessionCache::holds_open(std::size_t database) const {
    std::lock_guard lk(map_mu_);
    auto it = entries_.find(database);
    return it != entries_.end() && !it->second.client.is_closed();
}

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

TaskError no_answer(std::chrono::milliseconds limit) {
    TaskError e = task_error(TaskErrorKind::TimedOut, "no answer from the server within " + seconds_text(limit));
    e.server_went_silent = true;
    return e;
}

}  // namespace

// Bounds each step of a request on the client side: when a step's limit
// passes, the connection of the request under way is closed, which ends the
// step with an error. One timer serves every request of the cache, one after
// another (the cache's lock): moving on to the next step, or to the next
// request, only moves the deadline, and the timer is re-armed only when a step
// must end before the wait under way does. So requests that never come close
// to a limit cost no timer operation of their own; a timer that goes off early
// finds the deadline moved on and waits again, and one that goes off between
// requests rests until the next one.
class RequestWatchdog : public std::enable_shared_from_this<RequestWatchdog> {
public:
    explicit RequestWatchdog(const asio::any_io_executor& ex) : timer_(ex) {}

    // A request on `client` begins; end() when it is over.
    void begin(pg::Client client) {
        std::lock_guard lk(mu_);
        client_ = std::move(client);
        fired_ = false;
    }
    void end() {
        std::lock_guard lk(mu_);
        client_ = pg::Client();
    }
    // The step that begins now must end within `limit`.
    void step(std::chrono::milliseconds limit) {
        std::lock_guard lk(mu_);
        deadline_ = Clock::now() + limit;
        limit_ = limit;
        // A pending wait that ends later than this step may is brought forward.
        if (!armed_ || deadline_ < armed_until_) wait();
    }
    // The limit that passed during the request under way, if one did.
    std::optional<std::chrono::milliseconds> expired() const {
        std::lock_guard lk(mu_);
        return fired_ ? std::optional(limit_) : std::nullopt;
    }
    // The cache is going: the pending wait, which holds this, is cancelled on
    // the timer's own executor, where the timer may be touched.
    void retire() {
        std::lock_guard lk(mu_);
        retired_ = true;
        client_ = pg::Client();
        asio::post(timer_.get_executor(), [self = shared_from_this()] {
            std::lock_guard lk(self->mu_);
            self->timer_.cancel();
        });
    }

private:
    // Called with the mutex held. Re-arming replaces (cancels) any earlier wait.
    void wait() {
        const std::uint64_t gen = ++generation_;
        armed_ = true;
        armed_until_ = deadline_;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
            std::lock_guard lk(self->mu_);
            if (gen != self->generation_) return;
            self->armed_ = false;
            // Between requests the timer rests.
            if (ec || self->retired_ || self->fired_ || !self->client_) return;
            if (Clock::now() < self->deadline_) {
                self->wait();  // a later step moved the deadline on
                return;
            }
            self->fired_ = true;
            self->client_.close();
        });
    }

    mutable std::mutex mu_;
    asio::steady_timer timer_;
    pg::Client client_;  // of the request under way; empty between requests
    Clock::time_point deadline_, armed_until_;
    std::chrono::milliseconds limit_{0};
    std::uint64_t generation_ = 0;  // of the wait that counts; older ones were replaced
    bool armed_ = false, fired_ = false, retired_ = false;
};

SessionCache::~SessionCache() {
    if (watchdog_) watchdog_->retire();
}

namespace {

// One request's turn with the watchdog, over on every path out of it.
class WatchdogTurn {
public:
    WatchdogTurn(RequestWatchdog& dog, pg::Client client) : dog_(dog) { dog_.begin(std::move(client)); }
    WatchdogTurn(const WatchdogTurn&) = delete;
    WatchdogTurn& operator=(const WatchdogTurn&) = delete;
    ~WatchdogTurn() { dog_.end(); }
    void step(std::chrono::milliseconds limit) { dog_.step(limit); }
    std::optional<std::chrono::milliseconds> expired() const { return dog_.expired(); }

private:
    RequestWatchdog& dog_;
};

// Names of the types that are not built in, from the cache or the catalogue.
// The lookup runs on its own after the request's transaction has ended; when
// it fails the OID stands in for the name.
asio::awaitable<void> name_types(CachedSession& session, const std::vector<std::uint32_t>& oids) {
    std::vector<std::uint32_t> missing;
    for (auto oid : oids)
        if (!session.type_names.contains(oid)) missing.push_back(oid);
    if (missing.empty()) co_return;
    std::string list;
    for (auto oid : missing) {
        if (!list.empty()) list += ',';
        list += std::to_string(oid);
    }
    // Only numbers go into this text.
    std::string sql = "SELECT oid::pg_catalog.text, typname::pg_catalog.text FROM pg_catalog.pg_type WHERE oid IN (" +
                      list + ")";
    std::map<std::uint32_t, std::string> found;
    pg::QueryHandler h;
    h.format = [](std::uint32_t) { return pg::Format::Text; };
    h.on_row = [&found](const pg::Row& row) {
        if (row.size() != 2 || row[0].is_null() || row[1].is_null()) return;
        try {
            found[static_cast<std::uint32_t>(std::stoul(std::string(row[0].text())))] = std::string(row[1].text());
        } catch (const std::exception&) {
        }
    };
    (void)co_await session.client.query(std::move(sql), std::move(h));
    for (auto oid : missing) {
        auto it = found.find(oid);
        if (it != found.end()) session.type_names[oid] = it->second;
    }
}

// The error of a step that failed. When the connection ended with it (a FATAL
// from the server, a stream that broke) the session was lost, whatever the
// step was: the server's words say why, or the client's text with the
// system's cause when the network ended it. An error the server answered
// with on an open session keeps the step's kind.
TaskError step_error(const pg::Client& client, TaskErrorKind kind, const pg::PgError& error) {
    if (!client.is_closed()) return task_error(kind, describe_query_error(error));
    return task_error(TaskErrorKind::ConnectionLost,
                      error.server_error() ? describe_query_error(error) : error.full());
}

// The fixed statements that open the guarded transaction: START TRANSACTION,
// the write mode and both server time-outs.
std::span<const std::string_view> opening_of(WriteMode mode) {
    static constexpr std::string_view read_only[] = {START_SQL, READ_ONLY_SQL, STATEMENT_TIMEOUT_SQL,
                                                     IDLE_TIMEOUT_SQL};
    static constexpr std::string_view read_write[] = {START_SQL, READ_WRITE_SQL, STATEMENT_TIMEOUT_SQL,
                                                      IDLE_TIMEOUT_SQL};
    if (mode == WriteMode::ReadOnly) return read_only;
    return read_write;
}

// The statement as the guarded transaction runs it: each column in the format
// its type is read in, the rows into `rows`, each step's limit moved on as its
// answer arrives.
pg::GuardedQuery guarded_query(std::string sql, RowCollector& rows, WatchdogTurn& dog,
                               const SessionCache::Limits& limits) {
    pg::GuardedQuery q;
    q.sql = std::move(sql);
    q.handler.format = [](std::uint32_t oid) {
        return result_format(oid) == ValueFormat::Binary ? pg::Format::Binary : pg::Format::Text;
    };
    q.handler.on_columns = [&rows](std::span<const pg::Column> cols) {
        std::vector<ColumnInfo> info;
        info.reserve(cols.size());
        for (const auto& c : cols)
            info.push_back({c.name, c.type_oid,
                            c.format == pg::Format::Binary ? ValueFormat::Binary : ValueFormat::Text});
        rows.set_columns(std::move(info));
    };
    // A cell shows at most 200 characters: the client keeps no more of a value
    // than they need, so a huge value is never held whole.
    q.handler.max_value_bytes = max_value_bytes;
    q.handler.on_row = [&rows](const pg::Row& row) {
        rows.add_row_with(row.size(), [&row](std::size_t i) -> std::optional<RowCollector::Value> {
            if (row[i].is_null()) return std::nullopt;
            return RowCollector::Value{row[i].text(), static_cast<std::size_t>(row[i].len)};
        });
    };
    q.on_opened = [&dog, &limits] { dog.step(limits.statement); };
    q.on_statement_end = [&dog, &limits] { dog.step(limits.control); };
    return q;
}

// How the guarded transaction ended before its COMMIT: the first failure, in
// the order the steps ran, and whether the statement failed on a transaction
// that is still open and must be rolled back. A COMMIT that went with a failed
// statement has rolled the transaction back already.
struct StatementVerdict {
    std::optional<TaskError> failed;
    bool roll_back = false;
};

StatementVerdict judge_statement(const pg::Client& client, WatchdogTurn& dog, const pg::PgResult<void>& made,
                                 const pg::GuardedOutcome& ran) {
    if (auto late = dog.expired()) return {no_answer(*late)};
    if (!made) return {step_error(client, TaskErrorKind::Postgres, made.error())};
    // A failed opening is reported as a failed statement is (a standby
    // refusing READ WRITE says so in its own words); the guard rolls back
    // whatever was opened.
    if (!ran.opening) return {step_error(client, TaskErrorKind::Postgres, ran.opening.error())};
    if (ran.statement && *ran.statement) return {};
    // Set whenever the opening succeeded; an unset one is a closed connection.
    const pg::PgError error = ran.statement ? ran.statement->error() : pg::PgError::closed();
    return {step_error(client, TaskErrorKind::Postgres, error), !ran.commit.has_value()};
}

// A COMMIT that fails, or that the server turns into a rollback, means the
// statement's work did not happen: that is the request's outcome.
std::optional<TaskError> commit_failure(const pg::Client& client, const pg::PgResult<pg::CommandStatus>& committed) {
    if (!committed) return step_error(client, TaskErrorKind::Postgres, committed.error());
    if (committed->tag == "ROLLBACK")
        return task_error(TaskErrorKind::Postgres, "the transaction was rolled back instead of committed");
    return std::nullopt;
}

bool loses_session(TaskErrorKind kind) {
    return kind == TaskErrorKind::ConnectionFailed || kind == TaskErrorKind::ConnectionLost ||
           kind == TaskErrorKind::TimedOut;
}

}  // namespace

CachedSession* SessionCache::open_entry(std::size_t database) {
    auto it = entries_.find(database);
    if (it == entries_.end()) return nullptr;
    if (!it->second.client.is_closed()) return &it->second;
    std::lock_guard lk(map_mu_);
    entries_.erase(it);
    return nullptr;
}

CachedSession& SessionCache::keep(std::size_t database, pg::Client client) {
    std::lock_guard lk(map_mu_);
    return entries_.emplace(database, CachedSession{std::move(client), {}}).first->second;
}

void SessionCache::forget(std::size_t database) {
    auto it = entries_.find(database);
    if (it == entries_.end()) return;
    it->second.client.close();
    std::lock_guard lk(map_mu_);
    entries_.erase(it);
}

// The guarded transaction runs in the request's own coroutine rather than one
// of its own: a request's frames are too large for Asio to recycle, so each
// one costs an allocation and a few moves of the result.
asio::awaitable<SqlDone> run_query(std::shared_ptr<SessionCache> cache, std::size_t database,
                                   ConnectionSource source, std::optional<std::string> ssh, WriteMode mode,
                                   DataPurpose purpose, std::string sql) {
    SqlDone done{database, std::move(purpose), std::unexpected(TaskError{})};
    try {
        // Held until the transaction has ended; released by the guard on every
        // path, the request being dropped included. A free lock is taken
        // without a wait (nobody is queued ahead then either).
        std::optional<FifoLock::Guard> guard = cache->lock_.try_lock();
        if (!guard) guard.emplace(co_await cache->lock_.lock());
        if (!cache->watchdog_) cache->watchdog_ = std::make_shared<RequestWatchdog>(co_await asio::this_coro::executor);

        // 1. The database's open session, or a new connection.
        CachedSession* session = cache->open_entry(database);
        if (!session) {
            auto conn = co_await connect(source, ssh, cache->connect_);
            if (!conn) done.result = std::unexpected(std::move(conn.error()));
            else session = &cache->keep(database, std::move(*conn));
        }

        // 2. The guarded transaction: START TRANSACTION with the write mode and
        // both server time-outs, the statement, COMMIT (ROLLBACK after a failed
        // statement), each under its own client-side limit. The opening
        // statements travel with the statement's Parse and Describe in one
        // batch, and its Bind and Execute with the COMMIT in the next (see
        // pg::Transaction::run): the server runs each batch in order and stops
        // at the first failure, so the outcome is that of sending each step
        // after the previous one succeeded, at two round trips in all.
        if (session) {
            pg::Client& client = session->client;
            const SessionCache::Limits& limits = cache->limits_;
            const Clock::time_point start = Clock::now();
            pg::Transaction tx = client.transaction();
            WatchdogTurn dog(*cache->watchdog_, client);
            RowCollector rows;
            dog.step(limits.control);
            pg::GuardedOutcome ran;
            auto made = co_await tx.run(opening_of(mode), guarded_query(std::move(sql), rows, dog, limits), ran);

            auto [failed, roll_back] = judge_statement(client, dog, made, ran);
            if (roll_back) {
                dog.step(limits.control);
                (void)co_await tx.rollback();
                if (auto late = dog.expired()) failed = no_answer(*late);
            } else if (!failed && ran.commit) {
                failed = commit_failure(client, *ran.commit);
            } else if (!failed) {
                dog.step(limits.control);
                auto committed = co_await tx.commit();
                if (auto late = dog.expired()) failed = no_answer(*late);
                else failed = commit_failure(client, committed);
            }

            // 3. The result, with the names of its types. Only after COMMIT: a
            // lookup that failed inside the transaction would abort it and undo
            // the user's work for the sake of a column header. The work is done
            // by now, so a lookup that runs out of time still returns the table
            // (the watchdog has closed the connection; the next request
            // replaces it).
            if (failed) {
                done.result = std::unexpected(std::move(*failed));
            } else {
                if (auto unnamed = rows.unnamed_types(); !unnamed.empty()) {
                    dog.step(limits.control);
                    co_await name_types(*session, unnamed);
                }
                auto type_name = [session](std::uint32_t oid) {
                    auto found = session->type_names.find(oid);
                    return found != session->type_names.end() ? found->second : std::to_string(oid);
                };
                done.result = rows_to_result(std::move(rows), start, ran.statement_end, type_name);
            }
        }

        // 4. A session that failed or stopped answering is not kept for the next request.
        if (!done.result && loses_session(done.result.error().kind)) cache->forget(database);
    } catch (const std::exception& e) {
        done.result = std::unexpected(task_error(TaskErrorKind::Postgres, std::string("internal error: ") + e.what()));
    }
    co_return done;
}

}  // namespace kv::db
