// Start-up and idle cost of the full-screen program, side by side with psql in
// the same run:
//   - start to first frame: kavlin on a pseudo-terminal with ten configured
//     databases (monitor on, the fake health tool answering at once), from the
//     exec to the end of the first complete frame written (the first frame's
//     one write ends by hiding the cursor), against the whole run of
//     `psql -c 'select 1'` over the Unix socket of the benchmark cluster, also
//     on a pseudo-terminal; rounds alternate between the two, after one round
//     each to warm up, and each side's best and median round are printed;
//   - idle cost: ten databases with the monitor at its 5 s minimum for
//     --idle-seconds (30): the process's CPU time, and its wake-ups per second
//     between ticks (context switches of all its threads, counted in windows
//     that start 1 s after a tick and end 0.5 s before the next one).
// Linux only (/proc) for the idle figures; the start-up figures need only a
// pseudo-terminal.
//
//   start_bench --env build/bench/pgcluster/env [--rounds N] [--idle-seconds S] [--only start,idle]
#include "pg/fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kPsql = "/usr/lib/postgresql/15/bin/psql";
const std::string kCursorHide = "\x1b[?25l";
constexpr int kDatabases = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A program on a pseudo-terminal of its own.
class PtyProc {
public:
    PtyProc(std::vector<std::string> argv, std::vector<std::string> env) {
        winsize ws{};
        ws.ws_col = 120;
        ws.ws_row = 40;
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        for (auto& s : env) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        started_ = Clock::now();
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::execve(a[0], a.data(), e.data());
            std::_Exit(127);
        }
    }
    ~PtyProc() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    PtyProc(const PtyProc&) = delete;
    PtyProc& operator=(const PtyProc&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Reads until `what` has arrived; the moment it did.
    Clock::time_point wait_for(std::string_view what, std::chrono::seconds bound = 30s) {
        const auto end = Clock::now() + bound;
        while (out_.find(what) == std::string::npos) {
            if (Clock::now() > end) throw std::runtime_error("no \"" + std::string(what) + "\" in the output");
            if (pump(1000) < 0) throw std::runtime_error("the program ended early:\n" + out_);
        }
        return Clock::now();
    }
    void send(std::string_view bytes) const {
        if (::write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) throw std::runtime_error("write failed");
    }
    // Reads to the end and reaps the program; the moment it had ended.
    Clock::time_point wait_exit() {
        while (pump(10000) >= 0) {}
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return Clock::now();
    }

private:
    long pump(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return 0;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return -1;
        out_.append(buf, size_t(n));
        return n;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    Clock::time_point started_;
    std::string out_;
};

// A home for kavlin: ten databases, the fake health tool in a directory of its own.
struct Home {
    fs::path dir, config, tools;
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "kv-start-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        config = dir / "config.toml";
        tools = dir / "tools";
        fs::create_directories(tools);
        fs::create_symlink(FAKE_RUVOK, tools / "ruvok");
        std::ofstream c(config);
        c << "version = 1\n";
        for (int i = 0; i < kDatabases; ++i)
            c << "[[databases]]\nname = \"db" << i << "\"\nenv = \"KV_BENCH_URL\"\n";
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void clear_records() const {
        for (auto& e : fs::directory_iterator(tools))
            if (e.path().filename().string().starts_with("record-")) fs::remove(e.path());
    }
    // The monotonic start of every run the fake recorded, in nanoseconds.
    std::vector<long long> run_starts() const {
        std::vector<long long> out;
        for (auto& e : fs::directory_iterator(tools)) {
            if (!e.path().filename().string().starts_with("record-")) continue;
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("start_ns=")) out.push_back(std::stoll(line.substr(9)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color", "HOME=" + dir.string(),
                "KAVLIN_CONFIG=" + config.string(), "RUVOK_BIN=" + (tools / "ruvok").string(),
                "KV_BENCH_URL=postgresql://bench@localhost/bench"};
    }
};

double kavlin_to_first_frame(const Home& home) {
    home.clear_records();
    PtyProc p({KAVLIN_BIN}, home.env());
    const auto frame = p.wait_for(kCursorHide);
    p.send("q");
    p.wait_exit();
    return ms(frame - p.started());
}

double psql_select_one(const kvtest::PgCluster& pg) {
    PtyProc p({kPsql, "-X", "-h", pg.socket_dir, "-p", std::to_string(pg.port), "-U", pg.superuser, "-d",
               pg.database, "-c", "select 1"},
              {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color", "HOME=/nonexistent", "PAGER=cat"});
    return ms(p.wait_exit() - p.started());
}

void start_to_first_frame(const kvtest::PgCluster& pg, int rounds) {
    Home home;
    kavlin_to_first_frame(home);
    psql_select_one(pg);
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(kavlin_to_first_frame(home));
        theirs.push_back(psql_select_one(pg));
    }
    const double best_ours = *std::min_element(ours.begin(), ours.end());
    const double best_theirs = *std::min_element(theirs.begin(), theirs.end());
    std::printf("start to first frame, %d databases, %d rounds\n", kDatabases, rounds);
    std::printf("  kavlin first frame     best %7.2f ms   median %7.2f ms\n", best_ours, median(ours));
    std::printf("  psql -c 'select 1'     best %7.2f ms   median %7.2f ms\n", best_theirs, median(theirs));
    std::printf("  ratio kavlin/psql      best %7.2f      median %7.2f   (goal: at most 0.5)\n",
                best_ours / best_theirs, median(ours) / median(theirs));
}

// CPU time of the process itself (not its children), in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields from the state on: utime and stime are the 12th and 13th of them.
    if (f.size() < 13) return -1;
    return std::stoll(f[11]) + std::stoll(f[12]);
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
    Home home;
    home.clear_records();
    PtyProc p({KAVLIN_BIN, "--interval", "5"}, home.env());
    p.wait_for(kCursorHide);
    const long long cpu0 = cpu_ticks(p.pid());
    std::vector<Sample> samples;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        samples.push_back({now_ns(), switches(p.pid())});
        std::this_thread::sleep_for(50ms);
    }
    const long long cpu1 = cpu_ticks(p.pid());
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
    const double hz = double(::sysconf(_SC_CLK_TCK));
    std::printf("idle cost, %d databases, monitor every 5 s, %d s\n", kDatabases, seconds);
    std::printf("  ticks seen             %zu (%zu health-tool runs)\n", ticks.size(), home.run_starts().size());
    std::printf("  CPU time of kavlin     %.0f ms (%.2f %% of one core)\n", (cpu1 - cpu0) * 1000.0 / hz,
                (cpu1 - cpu0) * 100.0 / hz / seconds);
    if (samples.size() > 1)
        std::printf("  context switches       %lld over the whole run\n", samples.back().switches - samples.front().switches);
    if (quiet_ns > 0)
        std::printf("  wake-ups between ticks %.2f per second (over %.1f s of quiet windows)\n",
                    quiet_switches * 1e9 / double(quiet_ns), quiet_ns / 1e9);
    else
        std::printf("  wake-ups between ticks: no quiet window seen\n");
}

struct Settings {
    std::string env;
    int rounds = 15;
    int idle_seconds = 30;
    std::set<std::string> only;
    bool wants(const std::string& w) const { return only.empty() || only.contains(w); }
};

}  // namespace

int main(int argc, char** argv) try {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--env") s.env = next();
        else if (a == "--rounds") s.rounds = std::max(1, std::stoi(next()));
        else if (a == "--idle-seconds") s.idle_seconds = std::max(11, std::stoi(next()));
        else if (a == "--only") {
            std::stringstream ss(next());
            for (std::string w; std::getline(ss, w, ',');) s.only.insert(w);
        } else {
            std::fprintf(stderr, "usage: start_bench [--env FILE] [--rounds N] [--idle-seconds S] [--only start,idle]\n");
            return 64;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (s.wants("start")) {
        auto fx = kvtest::PgFixture::load(s.env.empty() ? std::string(KAVLIN_BINARY_DIR) + "/pgcluster/env" : s.env);
        start_to_first_frame(fx.cluster("main"), s.rounds);
    }
    if (s.wants("idle")) idle_cost(s.idle_seconds);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "start_bench: %s\n", e.what());
    return 1;
}
