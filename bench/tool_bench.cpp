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
// redaction per check. Every report a check brings is shown once, each of its
// texts through the one way out, as a view of the whole report would show it.
//
// With --output: the CPU of one check whose tool writes N MiB (100 unless
// --sizes says), against a bare read of the same output into one buffer.
//
// With --known N (with --findings, say): N more connection strings, each with
// a password of its own, known to the session before the checks, so that
// redaction works against that many secrets.
//
// With --branches N,N,...: the branching tool lists N branches, each with a
// connection string of its own whose password its texts quote, and the CPU of
// taking that list as the program takes it (the run, the JSON, every URL
// learned) and of showing every text of every branch once, as scrolling the
// whole list would (the matcher of every secret built, every text redacted),
// each size in a fresh process per round, so that no secret is known before;
// against the bare spawn and read of the same output in the same process.
//
//   tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program] [--no-floor] [--findings N]
//   tool_bench --memory [--sizes 10,100,256] [--kinds one,many,ask]
//   tool_bench --output [--sizes 100] [--kinds one,many,ask] [--rounds N]
//   tool_bench --branches 1000,5000,20000 [--rounds N]
#include "app/events.h"
#include "health/records.h"
#include "median.h"
#include "runner/health_tool.h"
#include "sanitize/sanitize.h"
#include "skivo/records.h"
#include "skivo/tool.h"
#include "util/json.h"
#include "kavlin_home.h"
#include "main/runtime.h"
#include "options.h"
#include "proc_stats.h"
#include "pty_proc.h"
#include "support/app_builder.h"
#include "util/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
#include <memory>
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
// pipes read to their end with poll, then waitpid. Standard output is read
// into `into` (up to `cap` bytes, and what is past it into the scratch buffer)
// when given; the bytes read are returned.
std::size_t bare_run(const std::string& program, char* const* envp, char* into = nullptr, std::size_t cap = 0) {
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
    std::size_t got = 0;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !f.revents) continue;
            const bool direct = into && f.fd == out[0] && got < cap;
            const ssize_t n = direct ? ::read(f.fd, into + got, cap - got) : ::read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(f.fd);
                f.fd = -1;
                --open;
            } else if (f.fd == out[0]) {
                got += std::size_t(n);
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return got;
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

// What a full view of a stored report draws: every text of it shown once,
// as the screens show it (redacted with every secret the session knows).
void show_report(const kv::ToolReport& report) {
    auto show = [](const kv::OutsideText& t) { (void)kv::shown(t); };
    if (const auto* r = report.get<kv::ToolReport::Inspect>(); r && r->context)
        kv::json::for_each_outside_text(*r->context, show);
    if (const auto* r = report.get<kv::ToolReport::Indexes>(); r && r->report)
        kv::json::for_each_outside_text(*r->report, show);
    if (const auto* r = report.get<kv::ToolReport::Why>(); r && r->report)
        kv::json::for_each_outside_text(*r->report, show);
    if (const auto* r = report.get<kv::ToolReport::Ask>()) show(r->answer);
}

// Starts one status check per database and waits for every result, and shows
// each report once.
void tick(kv::Runtime& runtime, const kv::App& app, kv::Receiver<kv::AppEvent>& events) {
    for (std::size_t i = 0; i < app.databases.size(); ++i)
        runtime.start(kv::Effect(kv::Effect::RunHealthTool{kv::HealthJob::StatusCheck, i}), app);
    for (std::size_t done = 0; done < app.databases.size();) {
        auto e = events.recv();
        if (!e) throw std::runtime_error("the event channel closed");
        const auto* health = std::get_if<kv::AppEvent::HealthDone>(&e->value);
        if (!health) continue;
        if (!health->result) throw std::runtime_error("a check failed: " + kv::fmt_task_error(health->result.error()));
        show_report(*health->result);
        ++done;
    }
}

// The real program with `databases` databases on a pseudo-terminal, its output
// drained; its CPU between the end of its first tick and the end of its fourth.
void whole_program(int databases, int permits, double floor_ms) {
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
    else {
        const double per_check = (after - before) / (3.0 * databases);
        std::printf("  its CPU per check     %8.3f ms over three ticks, %.2f x the floor one at a time above\n",
                    per_check, per_check / floor_ms);
    }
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

// One database whose tool writes `size_mib` MiB of `kind`, with a runtime of
// one permit that has run one ordinary check already.
struct LargeOutput {
    kvbench::KavlinHome home{0};
    kv::App app = kvtest::AppBuilder().databases(1).build();
    std::pair<kv::Sender<kv::AppEvent>, kv::Receiver<kv::AppEvent>> channel = kv::channel<kv::AppEvent>();
    kv::Runtime runtime{channel.first, 1, 2};
    std::size_t bytes;

    LargeOutput(long size_mib, const std::string& kind) : bytes(std::size_t(size_mib) << 20) {
        app.ruvok_bin = (home.tools() / "ruvok").string();
        app.databases[0].source = kv::ConnectionSource::Url{"postgresql://app:pw@db.example/shop"};
        tick(runtime, app, channel.second);  // warm-up with the ordinary report
        const std::string path = (home.dir() / "output").string();
        write_output(path, kind, bytes);
        std::ofstream(home.tools() / "behaviour") << "stdout_file=" << path << "\n";
    }
};

// One check whose tool writes `size_mib` MiB of `kind`, in this fresh process;
// prints one line of figures.
void one_report(long size_mib, const std::string& kind) {
    LargeOutput large(size_mib, kind);
    const auto& app = large.app;
    auto& receiver = large.channel.second;
    auto& runtime = large.runtime;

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

    // What the stored report's texts hold: an outside text its window, read
    // up to outside_window(kReportTextCap) bytes of the whole.
    std::size_t stored = 0;
    auto count_outside = [&](const kv::OutsideText& text) {
        stored += std::min(text.length(), kv::outside_window(kv::kReportTextCap));
    };
    if (const auto* inspect = done.result->get<kv::ToolReport::Inspect>()) {
        kv::json::for_each_outside_text(*inspect->context, count_outside);
    }
    if (const auto* ask = done.result->get<kv::ToolReport::Ask>()) count_outside(ask->answer);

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

// The CPU of taking `size_mib` MiB of `kind` from the tool, in this process:
// the tool's run alone as every tool is run (spawn, both pipes drained, the
// wait) and the whole check through the task path (the report read and
// stored as well), each round followed by the yardstick, a bare spawn of the
// same tool whose standard output is read into one buffer of the cap's size.
// Medians over `rounds`.
void output_cpu(long size_mib, const std::string& kind, int rounds) {
    LargeOutput large(size_mib, kind);
    const auto& home = large.home;
    const auto& app = large.app;
    auto& receiver = large.channel.second;
    auto& runtime = large.runtime;
    const std::size_t bytes = large.bytes;

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto cpu_ms = [](const kvbench::Usage& u) { return u.cpu_s() * 1e3; };
    std::vector<double> run_ms, check_ms, bare_ms, run_faults, check_faults, bare_faults;
    for (int r = 0; r < rounds; ++r) {
        {
            const kvbench::Usage u0 = kvbench::usage(RUSAGE_SELF);
            boost::asio::io_context io;
            kv::proc::Command cmd;
            cmd.program = app.ruvok_bin;
            cmd.args = {"inspect"};
            std::size_t got = 0;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    auto run = co_await kv::run_tool_process(cmd, std::chrono::seconds(600));
                    got = run.output.out.size();
                },
                boost::asio::detached);
            io.run();
            if (got != bytes) throw std::runtime_error("the tool's run read " + std::to_string(got) + " bytes");
            const kvbench::Usage u = kvbench::usage(RUSAGE_SELF) - u0;
            run_ms.push_back(cpu_ms(u));
            run_faults.push_back(double(u.minor_faults));
        }
        {
            const kvbench::Usage u0 = kvbench::usage(RUSAGE_SELF);
            kv::Effect::RunHealthTool run{kv::HealthJob::StatusCheck, 0, kv::HealthCommand::MonitorInspect{}};
            if (kind == "ask") run = {kv::HealthJob::AskJob, 0, kv::HealthCommand::Ask{"why so slow?"}};
            runtime.start(kv::Effect(run), app);
            for (;;) {
                auto e = receiver.recv();
                if (!e) throw std::runtime_error("the event channel closed");
                const auto* done = std::get_if<kv::AppEvent::HealthDone>(&e->value);
                if (!done) continue;
                if (!done->result) throw std::runtime_error("the check failed: " + kv::fmt_task_error(done->result.error()));
                break;
            }
            const kvbench::Usage u = kvbench::usage(RUSAGE_SELF) - u0;
            check_ms.push_back(cpu_ms(u));
            check_faults.push_back(double(u.minor_faults));
        }
        {
            const kvbench::Usage u0 = kvbench::usage(RUSAGE_SELF);
            const std::size_t cap = kv::kToolStdoutCap;
            std::unique_ptr<char[]> buffer(new char[cap]);
            const std::size_t got = bare_run(app.ruvok_bin, envp.data(), buffer.get(), cap);
            if (got != bytes) throw std::runtime_error("the bare read took " + std::to_string(got) + " bytes");
            buffer.reset();
            const kvbench::Usage u = kvbench::usage(RUSAGE_SELF) - u0;
            bare_ms.push_back(cpu_ms(u));
            bare_faults.push_back(double(u.minor_faults));
        }
        home.take_runs();
    }
    const double bare = kvbench::median(bare_ms);
    std::printf("  %-4s %4ld MiB   the tool's run %8.1f ms (%.2f x)   the whole check %8.1f ms (%.2f x)   "
                "bare read into one buffer %8.1f ms\n",
                kind.c_str(), size_mib, kvbench::median(run_ms), kvbench::median(run_ms) / bare,
                kvbench::median(check_ms), kvbench::median(check_ms) / bare, bare);
    std::printf("  %-4s %4ld MiB   pages first touched: the tool's run %.0f, the whole check %.0f, the bare read %.0f\n",
                kind.c_str(), size_mib, kvbench::median(run_faults), kvbench::median(check_faults),
                kvbench::median(bare_faults));
    runtime.shutdown();
}

// The password of branch `i` with --branches, and of known string `i` with --known.
std::string branch_password(long i) { return "Late" + std::to_string(i) + "pw-zz"; }
std::string known_url(long i) {
    return "postgresql://app:Kn0wn-" + std::to_string(i) + "@k" + std::to_string(i) + ".example/shop";
}

// A branch list of `n` branches whose texts quote their own passwords.
void write_branches(const std::string& path, long n) {
    std::ofstream out(path, std::ios::binary);
    out << R"({"project":"shop","branches":[)";
    for (long i = 0; i < n; ++i) {
        const std::string id = std::to_string(i), pw = branch_password(i);
        if (i) out << ',';
        out << R"({"id":"br-)" << id << R"(","name":"feature-)" << id << R"(","status":"ready, login )" << pw
            << R"( ok","is_base":false,"parent_branch_id":"br-main","postgres_version":"16",)"
            << R"("created_at":"2024-05-01T09:00:00Z","connection_url":"postgresql://app:)" << pw << "@br-" << id
            << R"(.example:5432/shop"})";
    }
    out << "]}";
}

// Every text of every branch through the way out once; the bytes shown.
std::size_t show_every_text(const std::vector<kv::Branch>& list, const kv::SecretSet& set) {
    std::size_t n = 0;
    for (const auto& b : list)
        kv::json::for_each_outside_text(b, [&](const kv::OutsideText& t) { n += kv::shown(t, set).size(); });
    return n;
}

// One list of `n` branches taken as the program takes it, in this fresh
// process, then the bare read of the same output; prints one line.
void one_branch_list(long n) {
    kvbench::KavlinHome home(0);
    const std::string program = (home.tools() / "ruvok").string();
    const std::string path = (home.dir() / "branches").string();
    write_branches(path, n);
    std::ofstream(home.tools() / "behaviour") << "stdout_file=" << path << "\n";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    bare_run(program, envp.data());  // the file in the page cache, the tool's pages mapped
    home.take_runs();

    // First as the program takes it and shows it, then its steps one by one,
    // in the same process: the list's secrets are known by then, so the
    // steps' learning and showing are timed on a set of its own.
    auto cpu_ms = [](const kvbench::Usage& u) { return u.cpu_s() * 1e3; };
    const kvbench::Usage u0 = kvbench::usage(RUSAGE_SELF);
    boost::asio::io_context io;
    std::optional<kv::BranchResult> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Awaited into a named value, its arguments named: g++ 12 mishandles temporaries there.
            std::string tool = program;
            kv::BranchRequest request(kv::BranchRequest::List{"shop"});
            kv::BranchResult r = co_await kv::run_branch_tool(std::move(tool), std::move(request));
            result = std::move(r);
        },
        boost::asio::detached);
    io.run();
    const auto& list = std::get<0>(*result);
    if (!list) throw std::runtime_error("the list failed: " + kv::fmt_task_error(list.error()));
    const std::size_t shown_bytes = show_every_text(*list, kv::session_secrets());
    const double ours = cpu_ms(kvbench::usage(RUSAGE_SELF) - u0);
    home.take_runs();
    if (long(list->size()) != n) throw std::runtime_error("the list has " + std::to_string(list->size()) + " branches");
    if (shown_bytes == 0) throw std::runtime_error("nothing shown");
    for (const auto& b : *list)
        if (const std::string status = kv::shown(b.status); status.find("pw-zz") != std::string::npos)
            throw std::runtime_error("shown: " + status);

    std::string text;
    {
        boost::asio::io_context io2;
        kv::proc::Command cmd;
        cmd.program = program;
        boost::asio::co_spawn(
            io2,
            [&]() -> boost::asio::awaitable<void> {
                auto run = co_await kv::run_tool_process(cmd, std::chrono::seconds(600));
                text = std::move(run.output.out);
            },
            boost::asio::detached);
        io2.run();
        home.take_runs();
    }
    const kvbench::Usage p0 = kvbench::usage(RUSAGE_SELF);
    auto parsed = kv::parse_branch_list(text);
    const kvbench::Usage p1 = kvbench::usage(RUSAGE_SELF);
    kv::SecretSet set;
    for (const auto& b : *parsed) set.learn(*b.connection_url);
    const kvbench::Usage p2 = kvbench::usage(RUSAGE_SELF);
    const std::size_t kept = show_every_text(*parsed, set);
    const kvbench::Usage p3 = kvbench::usage(RUSAGE_SELF);
    if (kept == 0) throw std::runtime_error("nothing kept");

    const kvbench::Usage b0 = kvbench::usage(RUSAGE_SELF);
    std::unique_ptr<char[]> buffer(new char[kv::kToolStdoutCap]);
    bare_run(program, envp.data(), buffer.get(), kv::kToolStdoutCap);
    buffer.reset();
    const double bare = cpu_ms(kvbench::usage(RUSAGE_SELF) - b0);
    std::printf("  %6ld branches   listed, learned and shown %7.1f ms CPU (goal < 500 at 20000), of which JSON %6.1f, "
                "learning %6.1f, the matcher and showing %6.1f   bare read %6.1f ms\n",
                n, ours, cpu_ms(p1 - p0), cpu_ms(p2 - p1), cpu_ms(p3 - p2), bare);
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 4 && std::string_view(argv[1]) == "--one-report") {
        one_report(std::stol(argv[2]), argv[3]);
        return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--one-branch-list") {
        one_branch_list(std::stol(argv[2]));
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    kvbench::Options o(argc, argv,
                       "tool_bench [--checks N] [--databases N] [--permits N] [--workers N] [--no-program] "
                       "[--no-floor] [--findings N] [--known N]");
    const int checks = int(o.number("--checks", 2000));
    const int databases = int(o.number("--databases", 100));
    const int permits = int(o.number("--permits", 3));
    const int workers = int(o.number("--workers", std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)));
    const bool program = !o.flag("--no-program");
    const bool floors = !o.flag("--no-floor");  // our side alone, for a profiler
    const bool memory = o.flag("--memory");
    const long findings = long(o.number("--findings", 0, 0));
    const bool output = o.flag("--output");
    const int rounds = int(o.number("--rounds", 5));
    auto sizes = o.list("--sizes");
    auto kinds = o.list("--kinds");
    const long known = long(o.number("--known", 0, 0));
    const auto branches = o.list("--branches");
    o.done();
    if (!branches.empty()) {
        std::printf("a branch list of N branches, each process fresh; rounds of every size in turn\n");
        std::fflush(stdout);
        for (int r = 0; r < rounds; ++r)
            for (const auto& n : branches) {
                const std::string cmd = std::string(argv[0]) + " --one-branch-list " + n;
                if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
            }
        return 0;
    }
    for (long i = 0; i < known; ++i) kv::session_secrets().learn(known_url(i));
    if (known > 0) std::printf("%ld more connection strings known to the session\n", known);
    if (output) {
        if (sizes.empty()) sizes = {"100"};
        if (kinds.empty()) kinds = {"one"};
        std::printf("CPU of taking N MiB from the tool, medians of %d rounds interleaved with the yardstick's\n",
                    rounds);
        std::fflush(stdout);
        for (const auto& kind : kinds)
            for (const auto& size : sizes) output_cpu(std::stol(size), kind, rounds);
        return 0;
    }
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
    kvbench::Usage self, children, floor_self, single_self;
    double wall = 0;
    for (int t = 0; t < ticks; ++t) {
        const kvbench::Usage s0 = kvbench::usage(RUSAGE_SELF), c0 = kvbench::usage(RUSAGE_CHILDREN);
        const auto t0 = Clock::now();
        tick(runtime, app, receiver);
        wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        self = self + (kvbench::usage(RUSAGE_SELF) - s0);
        children = children + (kvbench::usage(RUSAGE_CHILDREN) - c0);
        home.take_runs();  // the fake's records would otherwise pile up
        if (!floors) continue;
        const kvbench::Usage f0 = kvbench::usage(RUSAGE_SELF);
        floor_round(fake, envp.data(), databases, permits);
        floor_self = floor_self + (kvbench::usage(RUSAGE_SELF) - f0);
        home.take_runs();
        const kvbench::Usage g0 = kvbench::usage(RUSAGE_SELF);
        floor_round(fake, envp.data(), databases, 1);
        single_self = single_self + (kvbench::usage(RUSAGE_SELF) - g0);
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
    std::printf("the floors: bare spawn, read, wait of the same tool, rounds interleaved\n");
    std::printf("  one at a time         %8.3f ms per run (user %.3f, sys %.3f)\n", single_self.cpu_s() * 1e3 / n,
                single_self.user_s * 1e3 / n, single_self.system_s * 1e3 / n);
    std::printf("  %d at a time           %8.3f ms per run (user %.3f, sys %.3f)\n", permits,
                floor_self.cpu_s() * 1e3 / n, floor_self.user_s * 1e3 / n, floor_self.system_s * 1e3 / n);
    std::printf("  our CPU / floor       %8.2f x one at a time (goal <= 3), %.2f x %d at a time\n",
                self.cpu_s() / single_self.cpu_s(), self.cpu_s() / floor_self.cpu_s(), permits);
    if (program && findings == 0) whole_program(databases, permits, single_self.cpu_s() * 1e3 / n);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tool_bench: %s\n", e.what());
    return 1;
}
