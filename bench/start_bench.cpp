// Start-up and idle cost of the full-screen program, side by side with psql in
// the same run:
//   - start to first frame: kavlin on a pseudo-terminal with ten configured
//     databases (monitor on, the fake health tool answering at once), from the
//     exec to the end of the first complete frame written (the first frame's
//     one write ends by hiding the cursor), against the whole run of
//     `psql -c 'select 1'` over the Unix socket of the benchmark cluster, also
//     on a pseudo-terminal, and against interactive psql from its exec to its
//     first prompt; rounds alternate between the three, after one round each
//     to warm up, and each side's best and median round are printed;
//   - idle cost: ten databases with the monitor at its 5 s minimum for
//     --idle-seconds (30): the process's CPU time, and its wake-ups per second
//     between ticks (context switches of all its threads, counted in windows
//     that start 1 s after a tick and end 0.5 s before the next one).
// Linux only (/proc) for the idle figures; the start-up figures need only a
// pseudo-terminal.
//
//   start_bench --env build/bench/pgcluster/env [--rounds N] [--idle-seconds S] [--only start,idle]
//               [--under 'PROGRAM ARGS'] [--kavlin PATH]
// --under runs kavlin's side under another program (strace -f -tt -o FILE, say),
// whose own start then counts in kavlin's figures; --kavlin measures another
// build (an older one, say) in this one's place.
#include "kavlin_home.h"
#include "median.h"
#include "options.h"
#include "pg/fixture.h"
#include "proc_stats.h"
#include "psql.h"
#include "pty_proc.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kvbench::KavlinHome;
using kvbench::kPsql;
using kvbench::median;

namespace {

const std::string kCursorHide = "\x1b[?25l";
constexpr int kDatabases = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The programs run on a pseudo-terminal of this size.
constexpr int kCols = 120, kRows = 40;

// The databases' connection string: the fake health tool never connects.
constexpr const char* kUrl = "postgresql://bench@localhost/bench";

// A program (and its arguments) that runs kavlin, a profiler say: --under.
std::vector<std::string> g_under;
// The program measured: this build's unless --kavlin names another.
std::string g_kavlin = KAVLIN_BIN;

double kavlin_to_first_frame(const KavlinHome& home) {
    home.take_runs();
    std::vector<std::string> argv = g_under;
    argv.push_back(g_kavlin);
    kvbench::PtyProc p(argv, home.env(kUrl), kCols, kRows);
    const auto frame = p.wait_raw(kCursorHide);
    p.send("q");
    p.wait_exit();
    return ms(frame - p.started());
}

double psql_select_one(const kvtest::PgCluster& pg) {
    kvbench::PtyProc p({kPsql, "-X", "-h", pg.socket_dir, "-p", std::to_string(pg.port), "-U", pg.superuser, "-d",
                        pg.database, "-c", "select 1"},
                       kvbench::psql_env(), kCols, kRows);
    return ms(p.wait_exit() - p.started());
}

// Interactive psql (the superuser's, so "=# ") from the exec to its first
// prompt: connected and ready for a statement, as kavlin's first frame is
// ready for a key.
double psql_to_prompt(const kvtest::PgCluster& pg) {
    kvbench::PtyProc p({kPsql, "-X", "-h", pg.socket_dir, "-p", std::to_string(pg.port), "-U", pg.superuser, "-d",
                        pg.database},
                       kvbench::psql_env(), kCols, kRows);
    const auto prompt = p.wait_raw("=# ");
    p.send("\\q\r");
    p.wait_exit();
    return ms(prompt - p.started());
}

void start_to_first_frame(const kvtest::PgCluster& pg, int rounds) {
    const KavlinHome home(kDatabases);
    kavlin_to_first_frame(home);
    psql_select_one(pg);
    psql_to_prompt(pg);
    std::vector<double> ours, theirs, prompt;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(kavlin_to_first_frame(home));
        theirs.push_back(psql_select_one(pg));
        prompt.push_back(psql_to_prompt(pg));
    }
    const double best_prompt = *std::min_element(prompt.begin(), prompt.end());
    const double best_ours = *std::min_element(ours.begin(), ours.end());
    const double best_theirs = *std::min_element(theirs.begin(), theirs.end());
    std::printf("start to first frame, %d databases, %d rounds\n", kDatabases, rounds);
    std::printf("  kavlin first frame     best %7.2f ms   median %7.2f ms\n", best_ours, median(ours));
    std::printf("  psql -c 'select 1'     best %7.2f ms   median %7.2f ms\n", best_theirs, median(theirs));
    std::printf("  psql to its prompt     best %7.2f ms   median %7.2f ms\n", best_prompt, median(prompt));
    std::printf("  ratio kavlin/psql -c   best %7.2f      median %7.2f\n", best_ours / best_theirs,
                median(ours) / median(theirs));
    std::printf("  ratio kavlin/prompt    best %7.2f      median %7.2f   (goal: at most 0.45)\n",
                best_ours / best_prompt, median(ours) / median(prompt));
}

// Context switches of every thread of the process now alive.
long long switches(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

struct Sample {
    long long at_ns;
    long long switches;
};

long long now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void idle_cost(int seconds) {
    if (!fs::exists("/proc/self/task")) {
        std::printf("idle cost: needs /proc, skipped\n");
        return;
    }
    const KavlinHome home(kDatabases);
    kvbench::PtyProc p({KAVLIN_BIN, "--interval", "5"}, home.env(kUrl), kCols, kRows);
    p.wait_raw(kCursorHide);
    const double cpu0 = kvbench::process_cpu_ms(p.pid());
    std::vector<Sample> samples;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        samples.push_back({now_ns(), switches(p.pid())});
        std::this_thread::sleep_for(50ms);
    }
    const double cpu1 = kvbench::process_cpu_ms(p.pid());
    p.send("q");
    p.wait_exit();

    // A tick is the first run of a burst; bursts are far apart.
    std::vector<long long> ticks;
    for (long long s : home.run_starts())
        if (ticks.empty() || s - ticks.back() > 2'000'000'000LL) ticks.push_back(s);

    long long quiet_switches = 0, quiet_ns = 0;
    for (std::size_t k = 0; k + 1 < ticks.size(); ++k) {
        const long long from = ticks[k] + 1'000'000'000LL, to = ticks[k + 1] - 500'000'000LL;
        const Sample* first = nullptr;
        const Sample* last = nullptr;
        for (const auto& s : samples) {
            if (s.at_ns < from || s.at_ns > to) continue;
            if (!first) first = &s;
            last = &s;
        }
        if (first && last && last != first) {
            quiet_switches += last->switches - first->switches;
            quiet_ns += last->at_ns - first->at_ns;
        }
    }
    std::printf("idle cost, %d databases, monitor every 5 s, %d s\n", kDatabases, seconds);
    std::printf("  ticks seen             %zu (%zu health-tool runs)\n", ticks.size(), home.run_starts().size());
    std::printf("  CPU time of kavlin     %.0f ms (%.2f %% of one core)\n", cpu1 - cpu0,
                (cpu1 - cpu0) / 10.0 / seconds);
    if (samples.size() > 1)
        std::printf("  context switches       %lld over the whole run\n", samples.back().switches - samples.front().switches);
    if (quiet_ns > 0)
        std::printf("  wake-ups between ticks %.2f per second (over %.1f s of quiet windows)\n",
                    quiet_switches * 1e9 / double(quiet_ns), quiet_ns / 1e9);
    else
        std::printf("  wake-ups between ticks: no quiet window seen\n");
}

}  // namespace

int main(int argc, char** argv) try {
    kvbench::Options o(argc, argv,
                       "start_bench [--env FILE] [--rounds N] [--idle-seconds S] [--only start,idle] "
                       "[--under 'PROGRAM ARGS'] [--kavlin PATH]");
    const std::string env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
    const int rounds = int(o.number("--rounds", 15));
    const int idle_seconds = int(o.number("--idle-seconds", 30, 11));
    const std::set<std::string> only = o.set("--only");
    g_kavlin = o.text("--kavlin", g_kavlin);
    for (std::istringstream words(o.text("--under", "")); !words.eof();)
        if (std::string w; words >> w) g_under.push_back(w);
    o.done();
    auto wants = [&](const std::string& w) { return only.empty() || only.contains(w); };
    std::signal(SIGPIPE, SIG_IGN);
    if (wants("start")) start_to_first_frame(kvtest::PgFixture::load(env).cluster("main"), rounds);
    if (wants("idle")) idle_cost(idle_seconds);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "start_bench: %s\n", e.what());
    return 1;
}
