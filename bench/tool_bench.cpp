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
#include "kavlin_home.h"
#include "main/runtime.h"
#include "options.h"
#include "proc_stats.h"
#include "pty_proc.h"
#include "support/app_builder.h"
#include "util/channel.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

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

// The real program with `databases` databases on a pseudo-terminal, its output
// drained; its CPU between the end of its first tick and the end of its fourth.
void whole_program(int databases, int permits) {
    const kvbench::KavlinHome home(
        databases, "interval_seconds = 5\nmax_concurrent_checks = " + std::to_string(permits) + "\n");
    kvbench::PtyProc program({KAVLIN_BIN}, home.env("postgresql://app:pw@db.example/shop"), 200, 50,
                             kvbench::PtyProc::Output::Drop);
    auto pump_until = [&](std::size_t runs, std::chrono::milliseconds settle) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        auto settled = Clock::time_point::max();
        for (;;) {
            if (settled == Clock::time_point::max() && home.tool_runs() >= runs) settled = Clock::now() + settle;
            if (Clock::now() >= settled) return;
            if (Clock::now() > deadline) throw std::runtime_error("the program's checks did not run");
            if (program.pump(20) < 0) throw std::runtime_error("the program ended");
        }
    };
    // A second after a tick's last run its results have been drawn, and the
    // next tick is four seconds away.
    pump_until(std::size_t(databases), std::chrono::seconds(1));
    const double before = kvbench::process_cpu_ms(program.pid());
    pump_until(std::size_t(databases) * 4, std::chrono::seconds(1));
    const double after = kvbench::process_cpu_ms(program.pid());
    program.send("q");
    program.wait_exit();
    std::printf("the whole program, %d databases checked every 5 s, %d permits, 200 x 50\n", databases, permits);
    if (before < 0 || after < 0) std::printf("  (no /proc here: not measured)\n");
    else std::printf("  its CPU per check     %8.3f ms over three ticks\n", (after - before) / (3.0 * databases));
}

}  // namespace

int main(int argc, char** argv) try {
    std::signal(SIGPIPE, SIG_IGN);
    kvbench::Options o(argc, argv,
                       "tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program]");
    const int checks = int(o.number("--checks", 2000));
    const int databases = int(o.number("--databases", 100));
    const int permits = int(o.number("--permits", 3));
    const int workers = int(o.number("--workers", std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)));
    const bool program = !o.flag("--no-program");
    o.done();

    // The fake reads its orders from, and records its runs into, the folder
    // its link lives in; without orders it prints the inspect fixture.
    const kvbench::KavlinHome home(0);

    kv::App app = kvtest::AppBuilder().databases(std::size_t(databases)).build();
    app.ruvok_bin = (home.tools() / "ruvok").string();
    for (auto& db : app.databases)
        db.source = kv::ConnectionSource::Url{"postgresql://app:pw@" + db.profile.name + ".example/shop"};

    auto [sender, receiver] = kv::channel<kv::AppEvent>();
    kv::Runtime runtime(sender, std::size_t(permits), std::size_t(workers));
    tick(runtime, app, receiver);  // warm-up: threads, first spawns, page faults

    const int ticks = std::max(1, checks / databases);
    const kvbench::Usage self0 = kvbench::usage(RUSAGE_SELF), children0 = kvbench::usage(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    for (int t = 0; t < ticks; ++t) {
        tick(runtime, app, receiver);
        home.take_runs();  // the fake's records would otherwise pile up
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const kvbench::Usage self = kvbench::usage(RUSAGE_SELF) - self0,
                         children = kvbench::usage(RUSAGE_CHILDREN) - children0;
    runtime.shutdown();

    const double n = double(ticks) * databases;
    std::printf("health checks through the task path: %.0f checks, %d databases, %d permits, %d workers\n", n,
                databases, permits, workers);
    std::printf("  our CPU per check     %8.3f ms (user %.3f, sys %.3f)\n", self.cpu_s() * 1e3 / n,
                self.user_s * 1e3 / n, self.system_s * 1e3 / n);
    std::printf("  children's CPU        %8.3f ms per check\n", children.cpu_s() * 1e3 / n);
    std::printf("  context switches      %8.2f voluntary, %.2f involuntary per check\n", double(self.voluntary) / n,
                double(self.involuntary) / n);
    std::printf("  wall                  %8.3f ms per check\n", wall / n);
    if (program) whole_program(databases, permits);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tool_bench: %s\n", e.what());
    return 1;
}
