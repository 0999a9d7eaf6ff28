// Our PostgreSQL client and libpq doing the same work in the same run against the
// test clusters: connect + authenticate, round trips, and streaming a large result.
// Prints each side's figure and the ratio ours/libpq; the goal is every ratio at or
// below 1.0, with memory flat while streaming.
//
//   pg_bench [--env FILE] [--connects N] [--round-trips N] [--rows N] [--repeat N]
//            [--threads N] [--only connect,simple,extended,stream]
//
// Each line names the messages both sides exchange and libpq's mode, so that a
// ratio compares the same protocol work. Our extended query describes the
// statement before it binds (the result format is chosen per column), which is
// two round trips; libpq's counterpart is a pipelined prepare + describe, then
// PQexecPrepared. A last line sets that query against a plain PQexec (one round
// trip), which is what a libpq program would usually write.
//
// Connections verify the server against the same trust store on both sides:
// the system's roots (ours from its default places, kept between connections
// and checked with stat; libpq from one bundle file holding the same roots,
// read at every connection, which is what libpq 15 does) plus the test CA; and
// the test CA alone. A plain connection reads no trust store on either side.
//
// The machines this runs on are shared, and their speed drifts within seconds.
// So the work is cut into rounds that alternate between the two sides (--repeat
// of them, after one round each to warm up), and each side's figure is the
// median of its rounds. Our side runs as the program runs its database
// sessions: on one thread of their own (db::IoThread); --threads N > 1 runs it
// on a pool of N threads instead, for comparison.
#include "sanitize/sanitize.h"
#include "db/cells.h"
#include "db/open_session.h"
#include "db_runtime.h"
#include "libpq_conn.h"
#include "median.h"
#include "options.h"
#include "pg/client.h"
#include "pg/fixture.h"
#include "proc_stats.h"
#include "system_roots.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string env;
    int connects = 200;
    int round_trips = 10000;
    long rows = 1000000;
    int repeat = 10;
    int threads = 1;
    std::set<std::string> only;  // empty: every workload

    bool wants(const std::string& w) const { return only.empty() || only.contains(w); }
};

// Streaming a large result takes long enough that a few rounds do.
constexpr int kMaxStreamRounds = 3;

// Resident set size in bytes, or -1 where the system does not say (no /proc).
long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return -1;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Samples the RSS while a workload runs; the growth is the peak over the start.
class RssWatch {
public:
    RssWatch() {
#if defined(__GLIBC__)
        // Memory the previous side freed would otherwise hide this side's growth.
        ::malloc_trim(0);
#endif
        base_ = peak_ = rss_bytes();
        thread_ = std::thread([this] {
            while (!stop_) {
                long r = rss_bytes();
                if (r > peak_) peak_ = r;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    long growth() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        long r = rss_bytes();
        if (r > peak_) peak_ = r;
        return base_ < 0 ? -1 : peak_ - base_;
    }
    ~RssWatch() { growth(); }

private:
    long base_ = 0;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (user + system). One side works at a time; the
// other threads (the pool without work, the main thread waiting) sleep meanwhile.
double cpu_seconds() { return kvbench::usage().cpu_s(); }

// One measured round: elapsed time and the CPU time the process spent in it.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

class Stopwatch {
public:
    Stopwatch() : t0_(Clock::now()), c0_(cpu_seconds()) {}
    Sample stop() const { return Sample{seconds(Clock::now() - t0_), cpu_seconds() - c0_}; }

private:
    Clock::time_point t0_;
    double c0_;
};

// ------------------------------------------------------------------------ ours

class Runtime {
public:
    explicit Runtime(int threads) : rt_(threads) {}
    template <class T>
    T run(std::function<asio::awaitable<T>()> body) {
        return rt_.run(body());
    }

private:
    kvbench::DbRuntime rt_;
};

// The test CA alone, as SSL_CERT_FILE.
kv::db::ConnectOptions ca_only(const kvtest::PgFixture& fx) {
    kv::db::ConnectOptions o;
    std::string ca = fx.ca_file;
    o.trust.env = [ca](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return ca;
        return std::nullopt;
    };
    return o;
}

// The program's default: no variable set, the system's certificate places.
// The test CA stands in for the default bundle (absent on this system).
kv::db::ConnectOptions system_roots(const kvtest::PgFixture& fx, bool cached = true) {
    kv::db::ConnectOptions o;
    o.trust.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.trust.default_bundle = fx.ca_file;
    if (!cached) o.trust.cache = nullptr;
    return o;
}

asio::awaitable<kv::pg::Client> our_connect(std::string url, kv::db::ConnectOptions opts) {
    // Named first: g++ 12 destroys twice a temporary that is converted into a
    // coroutine's by-value argument inside a co_await.
    kv::ConnectionSource source{kv::ConnectionSource::Url{std::move(url)}};
    auto r = co_await kv::db::connect(std::move(source), std::nullopt, std::move(opts));
    if (!r) throw std::runtime_error("kavlin connect: " + kv::fmt_task_error(r.error()));
    co_return std::move(*r);
}

kv::pg::Client ours_client(Runtime& rt, const kvtest::PgFixture& fx, const std::string& url) {
    return rt.run<kv::pg::Client>([&] { return our_connect(url, ca_only(fx)); });
}

Sample ours_connects(Runtime& rt, const kv::db::ConnectOptions& opts, const std::string& url, int n) {
    return rt.run<Sample>([&]() -> asio::awaitable<Sample> {
        Stopwatch watch;
        for (int i = 0; i < n; ++i) {
            auto c = co_await our_connect(url, opts);
        }
        co_return watch.stop();
    });
}

Sample ours_round_trips(Runtime& rt, kv::pg::Client& c, int n, bool extended) {
    return rt.run<Sample>([&]() -> asio::awaitable<Sample> {
        Stopwatch watch;
        for (int i = 0; i < n; ++i) {
            if (extended) {
                // Formats chosen per column as the program chooses them.
                kv::pg::QueryHandler h;
                h.format = [](std::uint32_t oid) {
                    return kv::db::result_format(oid) == kv::db::ValueFormat::Binary ? kv::pg::Format::Binary
                                                                                       : kv::pg::Format::Text;
                };
                h.on_row = [](const kv::pg::Row&) {};
                auto r = co_await c.query("select 1", std::move(h));
                if (!r) throw std::runtime_error("kavlin query: " + kv::shown(r.error().full()));
            } else {
                auto r = co_await c.simple_query("select 1");
                if (!r) throw std::runtime_error("kavlin simple query: " + kv::shown(r.error().full()));
            }
        }
        co_return watch.stop();
    });
}

struct StreamFigures {
    double secs = 0;
    double cpu = 0;
    long rss_growth = 0;
    long rows = 0;
    long long bytes = 0;
};

StreamFigures ours_stream(Runtime& rt, kv::pg::Client& c, const std::string& sql) {
    return rt.run<StreamFigures>([&]() -> asio::awaitable<StreamFigures> {
        StreamFigures f;
        RssWatch watch;
        Stopwatch time;
        kv::pg::QueryHandler h;
        h.on_row = [&f](const kv::pg::Row& row) {
            ++f.rows;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (!row[i].is_null()) f.bytes += row[i].len;
            }
        };
        auto r = co_await c.query(sql, std::move(h));
        if (!r) throw std::runtime_error("kavlin stream: " + kv::shown(r.error().full()));
        auto t = time.stop();
        f.secs = t.wall;
        f.cpu = t.cpu;
        f.rss_growth = watch.growth();
        co_return f;
    });
}

// ------------------------------------------------------------------------ libpq

using kvbench::pq_connect;
using kvbench::PqConn;

Sample pq_connects(const std::string& conninfo, int n) {
    Stopwatch watch;
    for (int i = 0; i < n; ++i) PQfinish(pq_connect(conninfo));
    return watch.stop();
}

void expect(PGconn* c, PGresult* r, ExecStatusType want) {
    if (!r || PQresultStatus(r) != want) {
        std::string e = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
        PQclear(r);
        throw std::runtime_error("libpq: " + e);
    }
    PQclear(r);
}

// What our extended query does, in libpq's terms: Parse + Describe + Sync in one
// pipelined write, then Bind + Describe + Execute + Sync. libpq asks for one
// result format for all columns: binary when the program would ask binary for
// every column, else text.
void pq_described_exec(PGconn* c, const char* sql) {
    auto no_more = [c] {
        if (PGresult* extra = PQgetResult(c)) {
            PQclear(extra);
            throw std::runtime_error("libpq: an unexpected result in the pipeline");
        }
    };
    if (!PQenterPipelineMode(c) || !PQsendPrepare(c, "", sql, 0, nullptr) || !PQsendDescribePrepared(c, "") ||
        !PQpipelineSync(c))
        throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(c));
    expect(c, PQgetResult(c), PGRES_COMMAND_OK);
    no_more();
    PGresult* d = PQgetResult(c);
    if (!d || PQresultStatus(d) != PGRES_COMMAND_OK) expect(c, d, PGRES_COMMAND_OK);
    int format = 1;
    for (int i = 0; i < PQnfields(d); ++i) {
        if (kv::db::result_format(PQftype(d, i)) != kv::db::ValueFormat::Binary) format = 0;
    }
    PQclear(d);
    no_more();
    expect(c, PQgetResult(c), PGRES_PIPELINE_SYNC);
    if (!PQexitPipelineMode(c)) throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(c));
    expect(c, PQexecPrepared(c, "", 0, nullptr, nullptr, nullptr, format), PGRES_TUPLES_OK);
}

enum class PqWay { Exec, DescribedExec };

Sample pq_round_trips(PGconn* c, int n, PqWay way) {
    Stopwatch watch;
    for (int i = 0; i < n; ++i) {
        if (way == PqWay::Exec) {
            expect(c, PQexec(c, "select 1"), PGRES_TUPLES_OK);
        } else {
            pq_described_exec(c, "select 1");
        }
    }
    return watch.stop();
}

// Single-row mode: libpq's way of streaming a result without holding all of it.
StreamFigures pq_stream(PGconn* c, const std::string& sql) {
    StreamFigures f;
    RssWatch watch;
    Stopwatch time;
    if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1))
        throw std::runtime_error(PQerrorMessage(c));
    PQsetSingleRowMode(c);
    while (PGresult* r = PQgetResult(c)) {
        auto st = PQresultStatus(r);
        if (st == PGRES_SINGLE_TUPLE) {
            ++f.rows;
            int n = PQnfields(r);
            for (int i = 0; i < n; ++i) {
                if (!PQgetisnull(r, 0, i)) f.bytes += PQgetlength(r, 0, i);
            }
        } else if (st != PGRES_TUPLES_OK) {
            std::string e = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(e);
        }
        PQclear(r);
    }
    auto t = time.stop();
    f.secs = t.wall;
    f.cpu = t.cpu;
    f.rss_growth = watch.growth();
    return f;
}

// ------------------------------------------------------------------------ report

std::string fmt_secs(double s) {
    char buf[32];
    if (s < 1e-3) {
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    } else if (s < 1) {
        std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    }
    return buf;
}

std::string fmt_bytes(long b) {
    if (b < 0) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / (1024.0 * 1024.0));
    return buf;
}

void row(const std::string& what, const std::string& ours, const std::string& theirs, const std::string& ratio) {
    std::printf("%-58s %11s %11s %6s\n", what.c_str(), ours.c_str(), theirs.c_str(), ratio.c_str());
    std::fflush(stdout);
}

void row(const std::string& what, const std::string& ours, const std::string& theirs, double ratio) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ratio);
    row(what, ours, theirs, std::string(buf));
}

// Each side's rounds, per operation; its figure is their median.
struct Rounds {
    std::vector<double> wall, cpu;
    void add(const Sample& s, int ops) {
        wall.push_back(s.wall / ops);
        cpu.push_back(s.cpu / ops);
    }
    Sample per_op() const { return Sample{kvbench::median(wall), kvbench::median(cpu)}; }
};

int run(const Settings& s) {
    const auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    const auto& u = fx.scram;
    const std::string host = pg.host, port = std::to_string(pg.port);

    // Both sides verify the server and use SCRAM (with channel binding over
    // TLS); libpq is kept off GSSAPI, which our client does not speak.
    const std::string our_tls = pg.url(u, "sslmode=require");
    const std::string our_plain = pg.url(u, "sslmode=disable");
    const std::string pq_base = "host=" + host + " port=" + port + " user=" + u.name + " password=" + u.password +
                                " dbname=" + pg.database + " gssencmode=disable";
    // libpq is given the system's roots as the one bundle of the same roots
    // as the system's certificate directory, with the test CA appended.
    const kvbench::SystemRootsPlusCa roots(fx.ca_file);
    const std::string pq_tls = pq_base + " sslmode=verify-full sslrootcert=" + fx.ca_file;
    const std::string pq_tls_system = pq_base + " sslmode=verify-full sslrootcert=" + roots.bundle().string();
    const std::string pq_plain = pq_base + " sslmode=disable";

    const std::string stream_sql =
        "SELECT i, i::int8 * 1000003, i / 3.0::float8, 'row number ' || i, i % 2 = 0, "
        "timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second', date '2024-01-01' + (i % 1000), "
        "(i / 7.0)::numeric(18,6), CASE WHEN i % 10 = 0 THEN NULL ELSE i % 97 END::int2, "
        "decode(lpad(to_hex(i), 8, '0'), 'hex') FROM generate_series(1, " +
        std::to_string(s.rows) + ") AS i";

    Runtime rt(s.threads);
    const std::string title = "per operation, median of " + std::to_string(s.repeat) + " alternating rounds, " +
                              (s.threads == 1 ? std::string("database thread") : std::to_string(s.threads) + " threads");
    row(title, "kavlin", "libpq", "ratio");

    // A side runs `ops` operations in one round and returns the round's figures.
    using Work = std::function<Sample(int ops)>;
    auto measure = [&](int total, const std::vector<Work>& sides) {
        const int ops = std::max(1, total / s.repeat);
        std::vector<Rounds> out(sides.size());
        for (const auto& w : sides) w(ops);
        for (int i = 0; i < s.repeat; ++i) {
            for (std::size_t k = 0; k < sides.size(); ++k) out[k].add(sides[k](ops), ops);
        }
        return out;
    };
    auto lines = [&](const std::string& what, const Sample& a, const Sample& b) {
        row(what, fmt_secs(a.wall), fmt_secs(b.wall), a.wall / b.wall);
        row("  client CPU time (user + system)", fmt_secs(a.cpu), fmt_secs(b.cpu), a.cpu / b.cpu);
    };

    if (s.wants("connect")) {
        const auto system = system_roots(fx), ca = ca_only(fx), rebuilt = system_roots(fx, false);
        auto tls = measure(s.connects, {[&](int n) { return ours_connects(rt, system, our_tls, n); },
                                        [&](int n) { return pq_connects(pq_tls_system, n); },
                                        [&](int n) { return ours_connects(rt, rebuilt, our_tls, n); }});
        lines("connect + SCRAM-SHA-256-PLUS, TLS, system roots + test CA", tls[0].per_op(), tls[1].per_op());
        row("  ours building the store anew (a changed source)", fmt_secs(tls[2].per_op().wall),
            fmt_secs(tls[1].per_op().wall), tls[2].per_op().wall / tls[1].per_op().wall);
        auto one = measure(s.connects, {[&](int n) { return ours_connects(rt, ca, our_tls, n); },
                                        [&](int n) { return pq_connects(pq_tls, n); }});
        lines("connect + SCRAM-SHA-256-PLUS, TLS, the test CA alone", one[0].per_op(), one[1].per_op());
        auto plain = measure(s.connects, {[&](int n) { return ours_connects(rt, system, our_plain, n); },
                                          [&](int n) { return pq_connects(pq_plain, n); }});
        lines("connect + SCRAM-SHA-256, plain", plain[0].per_op(), plain[1].per_op());
    }
    if (s.wants("simple") || s.wants("extended")) {
        auto ours = ours_client(rt, fx, our_tls);
        PqConn pq(pq_tls);
        if (s.wants("simple")) {
            auto r = measure(s.round_trips, {[&](int n) { return ours_round_trips(rt, ours, n, false); },
                                             [&](int n) { return pq_round_trips(pq.c, n, PqWay::Exec); }});
            lines("select 1, TLS, simple Query, libpq PQexec (1 round trip)", r[0].per_op(), r[1].per_op());
        }
        if (s.wants("extended")) {
            // PQexec on a connection of its own: on the one shared with the
            // pipelined work its round trips measured about three times as long.
            PqConn pq_exec(pq_tls);
            auto r = measure(s.round_trips, {[&](int n) { return ours_round_trips(rt, ours, n, true); },
                                             [&](int n) { return pq_round_trips(pq.c, n, PqWay::DescribedExec); },
                                             [&](int n) { return pq_round_trips(pq_exec.c, n, PqWay::Exec); }});
            lines("select 1, TLS, described then executed, libpq pipelined (2 round trips)", r[0].per_op(),
                  r[1].per_op());
            row("  ours as above, libpq PQexec (1 round trip)", fmt_secs(r[0].per_op().wall),
                fmt_secs(r[2].per_op().wall), r[0].per_op().wall / r[2].per_op().wall);
        }
    }
    if (!s.wants("stream")) return 0;

    auto ours = ours_client(rt, fx, our_tls);
    PqConn pq(pq_tls);
    StreamFigures ours_best, pq_best;
    Rounds ours_rounds, pq_rounds;
    for (int i = 0; i < std::min(s.repeat, kMaxStreamRounds); ++i) {
        auto a = ours_stream(rt, ours, stream_sql);
        auto b = pq_stream(pq.c, stream_sql);
        if (a.rows != s.rows || b.rows != s.rows || a.bytes != b.bytes) {
            std::fprintf(stderr, "pg_bench: the two sides saw different results (%ld/%lld vs %ld/%lld)\n", a.rows,
                         a.bytes, b.rows, b.bytes);
            return 1;
        }
        ours_rounds.add(Sample{a.secs, a.cpu}, 1);
        pq_rounds.add(Sample{b.secs, b.cpu}, 1);
        ours_best.rss_growth = std::max(ours_best.rss_growth, a.rss_growth);
        pq_best.rss_growth = std::max(pq_best.rss_growth, b.rss_growth);
    }
    ours_best.secs = ours_rounds.per_op().wall;
    ours_best.cpu = ours_rounds.per_op().cpu;
    pq_best.secs = pq_rounds.per_op().wall;
    pq_best.cpu = pq_rounds.per_op().cpu;
    std::string rows = std::to_string(s.rows);
    row("stream " + rows + " rows x 10 cols, TLS, binary, libpq single-row", fmt_secs(ours_best.secs),
        fmt_secs(pq_best.secs),
        ours_best.secs / pq_best.secs);
    row("  client CPU time (user + system)", fmt_secs(ours_best.cpu), fmt_secs(pq_best.cpu),
        ours_best.cpu / pq_best.cpu);
    // Below a MiB both sides are flat and the quotient of two noises says nothing.
    constexpr long kFlat = 1024 * 1024;
    const std::string what = "  peak RSS growth while streaming";
    if (ours_best.rss_growth < 0 || pq_best.rss_growth < 0) {
        row(what, "n/a", "n/a", "n/a");
    } else if (ours_best.rss_growth < kFlat && pq_best.rss_growth < kFlat) {
        row(what, fmt_bytes(ours_best.rss_growth), fmt_bytes(pq_best.rss_growth), "flat");
    } else {
        row(what, fmt_bytes(ours_best.rss_growth), fmt_bytes(pq_best.rss_growth),
            static_cast<double>(std::max(ours_best.rss_growth, kFlat)) / std::max(pq_best.rss_growth, kFlat));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    try {
        kvbench::Options o(argc, argv,
                           "pg_bench [--env FILE] [--connects N] [--round-trips N] [--rows N] [--repeat N] "
                           "[--threads N] [--only connect,simple,extended,stream]");
        s.env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
        s.connects = int(o.number("--connects", s.connects));
        s.round_trips = int(o.number("--round-trips", s.round_trips));
        s.rows = long(o.number("--rows", s.rows, 0));
        s.repeat = int(o.number("--repeat", s.repeat));
        s.threads = int(o.number("--threads", s.threads));
        s.only = o.set("--only");
        o.done();
        for (const auto& w : s.only)
            if (w != "connect" && w != "simple" && w != "extended" && w != "stream")
                throw std::runtime_error("unknown workload " + w);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pg_bench: %s\n", e.what());
        return 64;
    }
    try {
        return run(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pg_bench: %s\n", e.what());
        return 1;
    }
}
