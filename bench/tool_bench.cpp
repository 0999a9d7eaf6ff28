// The program's own cost of a health check: status checks started as the main
// loop starts them (Runtime::start of a RunHealthTool effect, on the program's
// pool and permits) against the fake health tool, a tick's worth at a time, and
// this process's CPU per check with the children's CPU counted apart. Context
// switches per check show how many threads a check wakes. Then the same for the
// whole program: kavlin on a pseudo-terminal, checking the databases every 5 s,
// its CPU over three ticks per check (drawing and the update step included).
// The yardstick, in the same run with its rounds between the checks' rounds:
// the floor, a bare posix_spawn, read both pipes to their end and waitpid of
// the same fake tool with the same environment, as many at a time as permits.
//
// With --memory, instead: one check whose tool writes 10, 100 and 256 MiB (an
// inspect report with one huge text, one with many texts of 1 MiB, an ask
// answer), each in a fresh process of its own, and the resident memory that
// costs at its peak and once the report is stored, against the output's size
// and what the stored report holds.
//
// With --findings N, the tool prints an inspect report of N findings whose
// every text quotes the connection string's password (as written, decoded,
// after "password:", in a URL, in JSON's and SQL's escapes): the cost of
// redaction per check.
//
//   tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program] [--findings N]
//   tool_bench --memory [--sizes 10,100,256] [--kinds one,many,ask]
#include "app/events.h"
#include "health/records.h"
#include "util/json.h"
#include "kavlin_home.h"
#include "main/runtime.h"
#include "options.h"
#include "proc_stats.h"
#include "pty_proc.h"
#include "support/app_builder.h"
#include "util/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

// The floor: one run of `program` as plainly as a program can run one, both
// pipes read to their end with poll, then waitpid.
void bare_run(const std::string& program, char* const* envp) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("inspect"), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    static thread_local char buf[64 * 1024];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !f.revents) continue;
            if (::read(f.fd, buf, sizeof buf) <= 0) {
                ::close(f.fd);
                f.fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// `runs` bare runs on `threads` threads at a time.
void floor_round(const std::string& program, char* const* envp, int runs, int threads) {
    std::atomic<int> left{runs};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            while (left.fetch_sub(1) > 0) bare_run(program, envp);
        });
    for (auto& t : pool) t.join();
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

// The bytes of a tool output of `kind` that is exactly `bytes` long.
void write_output(const std::string& path, const std::string& kind, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    auto fill = [&](std::size_t n) {
        const std::string chunk(std::min<std::size_t>(n, 1 << 20), 'x');
        for (std::size_t left = n; left > 0;) {
            const std::size_t k = std::min(left, chunk.size());
            out.write(chunk.data(), std::streamsize(k));
            left -= k;
        }
    };
    if (kind == "ask") {
        fill(bytes);
        return;
    }
    const std::string head = R"({"schema_version":"3","findings":[)", tail = "]}";
    const std::string open = R"({"id":"f","severity":"warn","title":"t","detail":")", close = R"("})";
    const std::size_t each = kind == "many" ? std::size_t(1) << 20 : bytes;  // one finding's bytes, comma included
    std::size_t left = bytes - head.size() - tail.size();
    out << head;
    for (bool first = true; left > 0; first = false) {
        std::size_t n = std::min(each, left);
        if (left - n < open.size() + close.size() + 1) n = left;  // no room for another: this one takes it
        if (!first) out << ',';
        out << open;
        fill(n - open.size() - close.size() - (first ? 0 : 1));
        out << close;
        left -= n;
    }
    out << tail;
}

// The password every database's connection string holds with --findings, as
// the URL writes it and decoded.
constexpr const char* kFindingsPassword = "Can%40ry7-pw";
constexpr const char* kFindingsPasswordDecoded = "Can@ry7-pw";

// An inspect report of `n` findings, each of whose texts quotes the password.
void write_findings(const std::string& path, long n) {
    const std::string pw = kFindingsPasswordDecoded, written = kFindingsPassword;
    std::ofstream out(path, std::ios::binary);
    out << R"({"schema_version":"3","findings":[)";
    for (long i = 0; i < n; ++i) {
        if (i) out << ',';
        const std::string id = std::to_string(i);
        out << R"({"id":"f)" << id << R"(","severity":"warn","title":"login )" << pw << " failed " << id
            << R"(","detail":"password: )" << written << R"( was refused","object":"postgres://app:)" << written
            << R"(@db.example/shop","evidence":["select 'Can@ry7-pw'", "{\"pw\": \")" << pw
            << R"(\"}"],"remediation":"rotate )" << pw << R"(","confidence":0.9,"caveats":[],"suppressed":false})";
    }
    out << "]}";
}

double mib(long kib) { return double(kib) / 1024.0; }

// One check whose tool writes `size_mib` MiB of `kind`, in this fresh process;
// prints one line of figures.
void one_report(long size_mib, const std::string& kind) {
    const kvbench::KavlinHome home(0);
    kv::App app = kvtest::AppBuilder().databases(1).build();
    app.ruvok_bin = (home.tools() / "ruvok").string();
    app.databases[0].source = kv::ConnectionSource::Url{"postgresql://app:pw@db.example/shop"};
    auto [sender, receiver] = kv::channel<kv::AppEvent>();
    kv::Runtime runtime(sender, 1, 2);
    tick(runtime, app, receiver);  // warm-up with the ordinary report

    const std::size_t bytes = std::size_t(size_mib) << 20;
    const std::string path = (home.dir() / "output").string();
    write_output(path, kind, bytes);
    std::ofstream(home.tools() / "behaviour") << "stdout_file=" << path << "\n";

    const kvbench::Memory before = kvbench::memory_of(::getpid());
    kv::Effect::RunHealthTool run{kv::HealthJob::StatusCheck, 0, kv::HealthCommand::MonitorInspect{}};
    if (kind == "ask") run = {kv::HealthJob::AskJob, 0, kv::HealthCommand::Ask{"why so slow?"}};
    runtime.start(kv::Effect(run), app);
    std::optional<kv::AppEvent> kept;
    for (;;) {
        kept = receiver.recv();
        if (!kept) throw std::runtime_error("the event channel closed");
        if (std::holds_alternative<kv::AppEvent::HealthDone>(kept->value)) break;
    }
    const auto& done = std::get<kv::AppEvent::HealthDone>(kept->value);
    if (!done.result) throw std::runtime_error("the check failed: " + kv::fmt_task_error(done.result.error()));
    const kvbench::Memory after = kvbench::memory_of(::getpid());

    // What the stored report's texts hold.
    std::size_t stored = 0;
    auto count = [&](std::string& text) { stored += text.capacity(); };
    if (const auto* inspect = done.result->get<kv::ToolReport::Inspect>())
        kv::json::for_each_text(*inspect->context, count);
    if (const auto* ask = done.result->get<kv::ToolReport::Ask>()) stored += ask->answer.capacity();

    const double peak_growth = std::max(0.0, mib(after.peak - before.rss));
    const double kept_growth = mib(after.rss - before.rss);
    const double stored_mib = double(stored) / double(1 << 20);
    std::printf("  %-4s %4ld MiB   peak +%7.1f MiB (goal <= %5.0f) %-4s   after +%7.1f MiB, report holds %7.2f MiB "
                "(goal <= %6.2f) %s\n",
                kind.c_str(), size_mib, peak_growth, double(size_mib) + 20,
                peak_growth <= double(size_mib) + 20 ? "ok" : "OVER", kept_growth, stored_mib, stored_mib + 20,
                kept_growth <= stored_mib + 20 ? "ok" : "OVER");
    runtime.shutdown();
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 4 && std::string_view(argv[1]) == "--one-report") {
        one_report(std::stol(argv[2]), argv[3]);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    kvbench::Options o(argc, argv,
                       "tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program] "
                       "[--findings N]");
    const int checks = int(o.number("--checks", 2000));
    const int databases = int(o.number("--databases", 100));
    const int permits = int(o.number("--permits", 3));
    const int workers = int(o.number("--workers", std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)));
    const bool program = !o.flag("--no-program");
    const bool memory = o.flag("--memory");
    const long findings = long(o.number("--findings", 0, 0));
    auto sizes = o.list("--sizes");
    auto kinds = o.list("--kinds");
    o.done();
    if (memory) {
        if (sizes.empty()) sizes = {"10", "100", "256"};
        if (kinds.empty()) kinds = {"one", "many", "ask"};
        std::printf("resident memory of one check whose tool writes N MiB (each in a fresh process)\n");
        std::fflush(stdout);
        for (const auto& kind : kinds)
            for (const auto& size : sizes) {
                const std::string cmd = std::string(argv[0]) + " --one-report " + size + " " + kind;
                if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
            }
        return 0;
    }

    // The fake reads its orders from, and records its runs into, the folder
    // its link lives in; without orders it prints the inspect fixture.
    const kvbench::KavlinHome home(0);

    kv::App app = kvtest::AppBuilder().databases(std::size_t(databases)).build();
    app.ruvok_bin = (home.tools() / "ruvok").string();
    const std::string password = findings > 0 ? kFindingsPassword : "pw";
    for (auto& db : app.databases)
        db.source = kv::ConnectionSource::Url{"postgresql://app:" + password + "@" + db.profile.name + ".example/shop"};
    if (findings > 0) {
        const std::string path = (home.dir() / "findings").string();
        write_findings(path, findings);
        std::ofstream(home.tools() / "behaviour") << "stdout_file=" << path << "\n";
        std::printf("the tool's report: %ld findings, the password in every text\n", findings);
    }

    auto [sender, receiver] = kv::channel<kv::AppEvent>();
    kv::Runtime runtime(sender, std::size_t(permits), std::size_t(workers));
    tick(runtime, app, receiver);  // warm-up: threads, first spawns, page faults

    // The floor's child gets what ours gets: this environment and the connection string.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DATABASE_URL=")) env_text.emplace_back(*e);
    env_text.push_back("DATABASE_URL=postgresql://app:" + password + "@db001.example/shop");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string fake = app.ruvok_bin;
    floor_round(fake, envp.data(), databases, permits);
    home.take_runs();

    const int ticks = std::max(1, checks / databases);
    kvbench::Usage self, children, floor_self;
    double wall = 0;
    for (int t = 0; t < ticks; ++t) {
        const kvbench::Usage s0 = kvbench::usage(RUSAGE_SELF), c0 = kvbench::usage(RUSAGE_CHILDREN);
        const auto t0 = Clock::now();
        tick(runtime, app, receiver);
        wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        self = self + (kvbench::usage(RUSAGE_SELF) - s0);
        children = children + (kvbench::usage(RUSAGE_CHILDREN) - c0);
        home.take_runs();  // the fake's records would otherwise pile up
        const kvbench::Usage f0 = kvbench::usage(RUSAGE_SELF);
        floor_round(fake, envp.data(), databases, permits);
        floor_self = floor_self + (kvbench::usage(RUSAGE_SELF) - f0);
        home.take_runs();
    }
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
    std::printf("the floor: bare spawn, read, wait of the same tool, %d at a time, rounds interleaved\n", permits);
    std::printf("  its CPU per run       %8.3f ms (user %.3f, sys %.3f)\n", floor_self.cpu_s() * 1e3 / n,
                floor_self.user_s * 1e3 / n, floor_self.system_s * 1e3 / n);
    std::printf("  our CPU / floor       %8.2f x\n", self.cpu_s() / floor_self.cpu_s());
    if (program && findings == 0) whole_program(databases, permits);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tool_bench: %s\n", e.what());
    return 1;
}
