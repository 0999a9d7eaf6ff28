// One whole SQL request on a cached connection, as the program runs it:
// run_query of "select 1" (the lock, the transaction with its set-up
// statements, the statement described then executed, COMMIT and the result
// table) co_spawned from the main thread onto the database thread
// (db::IoThread) and awaited there, against libpq doing the same work in its
// strongest natural form: the opening statements in one PQexec, the statement
// with PQexecParams (Parse, Bind, Describe and Execute in one write, every
// column binary), then PQexec("COMMIT") — three round trips, where ours takes
// two. Rounds of the two sides alternate; each side's figure is the median of
// its rounds, and the ratio is ours/libpq. A third line runs our requests back
// to back on the database thread: the client's own cost, without the two
// thread hand-overs per request that the program's main loop adds.
//
//   query_bench --env build/bench/pgcluster/env [--requests N] [--rounds N] [--threads N]
//               [--side both|ours|thread|libpq]
//
// --side runs one side alone, for a profiler ("thread": the back-to-back line).
// --threads N > 1 runs our side on a pool of N threads instead, for comparison.
#include "db_runtime.h"
#include "db/session.h"
#include "pg/fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string env;
    int requests = 4000;
    int rounds = 20;
    int threads = 1;  // the program serves its database sessions on one thread
    std::string side = "both";  // or "ours" / "libpq" alone, for a profiler
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--env") s.env = argv[i + 1];
        else if (k == "--requests") s.requests = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--rounds") s.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--threads") s.threads = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--side") s.side = argv[i + 1];
        else throw std::runtime_error("unknown option " + k);
    }
    if (s.env.empty()) throw std::runtime_error("--env is required");
    return s;
}

// Our side: each request is a task of its own, handed over by the main thread
// and awaited there, as the main loop hands requests to the database thread.
class Ours {
public:
    Ours(const std::string& url, int threads) : rt_(threads), url_(url), cache_(std::make_shared<kv::db::SessionCache>()) {
        once();  // connects
    }
    ~Ours() { cache_.reset(); }
    // The requests of a whole round one after the other on the database thread:
    // the client's own cost, without the hand-over to and from the main thread.
    void round_on_thread(int n) {
        asio::co_spawn(rt_.executor(), requests(n), asio::use_future).get();
    }
    void once() {
        auto done = asio::co_spawn(rt_.executor(),
                                   kv::db::run_query(cache_, 0, kv::ConnectionSource::Url{url_}, std::nullopt,
                                                     kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(),
                                                     "select 1"),
                                   asio::use_future)
                        .get();
        if (!done.result || done.result->row_count() != 1) throw std::runtime_error("run_query failed");
    }

private:
    asio::awaitable<void> requests(int n) {
        for (int i = 0; i < n; ++i) {
            // Named first: g++ 12 destroys twice a temporary that is converted
            // into a coroutine's by-value argument inside a co_await.
            kv::ConnectionSource source{kv::ConnectionSource::Url{url_}};
            auto done = co_await kv::db::run_query(cache_, 0, std::move(source), std::nullopt,
                                                   kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(),
                                                   "select 1");
            if (!done.result || done.result->row_count() != 1) throw std::runtime_error("run_query failed");
        }
    }

    kvbench::DbRuntime rt_;
    std::string url_;
    std::shared_ptr<kv::db::SessionCache> cache_;
};

void exec_ok(PGconn* c, PGresult* r) {
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
}

class Libpq {
public:
    explicit Libpq(const std::string& url) : c_(PQconnectdb(url.c_str())) {
        if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
        once();
    }
    ~Libpq() { PQfinish(c_); }
    void once() {
        exec_ok(c_, PQexec(c_, "START TRANSACTION; SET TRANSACTION READ ONLY; SET LOCAL statement_timeout = '30s'; "
                               "SET LOCAL idle_in_transaction_session_timeout = '60s'"));
        PGresult* r = PQexecParams(c_, "select 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) throw std::runtime_error(PQerrorMessage(c_));
        PQclear(r);
        exec_ok(c_, PQexec(c_, "COMMIT"));
    }

private:
    PGconn* c_;
};

// CPU time of the whole process (user + system), in microseconds: one side
// works at a time, the other side's threads sleep meanwhile.
double cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

struct Round {
    double wall_us = 0, cpu_us = 0;  // per request
};

template <class F>
Round round_of(F&& work, int n) {
    auto t0 = Clock::now();
    double c0 = cpu_us();
    work(n);
    return Round{std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n, (cpu_us() - c0) / n};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) try {
    Settings s = parse(argc, argv);
    auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    std::string url = pg.url(fx.trust, "sslmode=disable");
    Ours ours(url, s.threads);
    Libpq pq(url);
    const int per_round = std::max(1, s.requests / s.rounds);
    auto handed = [&](int n) {
        for (int i = 0; i < n; ++i) ours.once();
    };
    auto on_thread = [&](int n) { ours.round_on_thread(n); };
    auto theirs = [&](int n) {
        for (int i = 0; i < n; ++i) pq.once();
    };
    std::vector<double> a, b, c, ca, cb, cc, ratios;
    for (int i = 0; i < s.rounds; ++i) {
        auto x = s.side == "both" || s.side == "ours" ? round_of(handed, per_round) : Round{1, 1};
        auto y = s.side == "both" || s.side == "libpq" ? round_of(theirs, per_round) : Round{1, 1};
        auto z = s.side == "both" || s.side == "ours" || s.side == "thread" ? round_of(on_thread, per_round) : Round{1, 1};
        a.push_back(x.wall_us);
        ca.push_back(x.cpu_us);
        b.push_back(y.wall_us);
        cb.push_back(y.cpu_us);
        c.push_back(z.wall_us);
        cc.push_back(z.cpu_us);
        ratios.push_back(a.back() / b.back());
    }
    std::sort(ratios.begin(), ratios.end());
    const double ma = median(a), mb = median(b);
    std::printf("request of select 1 on a cached connection, plain (%d rounds of %d, alternating; medians; %s)\n",
                s.rounds, per_round, s.threads == 1 ? "database thread" : (std::to_string(s.threads) + " threads").c_str());
    std::printf("  kavlin run_query (2 round trips)                     %8.1f us\n", ma);
    std::printf("  libpq PQexec + PQexecParams + PQexec (3 round trips) %8.1f us\n", mb);
    std::printf("  ratio ours/libpq %.2f (rounds: %.2f-%.2f)\n", ma / mb, ratios[ratios.size() / 10],
                ratios[ratios.size() - 1 - ratios.size() / 10]);
    std::printf("  client CPU time (user + system): %.1f us vs %.1f us, ratio %.2f\n", median(ca), median(cb),
                median(ca) / median(cb));
    std::printf("  ours back to back on the database thread (no hand-over) %8.1f us, ratio %.2f; CPU %.1f us, "
                "ratio %.2f\n",
                median(c), median(c) / mb, median(cc), median(cc) / median(cb));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
}
