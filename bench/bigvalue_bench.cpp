// One large value, error or notice of the server, run as the program runs a
// request (run_query on the database thread, on a fresh connection), against
// the real psql binary printing the same answer to /dev/null. Each
// measurement is a process of its own, so its peak resident memory and CPU
// time are its own; rounds alternate between the two sides and the figures
// are medians. Every kind is also run at size 0, and "growth" is the peak at
// N over the peak at 0: what the large answer itself cost.
//
//   bigvalue_bench --env build/bench/pgcluster/env [--kinds value,error,raise,notice]
//                  [--sizes 40,80,300] [--rounds N] [--tls 0|1]
//                  [--psql /usr/lib/postgresql/15/bin/psql]
//
// Kinds: value, a row of one value (select repeat('x', N)); error, the
// server's error quoting a value (select repeat('x', N)::int); raise, an
// error of N bytes raised by PL/pgSQL; notice, a notice of N bytes. Sizes are
// in MB (10^6 bytes). --tls 1 runs both sides over TLS verified against the
// test CA (ours through SSL_CERT_FILE, psql through sslrootcert).
// Internally the program runs itself with --one N --kind K --url URL for our side.
#include "child_run.h"
#include "db/session.h"
#include "db_runtime.h"
#include "median.h"
#include "options.h"
#include "pg/fixture.h"
#include "psql.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Settings {
    std::string env;
    std::vector<std::string> kinds{"value"};
    std::vector<long> sizes_mb{40, 80, 300};
    int rounds = 3;
    std::string psql = kvbench::kPsql;
    bool tls = false;
    long one = -1;  // the child's own run
    std::string kind = "value";
    std::string url;
};

Settings parse(int argc, char** argv) {
    kvbench::Options o(argc, argv,
                       "bigvalue_bench [--env FILE] [--kinds value,error,raise,notice] [--sizes 40,80,300] "
                       "[--rounds N] [--tls 0|1] [--psql PATH]");
    Settings s;
    s.env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
    s.rounds = int(o.number("--rounds", s.rounds));
    s.psql = o.text("--psql", s.psql);
    s.one = long(o.number("--one", s.one, -1));
    s.kind = o.text("--kind", s.kind);
    s.url = o.text("--url");
    s.tls = o.text("--tls") == "1";
    if (const auto kinds = o.list("--kinds"); !kinds.empty()) s.kinds = kinds;
    if (const auto sizes = o.list("--sizes"); !sizes.empty()) {
        s.sizes_mb.clear();
        for (const auto& mb : sizes) s.sizes_mb.push_back(std::atol(mb.c_str()));
    }
    o.done();
    for (const auto& k : s.kinds)
        if (k != "value" && k != "error" && k != "raise" && k != "notice") throw std::runtime_error("unknown kind " + k);
    return s;
}

std::string statement(const std::string& kind, long bytes) {
    const std::string n = std::to_string(bytes);
    if (kind == "error") return "select repeat('x', " + n + ")::int";
    if (kind == "raise") return "do $$ begin raise exception '%', repeat('e', " + n + "); end $$";
    if (kind == "notice") return "do $$ begin raise notice '%', repeat('n', " + n + "); end $$";
    return "select repeat('x', " + n + ")";
}

// Whether our side's answer is what the program shows for it: a large text
// arrives cut, its start intact and "…" last.
bool shown_as_expected(const std::string& kind, long bytes, const kv::db::SqlDone& done) {
    const std::string cut = "\u2026";
    auto cut_text = [&](const std::string& text, const std::string& start) {
        return text.size() < std::size_t(bytes) && text.starts_with(start) && text.ends_with(cut);
    };
    if (kind == "value") {
        if (!done.result || done.result->row_count() != 1) return false;
        const std::string cell(done.result->cell(0, 0));
        return bytes > 200 ? cell == std::string(199, 'x') + cut : cell == std::string(std::size_t(bytes), 'x');
    }
    if (kind == "notice") return done.result && done.result->status == "0 rows";
    if (done.result || done.result.error().kind != kv::TaskErrorKind::Postgres) return false;
    const std::string detail = kv::task_error_detail(done.result.error());
    if (kind == "error") {
        const std::string start = "invalid input syntax for type integer: \"";
        return bytes == 0 ? detail == start + "\"" : cut_text(detail, start + "xxxxxxxx");
    }
    return bytes == 0 ? detail.empty() : cut_text(detail, "eeeeeeee");
}

// Our side, in the child: one request as the program makes it.
int run_one(const std::string& url, const std::string& kind, long bytes) {
    auto cache = std::make_shared<kv::db::SessionCache>();
    kv::db::SqlDone done;
    {
        kvbench::DbRuntime rt(1);
        done = rt.run(kv::db::run_query(cache, 0, kv::ConnectionSource::Url{url}, std::nullopt,
                                        kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(),
                                        statement(kind, bytes)));
        cache.reset();
    }
    if (!shown_as_expected(kind, bytes, done)) {
        std::fprintf(stderr, "unexpected answer to %s of %ld bytes: %s\n", kind.c_str(), bytes,
                     done.result ? "a result" : kv::fmt_task_error(done.result.error()).substr(0, 200).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    using kvbench::median;
    Settings s = parse(argc, argv);
    if (s.one >= 0) return run_one(s.url, s.kind, s.one);
    auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    // A role of the run's own, whose errors the server does not copy into its
    // log: each would put its N MB there, for both sides alike.
    const auto user = pg.create_user(kvtest::Auth::Trust, "bigvalue");
    pg.sql("ALTER ROLE " + user.name + " SET log_min_messages = panic");
    const std::string url = pg.url(user, s.tls ? "sslmode=require" : "sslmode=disable");
    const std::string psql_url = s.tls ? pg.url(user, "sslmode=verify-full&sslrootcert=" + fx.ca_file) : url;
    kvbench::ChildOptions ours;
    if (s.tls) ours.extra_env.push_back("SSL_CERT_FILE=" + fx.ca_file);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string me = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);

    double load[1] = {0};
    if (getloadavg(load, 1) < 1) load[0] = -1;
    std::printf("one answer of N MB, fresh connection each, %s; %d rounds alternating, medians; load %.2f\n",
                s.tls ? "TLS" : "plain", s.rounds, load[0]);
    std::printf("  %-7s %6s  %-7s %9s %9s %10s %11s\n", "kind", "N MB", "side", "wall s", "CPU s", "peak MiB",
                "growth MiB");
    for (const auto& kind : s.kinds) {
        // psql ends with status 1 after an error, and writes it to standard error.
        kvbench::ChildOptions theirs;
        theirs.quiet_stderr = true;
        if (kind == "error" || kind == "raise") theirs.exit_codes = {1};
        double our_base = 0, psql_base = 0;
        std::vector<long> sizes{0};
        sizes.insert(sizes.end(), s.sizes_mb.begin(), s.sizes_mb.end());
        for (long mb : sizes) {
            const long bytes = mb * 1000 * 1000;
            std::vector<double> ow, oc, op, pw, pc, pp;
            for (int r = 0; r < s.rounds; ++r) {
                auto o = kvbench::run_child({me, "--one", std::to_string(bytes), "--kind", kind, "--url", url}, ours);
                auto p = kvbench::run_child(
                    {s.psql, "-X", "-A", "-t", "-q", "-c", statement(kind, bytes), psql_url}, theirs);
                ow.push_back(o.wall_s), oc.push_back(o.cpu_s), op.push_back(o.peak_mib);
                pw.push_back(p.wall_s), pc.push_back(p.cpu_s), pp.push_back(p.peak_mib);
            }
            if (mb == 0) our_base = median(op), psql_base = median(pp);
            std::printf("  %-7s %6ld  %-7s %9.2f %9.2f %10.1f %11.1f\n", kind.c_str(), mb, "kavlin", median(ow),
                        median(oc), median(op), median(op) - our_base);
            std::printf("  %-7s %6ld  %-7s %9.2f %9.2f %10.1f %11.1f\n", kind.c_str(), mb, "psql", median(pw),
                        median(pc), median(pp), median(pp) - psql_base);
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bigvalue_bench: %s\n", e.what());
    return 1;
}
