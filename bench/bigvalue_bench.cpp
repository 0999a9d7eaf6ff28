// One large value: `select repeat('x', N)` run as the program runs a request
// (run_query on the database thread, on a fresh connection), against the real
// psql binary printing the same result to /dev/null. Each measurement is a
// process of its own, so its peak resident memory and CPU time are its own;
// rounds alternate between the two sides and the figures are medians.
//
//   bigvalue_bench --env build/bench/pgcluster/env [--sizes 40,80,300] [--rounds N]
//                  [--tls 0|1] [--psql /usr/lib/postgresql/15/bin/psql]
//
// Sizes are in MB (10^6 bytes). --tls 1 runs both sides over TLS verified
// against the test CA (ours through SSL_CERT_FILE, psql through sslrootcert).
// Internally the program runs itself with --one N --url URL for our side.
#include "db/session.h"
#include "db_runtime.h"
#include "median.h"
#include "options.h"
#include "pg/fixture.h"
#include "proc_stats.h"
#include "psql.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string env;
    std::vector<long> sizes_mb{40, 80, 300};
    int rounds = 3;
    std::string psql = kvbench::kPsql;
    bool tls = false;
    long one = -1;  // the child's own run
    std::string url;
};

Settings parse(int argc, char** argv) {
    kvbench::Options o(argc, argv,
                       "bigvalue_bench [--env FILE] [--sizes 40,80,300] [--rounds N] [--tls 0|1] [--psql PATH]");
    Settings s;
    s.env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
    s.rounds = int(o.number("--rounds", s.rounds));
    s.psql = o.text("--psql", s.psql);
    s.one = long(o.number("--one", s.one, -1));
    s.url = o.text("--url");
    s.tls = o.text("--tls") == "1";
    if (const auto sizes = o.list("--sizes"); !sizes.empty()) {
        s.sizes_mb.clear();
        for (const auto& mb : sizes) s.sizes_mb.push_back(std::atol(mb.c_str()));
    }
    o.done();
    return s;
}

std::string statement(long bytes) { return "select repeat('x', " + std::to_string(bytes) + ")"; }

// Our side, in the child: one request as the program makes it.
int run_one(const std::string& url, long bytes) {
    auto cache = std::make_shared<kv::db::SessionCache>();
    kv::db::SqlDone done;
    {
        kvbench::DbRuntime rt(1);
        done = rt.run(kv::db::run_query(cache, 0, kv::ConnectionSource::Url{url}, std::nullopt,
                                        kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), statement(bytes)));
        cache.reset();
    }
    if (!done.result) {
        std::fprintf(stderr, "run_query failed: %s\n", kv::fmt_task_error(done.result.error()).c_str());
        return 1;
    }
    const auto& t = *done.result;
    if (t.row_count() != 1 || t.cell(0, 0) != std::string(199, 'x') + "\u2026") {
        std::fprintf(stderr, "unexpected result\n");
        return 1;
    }
    return 0;
}

struct Measure {
    double wall_s = 0, cpu_s = 0, peak_mb = 0;
};

// Runs argv as a child with stdout on /dev/null and measures it; `extra_env`
// is added to this process's environment for the child.
Measure measure(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> envp;
    for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto t0 = Clock::now();
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) throw std::runtime_error("wait4 failed");
    Measure m;
    m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    m.cpu_s = kvbench::seconds(u.ru_utime) + kvbench::seconds(u.ru_stime);
    m.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux and FreeBSD
    return m;
}

}  // namespace

int main(int argc, char** argv) try {
    using kvbench::median;
    Settings s = parse(argc, argv);
    if (s.one >= 0) return run_one(s.url, s.one);
    auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    const std::string url = pg.url(fx.trust, s.tls ? "sslmode=require" : "sslmode=disable");
    const std::string psql_url =
        s.tls ? pg.url(fx.trust, "sslmode=verify-full&sslrootcert=" + fx.ca_file) : url;
    std::vector<std::string> our_env;
    if (s.tls) our_env.push_back("SSL_CERT_FILE=" + fx.ca_file);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string me = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);

    double load[1] = {0};
    if (getloadavg(load, 1) < 1) load[0] = -1;
    std::printf("one value of N MB, fresh connection each, %s; %d rounds alternating, medians; load %.2f\n",
                s.tls ? "TLS" : "plain", s.rounds, load[0]);
    std::printf("  %6s  %-7s %9s %9s %10s\n", "N MB", "side", "wall s", "CPU s", "peak MB");
    for (long mb : s.sizes_mb) {
        const long bytes = mb * 1000 * 1000;
        std::vector<double> ow, oc, op, pw, pc, pp;
        for (int r = 0; r < s.rounds; ++r) {
            auto o = measure({me, "--one", std::to_string(bytes), "--url", url}, our_env);
            auto p = measure({s.psql, "-X", "-A", "-t", "-q", "-c", statement(bytes), psql_url});
            ow.push_back(o.wall_s), oc.push_back(o.cpu_s), op.push_back(o.peak_mb);
            pw.push_back(p.wall_s), pc.push_back(p.cpu_s), pp.push_back(p.peak_mb);
        }
        std::printf("  %6ld  %-7s %9.2f %9.2f %10.1f\n", mb, "kavlin", median(ow), median(oc), median(op));
        std::printf("  %6ld  %-7s %9.2f %9.2f %10.1f\n", mb, "psql", median(pw), median(pc), median(pp));
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bigvalue_bench: %s\n", e.what());
    return 1;
}
