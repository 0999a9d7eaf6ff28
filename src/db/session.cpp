#include "db/session.h"

#include "db/rows.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace kv::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool SessionCache::holds_open(std::size_t database) const {
    std::lock_guard lk(map_mu_);
    auto it = entries_.find(database);
    return it != entries_.end() && !it->second.client.is_closed();
}

std::string describe_query_error(const pg::PgError& error) {
    const pg::ServerError* se = error.server_error();
    if (!se) return std::string(error.text());
    std::string text = se->message;
    if (se->position) text += " (at " + se->position->notation() + ")";
    if (se->hint) text += " \u2014 " + *se->hint;
    return text;
}

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

TaskError no_answer(std::chrono::milliseconds limit) {
    return task_error(TaskErrorKind::TimedOut, "no answer from the server within " + seconds_text(limit));
}

// Bounds each step of a request on the client side: when a step's limit
// passes, the connection is closed, which ends the step with an error. One
// timer serves the whole request; moving on to the next step only moves the
// deadline, so a request that never comes close to a limit costs one wait.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& ex, pg::Client client)
        : st_(std::make_shared<State>(ex, std::move(client))) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        std::lock_guard lk(st_->mu);
        st_->done = true;
        st_->timer.cancel();
    }

    // The step that begins now must end within `limit`.
    void step(std::chrono::milliseconds limit) {
        std::lock_guard lk(st_->mu);
        st_->deadline = Clock::now() + limit;
        st_->limit = limit;
        // A pending wait that ends later than this step may is brought forward.
        if (!st_->armed || st_->deadline < st_->armed_until) wait(st_);
    }
    // The limit that passed, if one did.
    std::optional<std::chrono::milliseconds> expired() const {
        std::lock_guard lk(st_->mu);
        return st_->fired ? std::optional(st_->limit) : std::nullopt;
    }

private:
    struct State {
        State(const asio::any_io_executor& ex, pg::Client c) : timer(ex), client(std::move(c)) {}
        std::mutex mu;
        asio::steady_timer timer;
        pg::Client client;
        Clock::time_point deadline, armed_until;
        std::chrono::milliseconds limit{0};
        std::uint64_t generation = 0;  // of the wait that counts; older ones were replaced
        bool armed = false, fired = false, done = false;
    };

    // Called with the mutex held. Re-arming replaces (cancels) any earlier wait.
    static void wait(const std::shared_ptr<State>& st) {
        const std::uint64_t gen = ++st->generation;
        st->armed = true;
        st->armed_until = st->deadline;
        st->timer.expires_at(st->deadline);
        st->timer.async_wait([st, gen](boost::system::error_code ec) {
            std::lock_guard lk(st->mu);
            if (gen != st->generation) return;
            st->armed = false;
            if (ec || st->done || st->fired) return;
            if (Clock::now() < st->deadline) {
                wait(st);  // a later step moved the deadline on
                return;
            }
            st->fired = true;
            st->client.close();
        });
    }

    std::shared_ptr<State> st_;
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
    for (auto oid : missing) list += (list.empty() ? "" : ",") + std::to_string(oid);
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

// The error of a step that failed. When the connection ended with it (closed
// under the request, a FATAL from the server, a stream that broke) the
// request could not reach its database, whatever the step was; an error the
// server answered with on an open session keeps the step's kind.
TaskError step_error(const pg::Client& client, TaskErrorKind kind, std::string_view text) {
    return task_error(client.is_closed() ? TaskErrorKind::ConnectionFailed : kind, text);
}

// The guarded transaction on an open connection: START TRANSACTION with the
// write mode and both server time-outs, the statement, COMMIT (ROLLBACK after
// a failed statement), then the names of the result's types, each under its
// own client-side limit.
asio::awaitable<std::expected<ResultTable, TaskError>> run_in_transaction(CachedSession& session, WriteMode mode,
                                                                          std::string sql,
                                                                          const SessionCache::Limits& limits) {
    pg::Client& client = session.client;
    const Clock::time_point start = Clock::now();

    // The opening and the three set-up statements travel with the statement's
    // Parse and Describe in one batch, and its Bind and Execute with the COMMIT
    // in the next (see pg::Transaction::run): the server runs each batch in
    // order and stops at the first failure, so the outcome is that of sending
    // each step after the previous one succeeded, at two round trips in all.
    // A failed opening is reported with the client's own text, and the guard
    // rolls back whatever was opened.
    pg::Transaction tx = client.transaction();
    std::vector<std::string> opening{"START TRANSACTION",
                                     std::string(mode == WriteMode::ReadOnly ? READ_ONLY_SQL : READ_WRITE_SQL),
                                     std::string(STATEMENT_TIMEOUT_SQL), std::string(IDLE_TIMEOUT_SQL)};
    Watchdog dog(co_await asio::this_coro::executor, client);

    RowCollector rows;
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
    std::vector<std::optional<RowCollector::Value>> values;
    q.handler.on_row = [&rows, &values](const pg::Row& row) {
        values.clear();
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (row[i].is_null())
                values.emplace_back(std::nullopt);
            else
                values.push_back(RowCollector::Value{row[i].text(), static_cast<std::size_t>(row[i].len)});
        }
        rows.add_row(values);
    };
    // Each step keeps its own limit, moved on as its answer arrives.
    q.on_opened = [&dog, &limits] { dog.step(limits.statement); };
    q.on_statement_end = [&dog, &limits] { dog.step(limits.control); };
    dog.step(limits.control);
    auto ran = co_await tx.run(std::move(opening), std::move(q));
    if (auto late = dog.expired()) co_return std::unexpected(no_answer(*late));
    if (!ran) co_return std::unexpected(step_error(client, TaskErrorKind::UnexpectedOutput, ran.error().text()));
    if (!ran->opening)
        co_return std::unexpected(step_error(client, TaskErrorKind::UnexpectedOutput, ran->opening.error().text()));
    // Set whenever the opening succeeded; an unset one is a closed connection.
    if (!ran->statement) ran->statement = pg::pg_fail(pg::PgError::closed());
    const pg::PgResult<pg::QueryOutcome>& statement = *ran->statement;
    const Clock::time_point end = ran->statement_end;

    if (!statement) {
        TaskError err = step_error(client, TaskErrorKind::Postgres, describe_query_error(statement.error()));
        // A COMMIT that went with the statement has rolled the transaction back.
        if (!ran->commit) {
            dog.step(limits.control);
            (void)co_await tx.rollback();
            if (auto late = dog.expired()) co_return std::unexpected(no_answer(*late));
        }
        co_return std::unexpected(std::move(err));
    }

    // A COMMIT that fails, or that the server turns into a rollback, means the
    // statement's work did not happen: that is the request's outcome.
    pg::PgResult<pg::CommandStatus> committed;
    if (ran->commit) {
        committed = std::move(*ran->commit);
    } else {
        dog.step(limits.control);
        committed = co_await tx.commit();
        if (auto late = dog.expired()) co_return std::unexpected(no_answer(*late));
    }
    if (!committed)
        co_return std::unexpected(step_error(client, TaskErrorKind::Postgres, describe_query_error(committed.error())));
    if (committed->tag == "ROLLBACK")
        co_return std::unexpected(task_error(TaskErrorKind::Postgres,
                                             "the transaction was rolled back instead of committed"));

    // Only after COMMIT: a lookup that failed inside the transaction would abort
    // it and undo the user's work for the sake of a column header. The work is
    // done by now, so a lookup that runs out of time still returns the table
    // (the watchdog has closed the connection; the next request replaces it).
    dog.step(limits.control);
    co_await name_types(session, rows.unnamed_types());

    co_return rows_to_result(std::move(rows), start, end, [&session](std::uint32_t oid) {
        auto it = session.type_names.find(oid);
        return it != session.type_names.end() ? it->second : std::to_string(oid);
    });
}

}  // namespace

asio::awaitable<SqlDone> run_query(std::shared_ptr<SessionCache> cache, std::size_t database,
                                   ConnectionSource source, std::optional<std::string> ssh, WriteMode mode,
                                   DataPurpose purpose, std::string sql) {
    SqlDone done{database, std::move(purpose), std::unexpected(TaskError{})};
    try {
        // Held until the transaction has ended; released by the guard on every
        // path, the request being dropped included.
        auto guard = co_await cache->lock_.lock();

        auto& entries = cache->entries_;
        auto it = entries.find(database);
        if (it != entries.end() && it->second.client.is_closed()) {
            std::lock_guard lk(cache->map_mu_);
            entries.erase(it);
            it = entries.end();
        }
        if (it == entries.end()) {
            auto conn = co_await connect(source, ssh, cache->connect_);
            if (!conn) {
                done.result = std::unexpected(std::move(conn.error()));
            } else {
                std::lock_guard lk(cache->map_mu_);
                it = entries.emplace(database, CachedSession{std::move(*conn), {}}).first;
            }
        }
        if (it != entries.end()) done.result = co_await run_in_transaction(it->second, mode, std::move(sql), cache->limits_);

        if (!done.result) {
            auto kind = done.result.error().kind;
            if (kind == TaskErrorKind::ConnectionFailed || kind == TaskErrorKind::TimedOut) {
                auto stale = entries.find(database);
                if (stale != entries.end()) {
                    // A connection that stopped answering is closed, not just forgotten.
                    stale->second.client.close();
                    std::lock_guard lk(cache->map_mu_);
                    entries.erase(stale);
                }
            }
        }
    } catch (const std::exception& e) {
        done.result = std::unexpected(task_error(TaskErrorKind::UnexpectedOutput, e.what()));
    }
    co_return done;
}

}  // namespace kv::db
