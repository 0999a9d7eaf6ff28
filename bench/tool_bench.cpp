// The program's own cost of a health check: status checks started as the main
// loop starts them (Runtime::start of a RunHealthTool effect, on the program's
// pool and permits) against the fake health tool, a tick's worth at a time, and
// this process's CPU per check with the children's CPU counted apart. Context
// switches per check show how many threads a check wakes. Then the same for the
// whole program: kavlin on a pseudo-terminal, checking the databases every 5 s,
// its CPU over three ticks per check (drawing and the update step included).
//
//   tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program]
#include "app/events.h"
#include "main/runtime.h"
#include "support/app_builder.h"
#include "support/temp_dir.h"
#include "util/channel.h"

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
    double user_ms = 0, sys_ms = 0;
    long voluntary = 0, involuntary = 0;
};

double ms(const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

Usage usage(int who) {
    rusage r{};
    ::getrusage(who, &r);
    return {ms(r.ru_utime), ms(r.ru_stime), r.ru_nvcsw, r.ru_nivcsw};
}

Usage operator-(const Usage& a, const Usage& b) {
    return {a.user_ms - b.user_ms, a.sys_ms - b.sys_ms, a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

int arg(int argc, char** argv, std::string_view name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

// Starts one status check per database and waits for every result.
void tick(kv::Runtime& runtime, const kv::App& app, kv::Receiver<kv::AppEvent>& events) {
    for (std::size_t i = 0; i < app.databases.size(); ++i)
        runtime.start(kv::Effect(kv::Effect::RunHealthTool{kv::HealthJob::StatusCheck, i}), app);
    for (std::size_t done = 0; done < app.databases.size();) {
        auto e = events.recv();
        if (!e) throw std::runtime_error("the event channel closed");
        const auto* health = std::get_if<kv::AppEvent::HealthDone>(&e->value);
        if (!health) continue;
        if (!health->result) throw std::runtime_error("a check failed: " + kv::fmt_task_error(health->result.error()));
        ++done;
    }
}

std::size_t tool_runs(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("record-");
    return n;
}

// A process's own CPU (its children's not included), from /proc; -1 elsewhere.
double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') { fields.push_back(field); field.clear(); }
        else field += c;
    }
    // Fields 14 and 15 of the file (utime, stime); the list starts at field 3.
    if (fields.size() < 13) return -1;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

// The real program with `databases` databases on a pseudo-terminal, its output
// drained; its CPU between the end of its first tick and the end of its fourth.
void whole_program(int databases, int permits) {
    kvtest::TempDir dir("kavlin-tool-bench");
    fs::create_symlink(FAKE_RUVOK, dir / "ruvok");
    {
        std::ofstream cfg(dir / "config.toml");
        cfg << "version = 1\n[settings]\ninterval_seconds = 5\nmax_concurrent_checks = " << permits << "\n";
        for (int i = 0; i < databases; ++i)
            cfg << "\n[[databases]]\nname = \"db" << i << "\"\nenv = \"BENCH_URL\"\n";
    }
    std::vector<std::string> env = {"TERM=xterm-256color", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                    "HOME=" + dir.path().string(),
                                    "KAVLIN_CONFIG=" + (dir / "config.toml").string(),
                                    "RUVOK_BIN=" + (dir / "ruvok").string(),
                                    "BENCH_URL=postgresql://app:pw@db.example/shop"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int fd = -1;
    pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(KAVLIN_BIN), nullptr};
        ::execve(KAVLIN_BIN, argv, cenv.data());
        std::_Exit(127);
    }
    auto pump_until = [&](std::size_t runs, std::chrono::milliseconds settle) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        auto settled = Clock::time_point::max();
        char buf[65536];
        for (;;) {
            if (settled == Clock::time_point::max() && tool_runs(dir.path()) >= runs) settled = Clock::now() + settle;
            if (Clock::now() >= settled) return;
            if (Clock::now() > deadline) throw std::runtime_error("the program's checks did not run");
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) throw std::runtime_error("the program ended");
        }
    };
    // A second after a tick's last run its results have been drawn, and the
    // next tick is four seconds away.
    pump_until(std::size_t(databases), std::chrono::seconds(1));
    const double before = process_cpu_ms(pid);
    pump_until(std::size_t(databases) * 4, std::chrono::seconds(1));
    const double after = process_cpu_ms(pid);
    const char quit = 'q';
    (void)!::write(fd, &quit, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    std::printf("the whole program, %d databases checked every 5 s, %d permits, 200 x 50\n", databases, permits);
    if (before < 0 || after < 0) std::printf("  (no /proc here: not measured)\n");
    else std::printf("  its CPU per check     %8.3f ms over three ticks\n", (after - before) / (3.0 * databases));
}

}  // namespace

int main(int argc, char** argv) try {
    std::signal(SIGPIPE, SIG_IGN);
    const int checks = arg(argc, argv, "--checks", 2000);
    const int databases = arg(argc, argv, "--databases", 100);
    const int permits = arg(argc, argv, "--permits", 3);
    const int workers = arg(argc, argv, "--workers", int(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)));

    // The fake reads its orders from, and records its runs into, the directory
    // its link lives in; without orders it prints the inspect fixture.
    kvtest::TempDir dir("kavlin-tool-bench");
    fs::create_symlink(FAKE_RUVOK, dir / "ruvok");

    kv::App app = kvtest::AppBuilder().databases(std::size_t(databases)).build();
    app.ruvok_bin = (dir / "ruvok").string();
    for (auto& db : app.databases)
        db.source = kv::ConnectionSource::Url{"postgresql://app:pw@" + db.profile.name + ".example/shop"};

    auto [sender, receiver] = kv::channel<kv::AppEvent>();
    kv::Runtime runtime(sender, std::size_t(permits), std::size_t(workers));
    tick(runtime, app, receiver);  // warm-up: threads, first spawns, page faults

    const int ticks = std::max(1, checks / databases);
    const Usage self0 = usage(RUSAGE_SELF), children0 = usage(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    for (int t = 0; t < ticks; ++t) {
        tick(runtime, app, receiver);
        // The fake's records would otherwise pile up in the directory.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("record-")) fs::remove(e.path());
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const Usage self = usage(RUSAGE_SELF) - self0, children = usage(RUSAGE_CHILDREN) - children0;
    runtime.shutdown();

    const double n = double(ticks) * databases;
    std::printf("health checks through the task path: %.0f checks, %d databases, %d permits, %d workers\n", n,
                databases, permits, workers);
    std::printf("  our CPU per check     %8.3f ms (user %.3f, sys %.3f)\n", (self.user_ms + self.sys_ms) / n,
                self.user_ms / n, self.sys_ms / n);
    std::printf("  children's CPU        %8.3f ms per check\n", (children.user_ms + children.sys_ms) / n);
    std::printf("  context switches      %8.2f voluntary, %.2f involuntary per check\n", double(self.voluntary) / n,
                double(self.involuntary) / n);
    std::printf("  wall                  %8.3f ms per check\n", wall / n);
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--no-program") return 0;
    whole_program(databases, permits);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tool_bench: %s\n", e.what());
    return 1;
}
