// The guarded transaction of every SQL request, against the real clusters.
#include "db/cells.h"
#include "db/data_queries.h"
#include "db/io_thread.h"
#include "db/session.h"
#include "pg/proto.h"

#include "support/eventually.h"
#include "support/pool.h"
#include "support/unique.h"
#include "pg/fixture.h"
#include "support/result_rows.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <future>
#include <set>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::ConnectionSource;
using kv::TaskErrorKind;
using kv::db::DataPurpose;
using kv::db::ResultTable;
using kv::db::SessionCache;
using kv::db::SqlDone;
using kv::WriteMode;

namespace {

kv::db::ConnectOptions trusting_test_ca() {
    kv::db::ConnectOptions o;
    std::string ca = kvtest::fixture().ca_file;
    o.trust.env = [ca](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return ca;
        return std::nullopt;
    };
    return o;
}

std::shared_ptr<SessionCache> new_cache(SessionCache::Limits limits = {}) {
    return std::make_shared<SessionCache>(limits, trusting_test_ca());
}

ConnectionSource url_of(const kvtest::PgCluster& pg, const kvtest::PgUser& u) {
    return ConnectionSource::Url{pg.url(u)};
}

// A source that cannot be resolved: a request that needs to connect fails.
ConnectionSource unresolvable() { return ConnectionSource::Env{"KAVLIN_TEST_NEVER_SET_VARIABLE"}; }

struct Session {
    kvtest::Pool pool{2};
    std::shared_ptr<SessionCache> cache;
    explicit Session(SessionCache::Limits limits = {}) : cache(new_cache(limits)) {}

    SqlDone run(std::size_t db, ConnectionSource src, WriteMode mode, std::string sql,
                DataPurpose purpose = DataPurpose::sql_tab()) {
        return pool.run(kv::db::run_query(cache, db, std::move(src), std::nullopt, mode, std::move(purpose),
                                          std::move(sql)));
    }
    ResultTable ok(std::size_t db, ConnectionSource src, WriteMode mode, std::string sql) {
        auto d = run(db, std::move(src), mode, sql);
        if (!d.result) {
            ADD_FAILURE() << sql << ": " << kv::fmt_task_error(d.result.error());
            return {};
        }
        return std::move(*d.result);
    }
    std::string one(std::size_t db, ConnectionSource src, std::string sql, WriteMode mode = WriteMode::ReadOnly) {
        auto t = ok(db, std::move(src), mode, std::move(sql));
        if (t.row_count() != 1 || t.cell_count(0) == 0) return "<no value>";
        return std::string(t.cell(0, 0));
    }
};

std::string unique(std::string_view prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + kvtest::process_tag() + "_" + std::to_string(++n);
}


// A database of the test's own, owned by `owner` and dropped at the end: for
// what can exist only once per database, or must not disturb other tests.
struct OwnDatabase {
    const kvtest::PgCluster& server;
    kvtest::PgCluster db;
    OwnDatabase(const kvtest::PgCluster& pg, const std::string& owner, std::string_view prefix)
        : server(pg), db(pg) {
        db.database = unique(prefix);
        server.sql("CREATE DATABASE " + db.database + " OWNER " + owner);
    }
    ~OwnDatabase() { server.psql("DROP DATABASE " + db.database + " WITH (FORCE)"); }
};

}  // namespace

TEST(RunQuery, ReusesTheConnectionAndReconnectsOnceTheServerClosedIt) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "reuse");
    Session s;
    std::string pid = s.one(0, url_of(pg, u), "SELECT pg_backend_pid()");
    // The second request neither resolves nor connects: its source could not be resolved.
    EXPECT_EQ(s.one(0, unresolvable(), "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(pg.count_attempts(u.name), 1u);
    EXPECT_EQ(s.one(0, url_of(pg, u), "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");

    pg.sql("SELECT pg_terminate_backend(" + pid + ")");
    ASSERT_TRUE(kvtest::eventually([&] { return !s.cache->holds_open(0); }));
    std::string again = s.one(0, url_of(pg, u), "SELECT pg_backend_pid()");
    EXPECT_NE(again, pid);
    EXPECT_NE(again, "<no value>");
}

TEST(RunQuery, RequestsRunOneAtATimeInTheOrderTheyAskedAcrossDatabases) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "fifo");
    // Each request notes when the server ran it; the first holds the lock
    // until the other four are queued behind it. (Opened, should the test
    // stop early, only once the requests' pool has stopped.)
    kvtest::Gate gate(pg);
    Session s;
    // Connect both databases first, so the order below is the lock's alone.
    s.one(0, url_of(pg, u), "SELECT 1");
    s.one(1, url_of(pg, u), "SELECT 1");

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> ran;  // the server's clock, the label
    std::vector<std::future<void>> running;
    auto start = [&](std::size_t db, std::string label, std::string from = "") {
        std::string sql = "SELECT '" + label + "', clock_timestamp()::text" + (from.empty() ? "" : " FROM " + from);
        running.push_back(asio::co_spawn(
            s.pool.ctx(),
            [&, db, label, sql]() -> asio::awaitable<void> {
                auto d = co_await kv::db::run_query(s.cache, db, url_of(pg, u), std::nullopt, WriteMode::ReadOnly,
                                                    DataPurpose::sql_tab(), sql);
                std::lock_guard lk(mu);
                if (d.result && d.result->row_count() == 1) ran.emplace_back(d.result->cell(0, 1), label);
                else ran.emplace_back("", label + ": failed");
            },
            asio::use_future));
    };
    start(0, "a", gate.wait());
    ASSERT_TRUE(kvtest::eventually([&] { return s.cache->busy(); }));
    const char* rest[] = {"b", "c", "d", "e"};
    for (std::size_t i = 0; i < 4; ++i) {
        start(i % 2 == 0 ? 1 : 0, rest[i]);
        ASSERT_TRUE(kvtest::eventually([&] { return s.cache->waiting() == i + 1; })) << s.cache->waiting();
    }
    gate.open();
    for (auto& r : running) r.get();
    std::sort(ran.begin(), ran.end());
    std::vector<std::string> order;
    for (auto& [at, label] : ran) order.push_back(label);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(RunQuery, TransactionModesAndTimeOutsHoldInsideEveryRequest) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "modes");
    Session s;
    auto src = url_of(pg, u);

    // Read only: the server refuses the write, and the transaction is gone afterwards.
    auto refused = s.run(0, src, WriteMode::ReadOnly, "CREATE TABLE never_made (i int)");
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().kind, TaskErrorKind::Postgres);
    EXPECT_EQ(kv::task_error_detail(refused.result.error()), "cannot execute CREATE TABLE in a read-only transaction");
    EXPECT_EQ(s.one(0, src, "SHOW transaction_read_only"), "on");
    EXPECT_EQ(s.one(0, src, "SHOW transaction_read_only", WriteMode::AskFirst), "off");
    EXPECT_EQ(s.one(0, src, "SHOW transaction_read_only", WriteMode::WritesOn), "off");

    // A session-level setting survives between requests, but never beats the
    // request's own limits.
    auto set = s.ok(0, src, WriteMode::ReadOnly, "SET statement_timeout = '5s'");
    EXPECT_EQ(set.status, "0 rows");
    EXPECT_EQ(s.one(0, src, "SHOW statement_timeout"), "30s");
    EXPECT_EQ(s.one(0, src, "SHOW idle_in_transaction_session_timeout"), "1min");
    s.ok(0, src, WriteMode::ReadOnly, "SET application_name = 'kv_kept'");
    EXPECT_EQ(s.one(0, src, "SHOW application_name"), "kv_kept");

    // No result set, and a write that commits.
    std::string schema = unique("kv_modes");
    pg.sql("CREATE SCHEMA " + schema + " AUTHORIZATION " + u.name);
    std::string table = schema + ".t";
    auto made = s.ok(0, src, WriteMode::WritesOn, "CREATE TABLE " + table + " (i int)");
    EXPECT_EQ(made.status, "0 rows");
    EXPECT_TRUE(made.columns.empty());
    EXPECT_EQ(s.ok(0, src, WriteMode::WritesOn, "INSERT INTO " + table + " VALUES (1), (2)").status, "0 rows");
    EXPECT_EQ(pg.sql("SELECT count(*) FROM " + table), "2");
    // A statement with columns but no rows shows no columns either.
    auto none = s.ok(0, src, WriteMode::ReadOnly, "SELECT i FROM " + table + " WHERE false");
    EXPECT_EQ(none.status, "0 rows");
    EXPECT_TRUE(none.columns.empty());
    pg.sql("DROP SCHEMA " + schema + " CASCADE");
}

TEST(RunQuery, StandbyRefusesReadWriteBeforeTheStatementIsSent) {
    const auto& pg = kvtest::cluster("standby");
    const auto& u = kvtest::fixture().scram;
    Session s;
    auto src = url_of(pg, u);
    std::string pid = s.one(0, src, "SELECT pg_backend_pid()");
    // The server's refusal, in its own words.
    const kv::TaskError refused{"cannot set transaction read-write mode during recovery", TaskErrorKind::Postgres};
    auto d = s.run(0, src, WriteMode::WritesOn, "SELECT 1/0");
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(), refused);
    // Kept, and out of the failed transaction.
    EXPECT_EQ(s.one(0, src, "SELECT pg_backend_pid()"), pid);
    // The statement travels with the opening, but is never run behind a failed one.
    d = s.run(0, src, WriteMode::WritesOn, "SELECT set_config('application_name', 'kv_ran', false)");
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(), refused);
    EXPECT_EQ(s.one(0, src, "SELECT pg_backend_pid()::text || current_setting('application_name')"), pid);
}

TEST(RunQuery, ServerErrorsShowMessagePositionAndHintButNeverDetail) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "errs");
    Session s;
    auto src = url_of(pg, u);
    struct Case {
        const char* sql;
        const char* detail;
    };
    const Case cases[] = {
        {"SELEC 1", "syntax error at or near \"SELEC\" (at character 1)"},
        {"SELECT nope()",
         "function nope() does not exist (at character 8) \u2014 No function matches the given name and argument "
         "types. You might need to add explicit type casts."},
        {"SELECT 1; SELECT 2", "cannot insert multiple commands into a prepared statement"},
        {"SELECT x FROM (VALUES (1)) v(x) WHERE x::text::int / 0 = 1", "division by zero"},
        // The server's DETAIL ("Token \"abc\" is invalid.") stays out.
        {"SELECT 'abc'::jsonb", "invalid input syntax for type json (at character 8)"},
        {"DO $$BEGIN EXECUTE 'SELEC 1'; END$$",
         "syntax error at or near \"SELEC\" (at character 1 of internal query \"SELEC 1\")"},
    };
    for (const auto& c : cases) {
        auto d = s.run(0, src, WriteMode::ReadOnly, c.sql);
        ASSERT_FALSE(d.result) << c.sql;
        EXPECT_EQ(d.result.error(), (kv::task_error(TaskErrorKind::Postgres, c.detail))) << c.sql;
    }
}

TEST(RunQuery, AConnectionLostWhileTheStatementRunsIsALostSession) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "lost");
    Session s;
    auto src = url_of(pg, u);
    // The backend is terminated while it runs the statement, as from another
    // session, without a wait: it signals itself. The server says FATAL and
    // closes the connection.
    auto d = s.run(0, src, WriteMode::ReadOnly, "SELECT pg_terminate_backend(pg_backend_pid())");
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(),
              (kv::task_error(TaskErrorKind::ConnectionLost, "terminating connection due to administrator command")));
    EXPECT_FALSE(s.cache->holds_open(0));
    // The next request connects anew; the server's own errors keep their kind.
    EXPECT_EQ(s.one(0, src, "SELECT 'back'"), "back");
    auto e = s.run(0, src, WriteMode::ReadOnly, "SELECT 1/0");
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error(), (kv::task_error(TaskErrorKind::Postgres, "division by zero")));
    EXPECT_TRUE(s.cache->holds_open(0));
}

TEST(RunQuery, FailedCommitIsAFailureAndNothingWasWritten) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "commit");
    std::string schema = unique("kv_commit");
    pg.sql("CREATE SCHEMA " + schema + " AUTHORIZATION " + u.name + ";"
           "SET ROLE " + u.name + ";"
           "CREATE TABLE " + schema + ".parent (id int PRIMARY KEY);"
           "CREATE TABLE " + schema + ".child (pid int REFERENCES " + schema +
           ".parent DEFERRABLE INITIALLY DEFERRED);");
    Session s;
    auto d = s.run(0, url_of(pg, u), WriteMode::WritesOn, "INSERT INTO " + schema + ".child VALUES (42)");
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().kind, TaskErrorKind::Postgres);
    EXPECT_NE(kv::task_error_detail(d.result.error()).find("violates foreign key constraint"), std::string::npos)
        << kv::task_error_detail(d.result.error());
    EXPECT_EQ(pg.sql("SELECT count(*) FROM " + schema + ".child"), "0");
    // The session goes on.
    EXPECT_EQ(s.one(0, url_of(pg, u), "SELECT 'next'"), "next");
    pg.sql("DROP SCHEMA " + schema + " CASCADE");
}

// The statement travels with its transaction's opening, and a statement that
// describes rows with its COMMIT: a failure at each of those steps still has the
// outcome of sending one step after the other, and nothing of it is committed.
TEST(RunQuery, AFailureAtEachStepOfThePipelineRollsBack) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "steps");
    std::string schema = unique("kv_steps");
    pg.sql("CREATE SCHEMA " + schema + " AUTHORIZATION " + u.name + ";"
           "SET ROLE " + u.name + ";"
           "CREATE TABLE " + schema + ".t (i int);"
           "CREATE TABLE " + schema + ".parent (id int PRIMARY KEY);"
           "CREATE TABLE " + schema + ".child (pid int REFERENCES " + schema +
           ".parent DEFERRABLE INITIALLY DEFERRED);");
    const std::string t = schema + ".t", child = schema + ".child";
    Session s;
    auto src = url_of(pg, u);
    std::string pid = s.one(0, src, "SELECT pg_backend_pid()");

    struct Case {
        const char* what;
        WriteMode mode;
        std::string sql;
        kv::TaskError error;
    };
    const Case cases[] = {
        {"parse: the statement does not parse", WriteMode::WritesOn, "INSERT INTO " + t + " VALUE (1)",
         {"syntax error at or near \"VALUE\" (at character " + std::to_string(14 + t.size()) + ")",
          TaskErrorKind::Postgres}},
        {"describe: the table does not exist", WriteMode::WritesOn, "SELECT * FROM " + schema + ".nothing",
         {"relation \"" + schema + ".nothing\" does not exist (at character 15)", TaskErrorKind::Postgres}},
        {"execute, rows with their COMMIT: the write then a division by zero", WriteMode::WritesOn,
         "WITH w AS (INSERT INTO " + t + " VALUES (1) RETURNING i) SELECT i / 0 FROM w",
         {"division by zero", TaskErrorKind::Postgres}},
        {"execute, no rows: the write fails half way", WriteMode::WritesOn,
         "INSERT INTO " + t + " SELECT 1 / (2 - g) FROM generate_series(1, 2) g",
         {"division by zero", TaskErrorKind::Postgres}},
        {"execute, read only: the write is refused", WriteMode::ReadOnly,
         "WITH w AS (INSERT INTO " + t + " VALUES (1) RETURNING i) SELECT i FROM w",
         {"cannot execute SELECT in a read-only transaction", TaskErrorKind::Postgres}},
        {"commit, rows: the deferred check fails", WriteMode::WritesOn,
         "WITH w AS (INSERT INTO " + child + " VALUES (42) RETURNING pid) SELECT pid FROM w",
         {"insert or update on table \"child\" violates foreign key constraint \"child_pid_fkey\"",
          TaskErrorKind::Postgres}},
        // The server finished the write; only the client refuses the answer.
        {"after execute, the client: COPY TO STDOUT", WriteMode::WritesOn,
         "COPY (INSERT INTO " + t + " VALUES (1) RETURNING i) TO STDOUT",
         {"unexpected message from server", TaskErrorKind::Postgres}},
    };
    for (const auto& c : cases) {
        auto d = s.run(0, src, c.mode, c.sql);
        ASSERT_FALSE(d.result) << c.what;
        EXPECT_EQ(d.result.error(), c.error) << c.what << ": " << kv::task_error_detail(d.result.error());
        EXPECT_EQ(pg.sql("SELECT count(*) FROM " + t) + pg.sql("SELECT count(*) FROM " + child), "00") << c.what;
        // The same session, out of any transaction, its settings as before.
        EXPECT_EQ(s.one(0, src, "SELECT pg_backend_pid()::text || current_setting('transaction_read_only')"),
                  pid + "on")
            << c.what;
    }

    // And when every step succeeds, the write and a session setting made by a
    // statement with rows are committed.
    auto made = s.ok(0, src, WriteMode::WritesOn,
                     "WITH w AS (INSERT INTO " + t + " VALUES (7) RETURNING i) "
                     "SELECT i, set_config('application_name', 'kv_steps', false) FROM w");
    ASSERT_EQ(made.row_count(), 1u);
    EXPECT_EQ(made.cell(0, 0), "7");
    EXPECT_EQ(pg.sql("SELECT count(*) FROM " + t), "1");
    EXPECT_EQ(s.one(0, src, "SHOW application_name"), "kv_steps");
    pg.sql("DROP SCHEMA " + schema + " CASCADE");
}

// Naming a type that is not built in takes a catalogue lookup. Run inside the
// transaction, a lookup that fails (here: pg_type is locked and the statement
// set a short local lock time-out) would abort it and undo the insert.
TEST(RunQuery, NamingResultTypesNeverUndoesTheWrite) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "typname");
    // A database of its own, so locking its catalogue disturbs no other test.
    OwnDatabase own(pg, u.name, "kv_typname");
    const kvtest::PgCluster& db = own.db;
    db.sql("SET ROLE " + u.name + ";"
           "CREATE TYPE mood AS ENUM ('calm', 'happy');"
           "CREATE TABLE t (id int);");
    {
        Session s;
        auto src = url_of(db, u);
        // Warms this backend's catalogue caches for everything the statement
        // touches, so only the type-name lookup meets the lock.
        const std::string body = "WITH w AS (INSERT INTO t VALUES (1) RETURNING id) "
                                 "SELECT set_config('lock_timeout', '100', true), 'happy'::mood";
        EXPECT_EQ(s.one(0, src, body + "::text FROM w", WriteMode::WritesOn), "100ms");

        kvtest::HeldSession locker(db);
        locker.run("BEGIN; LOCK TABLE pg_catalog.pg_type IN ACCESS EXCLUSIVE MODE;");
        // Released once the lookup waits for it outside the write's
        // transaction, where its backend has no transaction id. A lookup inside
        // it would wait with one, and meet the statement's 100 ms lock time-out.
        const std::string waits_outside = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + u.name +
                                          "' AND wait_event_type = 'Lock' AND backend_xid IS NULL";
        std::atomic<bool> answered{false};
        std::thread release([&] {
            // Asked in another database: a new session of this one would need pg_type.
            kvtest::eventually([&] { return answered || pg.sql(waits_outside) == "1"; });
            locker.run("COMMIT;");
        });
        auto t = s.ok(0, src, WriteMode::WritesOn, body + " FROM w");
        answered = true;
        release.join();
        EXPECT_EQ(t.column_types, (std::vector<std::string>{"text", "mood"}));
        ASSERT_EQ(t.row_count(), 1u);
        EXPECT_EQ(t.cell(0, 1), "happy");
        EXPECT_EQ(db.sql("SELECT count(*) FROM t"), "2");
    }
}

TEST(RunQuery, TheServerCancelsAStatementAfter30Seconds) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "slow");
    Session s;
    auto d = s.run(0, url_of(pg, u), WriteMode::ReadOnly, "SELECT pg_sleep(40)");
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(),
              (kv::task_error(TaskErrorKind::Postgres, "canceling statement due to statement timeout")));
    EXPECT_EQ(s.one(0, url_of(pg, u), "SELECT 'alive'"), "alive");
}

TEST(RunQuery, APeerThatStopsAnsweringTimesOutAndIsDropped) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "dead");
    Session s(SessionCache::Limits{1000ms, 1000ms});
    auto src = url_of(pg, u);
    std::string pid = s.one(0, src, "SELECT pg_backend_pid()");
    auto d = s.run(0, src, WriteMode::ReadOnly, "SELECT pg_sleep(20)");
    ASSERT_FALSE(d.result);
    {
        kv::TaskError silent = kv::task_error(TaskErrorKind::TimedOut, "no answer from the server within 1s");
        silent.server_went_silent = true;
        EXPECT_EQ(d.result.error(), silent);
    }
    EXPECT_FALSE(s.cache->holds_open(0));
    EXPECT_NE(s.one(0, src, "SELECT pg_backend_pid()"), pid);

    // Each step has its own limit: a statement may take longer than a set-up
    // step may (whose limit is still far beyond a round trip on a busy machine).
    Session slow_ok(SessionCache::Limits{60000ms, 2000ms});
    EXPECT_EQ(slow_ok.one(0, src, "SELECT 'slept' FROM pg_sleep(2.5)"), "slept");
}

// The limits bound the steps of a request, not the time between requests: a
// connection that stays idle for longer keeps its session. (Idle time is the
// server's own sleep, on another connection; a machine too slow to run the
// watchdog's timer within it would only let this test prove less.)
TEST(RunQuery, AConnectionIdleLongerThanTheStepLimitsKeepsItsSession) {
    const auto& pg = kvtest::cluster("main");
    Session s(SessionCache::Limits{1000ms, 1000ms});
    s.ok(0, url_of(pg, pg.create_user(kvtest::Auth::Trust, "idle")), WriteMode::ReadOnly,
         "SET application_name = 'kept'");
    pg.sql("SELECT pg_sleep(2.5)");
    // A source that cannot be resolved: only the same connection can answer.
    EXPECT_EQ(s.one(0, unresolvable(), "SHOW application_name"), "kept");
}

// As the program runs them: every request on the database thread, whichever
// thread asked; stopping it once the cache is released ends the sessions.
TEST(IoThread, RequestsRunOnItsOneThreadAndStoppingEndsTheSessions) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "iothread");
    const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + u.name + "'";
    kv::db::IoThread io;
    auto cache = new_cache();
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto request = [&](std::size_t db) -> asio::awaitable<SqlDone> {
        auto d = co_await kv::db::run_query(cache, db, url_of(pg, u), std::nullopt, WriteMode::ReadOnly,
                                            DataPurpose::sql_tab(), "SELECT 'ok'");
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
        EXPECT_TRUE(io.running_in_this_thread());
        co_return d;
    };
    std::vector<std::future<SqlDone>> done;
    for (std::size_t i = 0; i < 6; ++i) done.push_back(asio::co_spawn(io.executor(), request(i % 2), asio::use_future));
    for (auto& d : done) {
        auto r = d.get();
        ASSERT_TRUE(r.result) << kv::fmt_task_error(r.result.error());
        EXPECT_EQ(r.result->cell(0, 0), "ok");
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(pg.sql(sessions), "2");

    cache.reset();
    io.stop();
    io.stop();  // idempotent
    EXPECT_TRUE(kvtest::eventually([&] { return pg.sql(sessions) == "0"; })) << pg.sql(sessions);
}

// Its connections go without a strand of their own only where that is safe:
// on its one thread, and for its own executor.
TEST(IoThread, ServesItsOwnExecutorOnItsOwnThreadOnly) {
    kv::db::IoThread io, other;
    asio::io_context elsewhere;
    auto on = [&io](auto check) { return asio::co_spawn(io.executor(), check, asio::use_future).get(); };
    EXPECT_TRUE(on([&]() -> asio::awaitable<bool> { co_return kv::db::IoThread::serves(io.executor()); }));
    EXPECT_FALSE(on([&]() -> asio::awaitable<bool> { co_return kv::db::IoThread::serves(other.executor()); }));
    EXPECT_FALSE(on([&]() -> asio::awaitable<bool> {
        co_return kv::db::IoThread::serves(asio::any_io_executor(elsewhere.get_executor()));
    }));
    EXPECT_FALSE(kv::db::IoThread::serves(io.executor()));
}

// A connection that is still held cannot keep the program from ending.
TEST(IoThread, StopEndsWithinItsGraceWhileAConnectionIsHeld) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "iohold");
    auto cache = new_cache();
    {
        kv::db::IoThread io;
        auto d = asio::co_spawn(io.executor(),
                                kv::db::run_query(cache, 0, url_of(pg, u), std::nullopt, WriteMode::ReadOnly,
                                                  DataPurpose::sql_tab(), "SELECT 1"),
                                asio::use_future)
                     .get();
        ASSERT_TRUE(d.result);
        io.stop(50ms);
        EXPECT_TRUE(cache->holds_open(0));
        cache.reset();  // before the context goes, as the program must
    }
    const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + u.name + "'";
    EXPECT_TRUE(kvtest::eventually([&] { return pg.sql(sessions) == "0"; })) << pg.sql(sessions);
}

TEST(RunQuery, ConnectFailuresAreTheResultAndCacheNothing) {
    Session s;
    auto d = s.run(3, unresolvable(), WriteMode::ReadOnly, "SELECT 1", DataPurpose::table_list("x"));
    EXPECT_EQ(d.database, 3u);
    EXPECT_EQ(d.purpose, DataPurpose::table_list("x"));
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().kind, TaskErrorKind::EnvMissing);
    EXPECT_FALSE(s.cache->holds_open(3));
}

TEST(RunQuery, ACancelledRequestGivesTheLockBackAndRollsBack) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "drop");
    Session s;
    std::string table = unique("kv_drop");
    pg.sql("CREATE TABLE " + table + " (i int); GRANT ALL ON " + table + " TO " + u.name);
    asio::cancellation_signal cancel;
    auto first = asio::co_spawn(
        s.pool.ctx(),
        kv::db::run_query(s.cache, 0, url_of(pg, u), std::nullopt, WriteMode::WritesOn, DataPurpose::sql_tab(),
                          "WITH w AS (INSERT INTO " + table + " VALUES (1) RETURNING i) SELECT pg_sleep(20)"),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Wait until the statement runs, holding the lock.
    ASSERT_TRUE(kvtest::eventually([&] {
        return pg.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + u.name +
                      "' AND query LIKE 'WITH w AS%'") == "1";
    }));
    asio::post(s.pool.ctx(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto next = s.run(1, url_of(pg, u), WriteMode::ReadOnly, "SELECT 'free'");
    ASSERT_TRUE(next.result) << kv::fmt_task_error(next.result.error());
    EXPECT_EQ(next.result->cell(0, 0), "free");
    try {
        auto done = first.get();
        EXPECT_FALSE(done.result);
    } catch (const std::exception&) {
        // Ended by the cancellation itself: nothing to send.
    }
    // The server notices the closed connection only when pg_sleep ends; end it now.
    pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + u.name + "'");
    EXPECT_EQ(pg.sql("SELECT count(*) FROM " + table), "0");
    pg.sql("DROP TABLE " + table);
}

TEST(RunQuery, ResultsAreCappedAndHugeResultsStreamInBoundedMemory) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "cap");
    Session s;
    auto src = url_of(pg, u);
    auto exact = s.ok(0, src, WriteMode::ReadOnly, "SELECT g FROM generate_series(1, 1000) g");
    EXPECT_EQ(exact.row_count(), 1000u);
    EXPECT_FALSE(exact.truncated);
    auto over = s.ok(0, src, WriteMode::ReadOnly, "SELECT g FROM generate_series(1, 1001) g");
    EXPECT_EQ(over.row_count(), 1000u);
    EXPECT_TRUE(over.truncated);
    EXPECT_EQ(over.cell(999, 0), "1000");

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto big = s.ok(0, src, WriteMode::ReadOnly,
                    "SELECT g, repeat('x', 400) AS pad FROM generate_series(1, 500000) g");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(big.row_count(), 1000u);
    // Kept whole, the rows would take well over 200 MB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "kB of peak memory grew";
}

TEST(RunQuery, AHugeValueIsReadWithoutBeingHeldWhole) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "huge");
    Session s;
    auto src = url_of(pg, u);
    s.ok(0, src, WriteMode::ReadOnly, "SELECT 1");  // connected before measuring
    constexpr long value_bytes = 100'000'000;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto t = s.ok(0, src, WriteMode::ReadOnly,
                  "SELECT repeat('x', " + std::to_string(value_bytes) + "), repeat('\u00e9', 100000), "
                  "repeat('y', 70000)::bytea, 5::int4, NULL::text");
    getrusage(RUSAGE_SELF, &after);
    std::string e199;
    for (int i = 0; i < 199; ++i) e199 += "\u00e9";
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(kvtest::row_of(t, 0), (std::vector<std::string>{std::string(199, 'x') + "\u2026", e199 + "\u2026",
                                                   "\\x7979797979797979 (70000 bytes)", "5", "NULL"}));
    // Held whole, the value alone would take its 100 MB (and more while a
    // buffer grows to it); read as it arrives, it takes about one read.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 20 * 1024) << "kB of peak memory grew";
    // The connection goes on as before.
    EXPECT_EQ(s.one(0, src, "SELECT 'next'"), "next");
}

TEST(RunQuery, AHugeServerErrorOrNoticeIsReadWithoutBeingHeldWhole) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "hugemsg");
    // The server would write each error, whole, into its log.
    pg.sql("ALTER ROLE " + u.name + " SET log_min_messages = panic");
    Session s;
    auto src = url_of(pg, u);
    s.ok(0, src, WriteMode::ReadOnly, "SELECT 1");  // connected before measuring
    auto raise = [](std::string level, std::size_t n) {
        return "DO $$ BEGIN RAISE " + level + " '%', repeat('e', " + std::to_string(n) + "); END $$";
    };
    // A message at the bound is shown whole; one byte more, cut and marked.
    constexpr std::size_t k = kv::pg::proto::kErrorFieldBytes;
    const std::string ell = "\u2026";
    for (std::size_t n : {k - 1, k, k + 1}) {
        SCOPED_TRACE(n);
        auto d = s.run(0, src, WriteMode::ReadOnly, raise("EXCEPTION", n));
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error().kind, TaskErrorKind::Postgres);
        EXPECT_TRUE(kv::task_error_detail(d.result.error()) == (n <= k ? std::string(n, 'e') : std::string(k - 3, 'e') + ell))
            << kv::task_error_detail(d.result.error()).size() << " bytes";
    }

    // Big enough that holding one whole would show, small enough that the
    // server builds it well within the statement timeout on a loaded machine.
    constexpr long message_bytes = 32'000'000;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto error = s.run(0, src, WriteMode::ReadOnly, "SELECT repeat('x', " + std::to_string(message_bytes) + ")::int");
    auto notice = s.run(0, src, WriteMode::ReadOnly, raise("NOTICE", message_bytes));
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(error.result);
    const std::string start = "invalid input syntax for type integer: \"";
    EXPECT_TRUE(kv::task_error_detail(error.result.error()) == start + std::string(k - 3 - start.size(), 'x') + ell)
        << kv::task_error_detail(error.result.error()).substr(0, 100);
    ASSERT_TRUE(notice.result) << kv::fmt_task_error(notice.result.error()).substr(0, 100);
    EXPECT_EQ(notice.result->status, "0 rows");
    // Held whole, each message would take its 100 MB, and more while a buffer
    // grows to it; read as it arrives, it takes about one read.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 20 * 1024) << "kB of peak memory grew";
    EXPECT_EQ(s.one(0, src, "SELECT 'next'"), "next");
}

TEST(RunQuery, ValuesOfEveryKindAreShownWithTheirTypeNames) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "types");
    std::string schema = unique("kv_types");
    pg.sql("CREATE SCHEMA " + schema + "; CREATE TYPE " + schema + ".mood AS ENUM ('happy');"
           "GRANT USAGE ON SCHEMA " + schema + " TO " + u.name);
    Session s;
    auto t = s.ok(0, url_of(pg, u), WriteMode::ReadOnly,
                  "SELECT true AS b, '\\x01abff'::bytea, 'A'::\"char\", (-32768)::int2, 7::int4, "
                  "(-9223372036854775808)::int8, 1.5::float4, (1.0/3)::float8, 'a\tb'::text, 'v'::varchar, "
                  "'p'::char(3), 'n'::name, 12.50::numeric, '2024-02-03'::date, "
                  "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, '{\"k\": [1, 2]}'::jsonb, ARRAY[1, NULL]::int[], "
                  "'happy'::" + schema + ".mood, NULL::int4, "
                  "'2024-02-03 04:05:06+00'::timestamptz AT TIME ZONE 'UTC'");
    EXPECT_EQ(t.column_types,
              (std::vector<std::string>{"bool", "bytea", "char", "int2", "int4", "int8", "float4", "float8", "text",
                                        "varchar", "bpchar", "name", "numeric", "date", "uuid", "jsonb", "_int4",
                                        "mood", "int4", "timestamp"}));
    ASSERT_EQ(t.row_count(), 1u);
    EXPECT_EQ(kvtest::row_of(t, 0),
              (std::vector<std::string>{"true", "\\x01abff (3 bytes)", "A", "-32768", "7", "-9223372036854775808",
                                        "1.5", "0.3333333333333333", "a b", "v", "p  ", "n", "12.50", "2024-02-03",
                                        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "{\"k\": [1, 2]}", "{1,NULL}",
                                        "happy", "NULL", "2024-02-03 04:05:06"}));
    EXPECT_EQ(t.columns[0], "b");
    pg.sql("DROP SCHEMA " + schema + " CASCADE");
}

TEST(RunQuery, FloatsTooWideForAColumnReadAsTheServerWritesThem) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "floats");
    std::string schema = unique("kv_floats");
    // A domain's column is described by its base type, so it is decoded alike.
    pg.sql("CREATE SCHEMA " + schema + "; CREATE DOMAIN " + schema + ".tiny AS float8;"
           "GRANT USAGE ON SCHEMA " + schema + " TO " + u.name);
    const std::string values = "'1e-300'::float8, '4.9e-324'::float8, '1.7976931348623157e308'::float8, "
                               "'-1.2345e250'::float8, '1e40'::float8, '1e-45'::float4, '-1e-39'::float4, "
                               "'1e-300'::" + schema + ".tiny";
    Session s;
    auto t = s.ok(0, url_of(pg, u), WriteMode::ReadOnly, "SELECT " + values);
    ASSERT_EQ(t.row_count(), 1u);
    std::vector<std::string> server;
    std::istringstream in(pg.sql("SELECT " + values));
    for (std::string v; std::getline(in, v, '|');) server.push_back(v.substr(0, v.find('\n')));
    EXPECT_EQ(kvtest::row_of(t, 0), server);
    EXPECT_EQ(t.column_types.back(), "float8");
    pg.sql("DROP SCHEMA " + schema + " CASCADE");
}

TEST(RunQuery, ExtensionTypesCarryTheirCatalogueNamesAndTheServersText) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "ext");
    // A database of its own: an extension can exist only once per database.
    OwnDatabase own(pg, u.name, "kv_ext");
    const kvtest::PgCluster& db = own.db;
    {
        Session s;
        auto src = url_of(db, u);
        s.ok(0, src, WriteMode::WritesOn, "CREATE EXTENSION citext");
        s.ok(0, src, WriteMode::WritesOn, "CREATE EXTENSION ltree");
        auto t = s.ok(0, src, WriteMode::ReadOnly,
                      "SELECT 'MiXed'::citext, 'top.science.astronomy'::ltree, '*.astronomy.*'::lquery, "
                      "'science & astronomy'::ltxtquery, ARRAY['a\tb']::citext[]");
        EXPECT_EQ(t.column_types, (std::vector<std::string>{"citext", "ltree", "lquery", "ltxtquery", "_citext"}));
        ASSERT_EQ(t.row_count(), 1u);
        EXPECT_EQ(kvtest::row_of(t, 0), (std::vector<std::string>{"MiXed", "top.science.astronomy", "*.astronomy.*",
                                                       "science & astronomy", "{\"a b\"}"}));
    }
}

TEST(RunQuery, BuiltInTypeNamesMatchTheServerCatalogue) {
    const auto& pg = kvtest::cluster("main");
    auto rows = pg.sql("SELECT oid, typname FROM pg_type WHERE oid < 10000 ORDER BY oid");
    std::istringstream in(rows);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        auto bar = line.find('|');
        auto oid = static_cast<std::uint32_t>(std::stoul(line.substr(0, bar)));
        EXPECT_EQ(kv::db::builtin_type_name(oid), line.substr(bar + 1)) << oid;
        ++n;
    }
    EXPECT_GT(n, 150);
}

TEST(DataTab, QueriesListSchemasTablesAndRowsWithHostileNames) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "data");
    // A schema whose name would end a plain literal early on a session that
    // reads backslashes as escapes.
    std::string tag = unique("");
    std::string evil = "kv\\' OR true --" + tag;
    std::string ident = kv::db::quote_ident(evil);
    std::string table = "My\"Table";
    pg.sql("CREATE SCHEMA " + ident + " AUTHORIZATION " + u.name + "; CREATE SCHEMA pgkv" + tag +
           " AUTHORIZATION " + u.name + "; SET ROLE " + u.name + "; CREATE TABLE " + ident + "." +
           kv::db::quote_ident(table) + " (\"Id\" int); INSERT INTO " + ident + "." + kv::db::quote_ident(table) +
           " VALUES (5)");
    Session s;
    auto src = url_of(pg, u);
    auto schemas = s.run(0, src, WriteMode::ReadOnly, std::string(kv::db::SCHEMA_LIST_SQL), DataPurpose::schema_list());
    EXPECT_EQ(schemas.purpose, DataPurpose::schema_list());
    ASSERT_TRUE(schemas.result) << kv::fmt_task_error(schemas.result.error());
    std::map<std::string, std::string> listed;
    for (const auto& r : kvtest::rows_of(*schemas.result)) listed[r[0]] = r[1];
    EXPECT_EQ(listed.count("pg_catalog") + listed.count("pg_toast") + listed.count("information_schema"), 0u);
    EXPECT_EQ(listed["pgkv" + tag], "0");  // "pg" without the underscore is listed
    EXPECT_EQ(listed[evil], "1");
    EXPECT_TRUE(listed.count("public"));

    s.ok(0, src, WriteMode::ReadOnly, "SET standard_conforming_strings = off");

    auto tables = s.ok(0, src, WriteMode::ReadOnly, kv::db::table_list_sql(evil));
    ASSERT_EQ(tables.row_count(), 1u);
    EXPECT_EQ(tables.columns, (std::vector<std::string>{"table", "est_rows", "size"}));
    EXPECT_EQ(tables.cell(0, 0), table);
    EXPECT_EQ(tables.cell(0, 1), "?");  // never analysed

    auto rows = s.ok(0, src, WriteMode::ReadOnly, kv::db::table_rows_sql(evil, table));
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"Id"}));
    EXPECT_EQ(kvtest::rows_of(rows), (std::vector<std::vector<std::string>>{{"5"}}));
    pg.sql("DROP SCHEMA " + ident + " CASCADE; DROP SCHEMA pgkv" + tag);
}
