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
#include "kavlin_home.h"
#include "options.h"
#include "proc_stats.h"
#include "pty_proc.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using kvbench::Memory;

namespace {

struct Settings {
    int databases = 200;
    int minutes = 60;
    int warmup_minutes = 5;
    int sample_seconds = 30;
    std::string under;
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

Settings parse(int argc, char** argv) {
    kvbench::Options o(argc, argv,
                       "soak_bench [--databases N] [--minutes M] [--warmup-minutes W] [--sample-seconds S] "
                       "[--under PROGRAM]");
    Settings s;
    s.databases = int(o.number("--databases", s.databases));
    s.minutes = int(o.number("--minutes", s.minutes));
    s.warmup_minutes = int(o.number("--warmup-minutes", s.warmup_minutes));
    s.sample_seconds = int(o.number("--sample-seconds", s.sample_seconds));
    s.under = o.text("--under");
    o.done();
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    std::signal(SIGPIPE, SIG_IGN);
    const Settings o = parse(argc, argv);
    // Checked every 5 s, three at a time; the fake tool never connects.
    const kvbench::KavlinHome home(o.databases, "interval_seconds = 5\nmax_concurrent_checks = 3\n");
    std::vector<std::string> args = {KAVLIN_BIN};
    if (!o.under.empty()) args.insert(args.begin(), o.under);
    kvbench::PtyProc program(args, home.env("postgresql://soak@localhost/soak"), 200, 50,
                             kvbench::PtyProc::Output::Drop);

    std::printf("resident memory, %d databases checked every 5 s (3 at a time), 200 x 50, %d min\n", o.databases,
                o.minutes);
    std::printf("  %8s %10s %10s %10s %10s %8s\n", "minute", "tool runs", "rss KiB", "anon KiB", "file KiB", "threads");
    std::fflush(stdout);

    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(o.minutes);
    auto next_sample = start + std::chrono::seconds(o.sample_seconds);
    std::vector<Sample> samples;
    long runs = 0;
    bool alive = true;
    while (alive && Clock::now() < end) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sample - Clock::now()).count();
        if (program.pump(int(std::clamp<long long>(wait, 0, 1000))) < 0) alive = false;
        if (Clock::now() < next_sample) continue;
        next_sample += std::chrono::seconds(o.sample_seconds);
        runs += long(home.take_runs());
        const double minutes = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
        const Memory m = kvbench::memory_of(program.pid());
        samples.push_back({minutes, runs, m});
        std::printf("  %8.1f %10ld %10ld %10ld %10ld %8d\n", minutes, runs, m.rss, m.anon, m.file, m.threads);
        std::fflush(stdout);
    }
    program.wait_exit(SIGTERM);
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
