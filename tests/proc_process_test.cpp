#include "proc/process.h"
#include "support/pool.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::proc::Command;
using kv::proc::DrainLimits;
using kv::proc::Output;
using kv::proc::SpawnFailure;

namespace {

const bool sigpipe_ignored = [] { std::signal(SIGPIPE, SIG_IGN); return true; }();

Command sh(std::string script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    return c;
}

// Spawns, drains and waits on a fresh io_context with two threads.
kv::Result<Output> run(const Command& cmd, DrainLimits limits = {}, int* pid_out = nullptr) {
    asio::io_context ctx;
    auto child = kv::proc::spawn(ctx.get_executor(), cmd);
    if (!child) return kv::fail(child.error().error);
    if (pid_out) *pid_out = child->pid();
    std::optional<kv::Result<Output>> result;
    asio::co_spawn(ctx, kv::proc::drain_and_wait(*child, limits),
                   [&](std::exception_ptr e, kv::Result<Output> r) {
                       if (e) std::rethrow_exception(e);
                       result = std::move(r);
                   });
    std::thread t([&] { ctx.run(); });
    ctx.run();
    t.join();
    return std::move(*result);
}

using kvtest::gone;

using kvtest::TempDir;

}  // namespace

TEST(Process, ExitCodesAndSignals) {
    struct Case { const char* script; std::optional<int> code, signal; };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = run(sh(c.script));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(Process, DrainsBothPipesAndCapsWithoutBlocking) {
    // stderr is filled first: a reader that waited on stdout alone would deadlock.
    auto r = run(sh("head -c 4194304 /dev/zero >&2; head -c 4194304 /dev/zero | tr '\\0' x; exit 7"),
                 DrainLimits{.out_cap = 1 << 20, .err_cap = 1000, .timeout = {}});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status.code, 7);
    EXPECT_EQ(r->out_total, 4194304u);
    EXPECT_EQ(r->out.size(), 1u << 20);
    EXPECT_EQ(r->out.find_first_not_of('x'), std::string::npos);
    EXPECT_TRUE(r->out_truncated());
    EXPECT_EQ(r->err_total, 4194304u);
    EXPECT_EQ(r->err.size(), 1000u);
}

// Past its first MiB, stdout's string is given the whole cap's room at once:
// every byte in order, up to the cap and not one more.
TEST(Process, LargeOutputKeptExactlyUpToTheCap) {
    TempDir dir("kv-proc-cap");
    // Past the first MiB the cap is reserved at once, and a cap the library
    // rounds up (less than twice the room before) must still hold.
    for (const std::size_t cap : {(std::size_t(3) << 20) + 7, (std::size_t(3) << 19), std::size_t(100000)})
    for (const std::size_t size : {cap - 1, cap, cap + 1}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
        const auto file = dir / "out";
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(size));
        auto r = run(sh("cat '" + file.string() + "'"), DrainLimits{.out_cap = cap, .err_cap = 10, .timeout = {}});
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out_total, size);
        EXPECT_EQ(r->out.size(), std::min(size, cap)) << size;
        EXPECT_TRUE(r->out == std::string_view(bytes).substr(0, cap)) << size;
        EXPECT_EQ(r->out_truncated(), size > cap);
    }
}

TEST(Process, KeepsOutputBelowTheCapWhole) {
    auto r = run(sh("printf 'out\\n'; printf 'err' >&2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->out_truncated());
    EXPECT_FALSE(r->err_truncated());
}

TEST(Process, TimeoutKillsAndReaps) {
    int pid = -1;
    auto r = run(sh("exec sleep 600"), DrainLimits{.timeout = std::chrono::milliseconds(100)}, &pid);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_TRUE(gone(pid));
}

TEST(Process, TimeoutWhenPipesClosedButChildAlive) {
    int pid = -1;
    auto r = run(sh("exec >&- 2>&-; exec sleep 600"), DrainLimits{.timeout = std::chrono::milliseconds(100)}, &pid);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(gone(pid));
}

TEST(Process, DroppedChildIsKilledAndReaped) {
    asio::io_context ctx;
    int pid;
    {
        auto child = kv::proc::spawn(ctx.get_executor(), sh("exec sleep 600"));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_FALSE(gone(pid));
    }
    // The drop alone must end it: the child would sleep for ten minutes.
    EXPECT_TRUE(kvtest::gone_within(pid));
}

TEST(Process, KillAllChildrenStopsLiveOnes) {
    asio::io_context ctx;
    auto a = kv::proc::spawn(ctx.get_executor(), sh("exec sleep 600"));
    auto b = kv::proc::spawn(ctx.get_executor(), sh("exec sleep 600"));
    ASSERT_TRUE(a && b);
    kv::proc::kill_all_children();
    EXPECT_EQ(a->try_status(), (kv::proc::ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_EQ(b->try_status(), (kv::proc::ExitStatus{std::nullopt, SIGKILL}));
    a->kill();  // after reaping this must not signal anything
}

TEST(Process, SpawnFailuresAreDistinguished) {
    TempDir dir;
    auto plain = dir.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);

    struct Case { std::string program; SpawnFailure kind; };
    const Case cases[] = {
        {(dir.path() / "missing").string(), SpawnFailure::NotFound},
        {"kavlin-no-such-program-in-path", SpawnFailure::NotFound},
        {plain.string(), SpawnFailure::NotExecutable},
    };
    asio::io_context ctx;
    for (const auto& c : cases) {
        Command cmd;
        cmd.program = c.program;
        auto r = kv::proc::spawn(ctx.get_executor(), cmd);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().kind, c.kind) << c.program << ": " << r.error().error.full();
        EXPECT_EQ(r.error().error.what(), "starting " + c.program);
    }
}

TEST(Process, RefusesNulBytes) {
    asio::io_context ctx;
    Command cmd = sh("exit 0");
    cmd.args.push_back(std::string("a\0b", 3));
    EXPECT_FALSE(kv::proc::spawn(ctx.get_executor(), cmd));
    cmd = sh("exit 0");
    cmd.env_set = {{"X", std::string("a\0b", 3)}};
    EXPECT_FALSE(kv::proc::spawn(ctx.get_executor(), cmd));
}

TEST(Process, EnvironmentIsBuiltExplicitly) {
    ::setenv("KV_PROC_TEST_KEEP", "kept", 1);  // test set-up only, before any thread
    ::setenv("KV_PROC_TEST_DROP", "dropped", 1);
    ::setenv("KV_PROC_TEST_OVER", "old", 1);
    Command cmd = sh("printf '%s|%s|%s|%s' \"$KV_PROC_TEST_KEEP\" \"${KV_PROC_TEST_DROP-unset}\" "
                     "\"$KV_PROC_TEST_OVER\" \"$KV_PROC_TEST_NEW\"");
    cmd.env_remove = {"KV_PROC_TEST_DROP"};
    cmd.env_set = {{"KV_PROC_TEST_OVER", "new"}, {"KV_PROC_TEST_NEW", "a b=c"}};
    auto r = run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "kept|unset|new|a b=c");

    auto env = kv::proc::build_environment({"KV_PROC_TEST_DROP"}, {{"KV_PROC_TEST_OVER", "x"}});
    EXPECT_EQ(std::count(env.begin(), env.end(), "KV_PROC_TEST_OVER=x"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("KV_PROC_TEST_OVER="); }), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("KV_PROC_TEST_DROP="); }), 0);
}

TEST(Process, StdinIsNullOrAPipe) {
    auto r = run(sh("if read x; then echo got; else echo eof; fi"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "eof\n");

    asio::io_context ctx;
    Command cmd;
    cmd.program = "cat";
    cmd.in = kv::proc::Stdio::Pipe;
    auto child = kv::proc::spawn(ctx.get_executor(), cmd);
    ASSERT_TRUE(child);
    std::optional<kv::Result<Output>> result;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*child->stdin_pipe(), asio::buffer(std::string("through the pipe")), asio::use_awaitable);
        child->stdin_pipe()->close();
        result = co_await kv::proc::drain_and_wait(*child, {});
    }, asio::detached);
    ctx.run();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->out, "through the pipe");
}

TEST(Process, SigpipeIsDefaultInTheChild) {
    // We ignore SIGPIPE; a child writing into a closed pipe must still die of it.
    auto r = run(sh("(yes; echo $? >&2) | true"));
    ASSERT_TRUE(r);
    // `yes` dies of SIGPIPE (141 = 128 + 13) rather than looping on EPIPE.
    EXPECT_EQ(r->err, "141\n");
}

#if defined(__linux__)
// Whatever this thread blocks, the child starts with no signal blocked, and in
// a group of its own only when asked.
TEST(Process, ChildStartsWithAnEmptyMaskInTheGroupAsked) {
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
    for (const bool own_group : {false, true}) {
        // The child itself reads them: a shell might set its own mask.
        Command cmd;
        cmd.program = "cat";
        cmd.args = {"/proc/self/stat", "/proc/self/status"};
        cmd.own_process_group = own_group;
        auto r = run(cmd);
        ASSERT_TRUE(r) << r.error().full();
        int pid = 0, pgrp = 0;
        char mask[64] = {};
        const auto blocked = r->out.find("\nSigBlk:");
        ASSERT_NE(blocked, std::string::npos) << r->out;
        ASSERT_EQ(std::sscanf(r->out.c_str(), "%d (cat) %*c %*d %d", &pid, &pgrp), 2) << r->out;
        ASSERT_EQ(std::sscanf(r->out.c_str() + blocked, "\nSigBlk: %63s", mask), 1) << r->out;
        EXPECT_EQ(pgrp, own_group ? pid : ::getpgrp()) << own_group;
        EXPECT_EQ(std::string(mask), "0000000000000000") << own_group;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
#endif

TEST(Process, DescriptorsAreNotInherited) {
    asio::io_context ctx;
    auto first = kv::proc::spawn(ctx.get_executor(), sh("exec sleep 600"));
    ASSERT_TRUE(first);
    int fd = first->stdout_pipe()->native_handle();
    auto r = run(sh("if [ -e /dev/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "closed\n");
}

// Many short children drained at once on four threads, as the tool tasks are:
// whichever of output, exit and deadline comes first, each drain must cancel
// the others soundly and report the child's own output and status.
TEST(Process, ParallelDrainsOnAPoolOfThreads) {
    kvtest::Pool pool(4);
    std::atomic<int> drained{0};
    auto worker = [&](bool own_group) -> asio::awaitable<std::string> {
        Command cmd = sh("printf out; printf err >&2; exit 3");
        cmd.own_process_group = own_group;
        for (int i = 0; i < 100; ++i) {
            auto child = kv::proc::spawn(co_await asio::this_coro::executor, cmd);
            if (!child) co_return child.error().error.full();
            auto r = co_await kv::proc::drain_and_wait(*child, DrainLimits{.timeout = 10s});
            if (!r) co_return r.error().full();
            if (r->out != "out" || r->err != "err" || r->status.code != 3 || r->timed_out)
                co_return "unexpected result: [" + r->out + "] [" + r->err + "]";
            ++drained;
        }
        co_return std::string();
    };
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 16; ++i) runs.push_back(asio::co_spawn(pool.ctx(), worker(i % 4 != 0), asio::use_future));
    for (auto& f : runs) EXPECT_EQ(f.get(), "");
    EXPECT_EQ(drained.load(), 16 * 100);
}

// What a fatal signal's handler calls, from the table of live children alone:
// SIGKILL to every child's whole group, what the child started included. Run
// in a process of its own, since it spends the table, and checked while that
// process still lives, so it is this call and not the watchdog that acted.
TEST(ProcessDeathTest, KillAllNowEndsEveryChildsGroup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The test's own pipe to its parent must not reach the children: one
            // left alive by a fault would hold it and hang the parent instead of
            // failing the test.
            for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            asio::io_context ctx;
            Command cmd = sh("sleep 1000 & echo $!; exec sleep 1000");
            cmd.own_process_group = true;
            auto child = kv::proc::spawn(ctx.get_executor(), cmd);
            if (!child) std::_Exit(2);
            std::string line;
            char c;
            while (::read(child->stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') line += c;
            const int started = std::atoi(line.c_str());
            if (started <= 0) std::_Exit(3);
            kv::proc::kill_all_now();
            const bool ended = kvtest::ended_within(child->pid()) && kvtest::ended_within(started);
            std::_Exit(ended ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The watchdog is forked while our handlers are installed. A signal that
// reaches the fork before it is on its own must not run one of them there:
// the crash path's first step, run in the fork, would spend the table of
// children it shares with us, and no child started afterwards would end with
// a SIGKILL of the program. The program is a process of its own here, so that
// the test can kill it; the exit status names the step that failed.
int watchdog_after_a_signal_in_its_fork() {
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int report[2];
    if (::pipe(report) != 0) return 2;
    const pid_t program = ::fork();
    if (program == 0) {
        struct sigaction crash {};
        crash.sa_handler = [](int) { kv::proc::kill_all_now(); };
        ::sigaction(SIGWINCH, &crash, nullptr);
        kv::proc::detail::set_watchdog_fork_hook([] { ::raise(SIGWINCH); });
        kv::proc::start_watchdog();
        auto done = run(sh("exit 3"));
        if (!done || done->status.code != 3) std::_Exit(3);
        asio::io_context ctx;
        auto later = kv::proc::spawn(ctx.get_executor(), sh("exec sleep 1000"));
        if (!later) std::_Exit(4);
        const pid_t pid = later->pid();
        (void)!::write(report[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t later = 0;
    if (::read(report[0], &later, sizeof later) != sizeof later) return 5;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    return kvtest::ended_within(later) ? 0 : 1;
}

TEST(ProcessDeathTest, NoHandlerOfOursRunsInTheWatchdogsFork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(watchdog_after_a_signal_in_its_fork()), ::testing::ExitedWithCode(0), "");
}

// Once the process adopts what its children leave: what a child's group
// loses with it is collected as it dies, without anyone asking, and what left
// the group for a session of its own is killed and collected by
// kill_all_children. The two pids come from the child's first lines. A
// process that no spawn started (as a child of the program that exec'd us
// would be) is left running, and so is what a child whose leftovers are not
// ours left behind.
int adopted_descendants() {
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!kv::proc::adopt_orphans()) return 2;
    asio::io_context ctx;
    Command cmd = sh("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; exec sleep 1000");
    cmd.own_process_group = true;
    auto child = kv::proc::spawn(ctx.get_executor(), cmd);
    if (!child) return 3;
    auto next_pid = [&] {
        std::string line;
        char c;
        while (::read(child->stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') line += c;
        return pid_t(std::atoi(line.c_str()));
    };
    const pid_t in_group = next_pid();
    const pid_t escaped = next_pid();
    if (in_group <= 0 || escaped <= 0) return 4;
    if (!kvtest::eventually([escaped] { return ::getpgid(escaped) == escaped; })) return 5;
    { auto dropped = std::move(*child); }  // kills the group: the `sleep` in it, not the one that left
    if (!kvtest::gone_within(in_group)) return 6;
    if (kvtest::gone(escaped)) return 7;

    Command shared = sh("setsid sleep 1000 & echo $!; exec sleep 1000");
    shared.own_process_group = true;
    shared.leftovers_end_with_us = false;
    auto ssh_like = kv::proc::spawn(ctx.get_executor(), shared);
    if (!ssh_like) return 3;
    child = std::move(ssh_like);
    const pid_t kept = next_pid();
    if (kept <= 0) return 4;
    if (!kvtest::eventually([kept] { return ::getpgid(kept) == kept; })) return 5;
    { auto dropped = std::move(*child); }

    kv::proc::kill_all_children();
    if (!kvtest::gone_within(escaped)) return 8;
    // Ours to collect, not to end: still running after the call.
    const bool spared = !kvtest::ended(stranger) && !kvtest::ended(kept);
    ::kill(stranger, SIGKILL);
    ::kill(kept, SIGKILL);
    return spared ? 0 : 9;
}

TEST(ProcessDeathTest, AdoptedDescendantsAreCollectedAndEndWithTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(adopted_descendants()), ::testing::ExitedWithCode(0), "");
}
