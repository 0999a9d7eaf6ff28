// Resident memory over a long run: the full-screen program on a pseudo-terminal
// (200 x 50) with many databases checked by the fake health tool at the
// monitor's 5 s minimum, its output read and thrown away, sampled every
// --sample-seconds. After --warmup-minutes the resident size should stay flat;
// the summary gives the spread after warm-up and a least-squares slope, for
// the whole resident size and for its anonymous part (the heap and stacks:
// the file-backed part is the program's and libraries' pages, which the
// system drops and reads again under memory pressure).
// Linux only (/proc/<pid>/status); the health checks need no database server.
//
//   soak_bench [--databases N] [--minutes M] [--warmup-minutes W] [--sample-seconds S]
//              [--under PROGRAM]   (kavlin run by PROGRAM, heaptrack say; its figures
//                                   are then PROGRAM's)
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
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int databases = 200;
    int minutes = 60;
    int warmup_minutes = 5;
    int sample_seconds = 30;
    std::string under;
};

// The fields of /proc/<pid>/status this benchmark follows, in KiB.
struct Memory {
    long rss = 0, anon = 0, file = 0;
    int threads = 0;
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    auto value = [](const std::string& line) { return std::atol(line.c_str() + line.find(':') + 1); };
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) m.rss = value(line);
        else if (line.starts_with("RssAnon:")) m.anon = value(line);
        else if (line.starts_with("RssFile:")) m.file = value(line);
        else if (line.starts_with("Threads:")) m.threads = int(value(line));
    }
    return m;
}

// A home of `n` databases that share one connection string (the fake tool never
// connects), checked every 5 s, three at a time.
struct Home {
    fs::path dir, tools;
    explicit Home(int n) {
        std::string tmpl = (fs::temp_directory_path() / "kv-soak-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        tools = dir / "tools";
        fs::create_directories(tools);
        fs::create_symlink(FAKE_RUVOK, tools / "ruvok");
        std::ofstream cfg(dir / "config.toml");
        cfg << "version = 1\n[settings]\ninterval_seconds = 5\nmax_concurrent_checks = 3\n";
        for (int i = 0; i < n; ++i) cfg << "\n[[databases]]\nname = \"soak" << i << "\"\nenv = \"KV_SOAK_URL\"\n";
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The tool runs recorded since the last call; their records are removed,
    // so an hour of checks does not fill the directory.
    long take_runs() const {
        long n = 0;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(tools, ec)) {
            if (!e.path().filename().string().starts_with("record-")) continue;
            fs::remove(e.path(), ec);
            ++n;
        }
        return n;
    }
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color", "HOME=" + dir.string(),
                "KAVLIN_CONFIG=" + (dir / "config.toml").string(), "RUVOK_BIN=" + (tools / "ruvok").string(),
                "KV_SOAK_URL=postgresql://soak@localhost/soak"};
    }
};

struct Sample {
    double minutes;
    long runs;
    Memory memory;
};

// Least-squares slope, in KiB per hour, of one figure over the samples given.
double slope_per_hour(const std::vector<Sample>& s, long Memory::*figure) {
    if (s.size() < 2) return 0;
    double mx = 0, my = 0;
    for (const auto& x : s) {
        mx += x.minutes;
        my += double(x.memory.*figure);
    }
    mx /= double(s.size());
    my /= double(s.size());
    double num = 0, den = 0;
    for (const auto& x : s) {
        num += (x.minutes - mx) * (double(x.memory.*figure) - my);
        den += (x.minutes - mx) * (x.minutes - mx);
    }
    return den > 0 ? num / den * 60.0 : 0;
}

void summary(const char* name, const std::vector<Sample>& s, long Memory::*figure) {
    auto [lo, hi] = std::minmax_element(s.begin(), s.end(), [&](const Sample& x, const Sample& y) {
        return x.memory.*figure < y.memory.*figure;
    });
    std::printf("  %-8s first %6ld KiB, last %6ld KiB, min %6ld, max %6ld, slope %+6.0f KiB/hour\n", name,
                s.front().memory.*figure, s.back().memory.*figure, lo->memory.*figure, hi->memory.*figure,
                slope_per_hour(s, figure));
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        if (a == "--under") {
            o.under = argv[++i];
            continue;
        }
        const int v = std::max(1, std::atoi(argv[++i]));
        if (a == "--databases") o.databases = v;
        else if (a == "--minutes") o.minutes = v;
        else if (a == "--warmup-minutes") o.warmup_minutes = v;
        else if (a == "--sample-seconds") o.sample_seconds = v;
        else throw std::runtime_error("unknown option " + a);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) try {
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    const Home home(o.databases);

    std::vector<std::string> args = {KAVLIN_BIN}, env = home.env();
    if (!o.under.empty()) args.insert(args.begin(), o.under);
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int fd = -1;
    const pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid == 0) {
        ::execve(a[0], a.data(), e.data());
        std::_Exit(127);
    }

    std::printf("resident memory, %d databases checked every 5 s (3 at a time), 200 x 50, %d min\n", o.databases,
                o.minutes);
    std::printf("  %8s %10s %10s %10s %10s %8s\n", "minute", "tool runs", "rss KiB", "anon KiB", "file KiB", "threads");
    std::fflush(stdout);

    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(o.minutes);
    auto next_sample = start + std::chrono::seconds(o.sample_seconds);
    std::vector<Sample> samples;
    long runs = 0;
    char buf[65536];
    bool alive = true;
    while (alive && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sample - Clock::now()).count();
        if (::poll(&p, 1, int(std::clamp<long long>(wait, 0, 1000))) > 0 && ::read(fd, buf, sizeof buf) <= 0) alive = false;
        if (Clock::now() < next_sample) continue;
        next_sample += std::chrono::seconds(o.sample_seconds);
        runs += home.take_runs();
        const double minutes = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
        const Memory m = memory_of(pid);
        samples.push_back({minutes, runs, m});
        std::printf("  %8.1f %10ld %10ld %10ld %10ld %8d\n", minutes, runs, m.rss, m.anon, m.file, m.threads);
        std::fflush(stdout);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    if (!alive) throw std::runtime_error("kavlin ended during the run");

    std::vector<Sample> settled;
    for (const auto& s : samples)
        if (s.minutes >= o.warmup_minutes) settled.push_back(s);
    if (settled.empty()) throw std::runtime_error("no sample after the warm-up");
    std::printf("after %d min of warm-up (%ld tool runs in all):\n", o.warmup_minutes, runs);
    summary("resident", settled, &Memory::rss);
    summary("anon", settled, &Memory::anon);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "soak_bench: %s\n", e.what());
    return 1;
}
