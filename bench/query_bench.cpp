// One whole SQL request on a cached connection: run_query of "select 1" (the
// lock, the transaction with its set-up statements, the statement with its
// columns described, COMMIT and the result table) against libpq sending the
// same statements on one connection. Prints both and the ratio ours/libpq; the
// goal is a ratio at or below 1.0.
//
//   query_bench --env build/bench/pgcluster/env [--requests N] [--repeat N] [--threads N]
#include "db/session.h"
#include "pg/fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string env;
    int requests = 5000;
    int repeat = 3;
    int threads = 2;  // the program's runtime runs at least two
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--env") s.env = argv[i + 1];
        else if (k == "--requests") s.requests = std::atoi(argv[i + 1]);
        else if (k == "--repeat") s.repeat = std::atoi(argv[i + 1]);
        else if (k == "--threads") s.threads = std::max(1, std::atoi(argv[i + 1]));
        else throw std::runtime_error("unknown option " + k);
    }
    if (s.env.empty()) throw std::runtime_error("--env is required");
    return s;
}

// Microseconds per request through run_query.
double ours(const std::string& url, int n, int nthreads) {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    for (int i = 0; i < nthreads; ++i) threads.emplace_back([&] { ctx.run(); });
    auto cache = std::make_shared<kv::db::SessionCache>();
    auto run = [&] {
        auto done = asio::co_spawn(ctx,
                                   kv::db::run_query(cache, 0, kv::ConnectionSource::Url{url}, std::nullopt,
                                                     kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(),
                                                     "select 1"),
                                   asio::use_future)
                        .get();
        if (!done.result || done.result->rows.size() != 1) throw std::runtime_error("run_query failed");
    };
    run();  // connects
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) run();
    auto t1 = Clock::now();
    cache.reset();
    work.reset();
    for (auto& t : threads) t.join();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

void exec_ok(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(c));
}

// Microseconds per request with libpq: the same statements, the query in binary.
double libpq(const std::string& url, int n) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    auto once = [&] {
        exec_ok(c, "START TRANSACTION");
        exec_ok(c, "SET TRANSACTION READ ONLY");
        exec_ok(c, "SET LOCAL statement_timeout = '30s'");
        exec_ok(c, "SET LOCAL idle_in_transaction_session_timeout = '60s'");
        PGresult* r = PQexecParams(c, "select 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) throw std::runtime_error(PQerrorMessage(c));
        PQclear(r);
        exec_ok(c, "COMMIT");
    };
    once();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) once();
    auto t1 = Clock::now();
    PQfinish(c);
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) try {
    Settings s = parse(argc, argv);
    auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    std::string url = pg.url(fx.trust, "sslmode=disable");
    std::vector<double> a, b;
    for (int i = 0; i < s.repeat; ++i) {
        a.push_back(ours(url, s.requests, s.threads));
        b.push_back(libpq(url, s.requests));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double ma = a[a.size() / 2], mb = b[b.size() / 2];
    std::printf("request of select 1 on a cached connection (%d requests, median of %d, %d worker threads)\n",
                s.requests, s.repeat, s.threads);
    std::printf("  kavlin run_query  %8.1f us\n  libpq             %8.1f us\n  ratio ours/libpq  %8.2f\n", ma, mb,
                ma / mb);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
}
