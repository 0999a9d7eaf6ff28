// The real kavlin on a pseudo-terminal: what it writes to the terminal on the
// way out, for every way out (a key, SIGTERM, SIGHUP, a crash, the terminal
// closing), and that no tool run outlives it, nor what a tool started, however
// the program is ended.
#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/process_util.h"
#include "support/pty_util.h"
#include "term/sequences.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace seq = kv::term::seq;
using kvtest::e2e::Scratch;

const std::string kRestore = std::string(seq::mouse_off) + std::string(seq::paste_off) +
                             std::string(seq::pointer_reset) + std::string(seq::leave_alt_screen) +
                             std::string(seq::cursor_show);

const char* const kTwoDatabases =
    "version = 1\n[[databases]]\nname = \"shop\"\nenv = \"SHOP_URL\"\n"
    "[[databases]]\nname = \"audit\"\nenv = \"SHOP_URL\"\n";

// kavlin with the slave side of a pseudo-terminal as its standard input and
// output, in a session of its own without a controlling terminal (so closing
// the terminal shows as failing reads and writes, not as a hang-up signal),
// and its standard error on a pipe.
class PtyProgram {
public:
    PtyProgram(const Scratch& scratch, std::vector<std::string> args = {}) : pty_(100, 30) {
        int err[2];
        EXPECT_EQ(::pipe(err), 0);
        std::vector<std::string> argv = {KAVLIN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "LANG=C.UTF-8",
                                        "TERM=xterm-256color",
                                        "HOME=" + scratch.home.string(),
                                        "KAVLIN_CONFIG=" + scratch.config_path.string(),
                                        "RUVOK_BIN=" + scratch.ruvok_bin(),
                                        "SKIVO_BIN=" + scratch.skivo_bin(),
                                        "SHOP_URL=postgresql://app:pw@db.example/shop"};
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        for (auto& e : env) cenv.push_back(e.data());
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        initial_ = pty_.attrs();

        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::dup2(pty_.slave, 0);
            ::dup2(pty_.slave, 1);
            ::dup2(err[1], 2);
            for (int fd = 3; fd < 256; ++fd) ::close(fd);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        ::fcntl(pty_.master, F_SETFL, O_NONBLOCK);
    }
    ~PtyProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }
    int master() const { return pty_.master; }
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_text_; }

    void type(std::string_view bytes) { ASSERT_EQ(::write(pty_.master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_terminal() {
        ::close(pty_.master);
        pty_.master = -1;
        ::close(pty_.slave);
        pty_.slave = -1;
    }

    // Reads what the program writes until `text` shows or `bound` passes.
    bool wait_output(std::string_view text, std::chrono::milliseconds bound = kvtest::kHangBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            read_some(20ms);
        }
        return true;
    }
    // The wait status once the program has ended, reading its output meanwhile
    // and, once it has ended, to the last byte it wrote.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = kvtest::kHangBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
            else read_some(10ms);
        }
        if (status_) read_to_the_end();
        return status_;
    }
    // Whether the terminal is back in the mode it had before the program.
    bool cooked_again() const {
        termios now = pty_.attrs();
        return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag;
    }

private:
    // The terminal hands on what the program wrote in its own time; a marker
    // written to it after the exit arrives behind all of it. Standard error is
    // a pipe: all of it is there at the exit.
    void read_to_the_end() {
        if (pty_.master >= 0 && pty_.slave >= 0) {
            const std::string marker = "<kv-test: the program has exited>";
            EXPECT_EQ(::write(pty_.slave, marker.data(), marker.size()), ssize_t(marker.size()));
            EXPECT_TRUE(wait_output(marker)) << "the marker never came through";
            if (auto at = out_.rfind(marker); at != std::string::npos) out_.erase(at);
        }
        read_some(0ms);
    }

    void read_some(std::chrono::milliseconds wait) {
        std::vector<pollfd> fds = {{err_, POLLIN, 0}};
        if (pty_.master >= 0) fds.push_back({pty_.master, POLLIN, 0});
        ::poll(fds.data(), fds.size(), int(wait.count()));
        char buf[8192];
        ssize_t n;
        while (pty_.master >= 0 && (n = ::read(pty_.master, buf, sizeof buf)) > 0) out_.append(buf, size_t(n));
        while ((n = ::read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, size_t(n));
    }

    kvtest::Pty pty_;
    termios initial_{};
    pid_t pid_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::string out_, err_text_;
};

// The tail of the output from the last "mouse off": the restore, nothing after it.
std::string restore_tail(const std::string& out) {
    auto at = out.rfind(seq::mouse_off);
    return at == std::string::npos ? std::string("(no mouse off)") : out.substr(at);
}

void expect_no_tool_run_left(const Scratch& scratch) {
    for (pid_t p : scratch.recorded_pids())
        EXPECT_TRUE(kvtest::eventually([p] { return !kvtest::e2e::alive(p); })) << "tool run " << p << " outlived the program";
}

// The status checks the first tick started, both running (their fakes sleep).
bool both_checks_running(const Scratch& scratch) {
    return kvtest::eventually([&] { return scratch.recorded_pids().size() == 2; });
}

TEST(Session, QuitRestoresTheTerminalInOrder) {
    Scratch scratch;
    scratch.config(kTwoDatabases);
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    // Set up: the alternate screen first, then mouse capture and bracketed paste.
    const std::string& out = kavlin.output();
    auto alt = out.find(seq::enter_alt_screen), mouse = out.find(seq::mouse_on), paste = out.find(seq::paste_on);
    ASSERT_NE(alt, std::string::npos);
    EXPECT_LT(alt, mouse);
    EXPECT_LT(mouse, paste);

    kavlin.type("q");
    auto status = kavlin.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << kavlin.errors();
    EXPECT_EQ(restore_tail(kavlin.output()), kRestore);
    EXPECT_TRUE(kavlin.cooked_again());
    EXPECT_EQ(kavlin.errors(), "");
    expect_no_tool_run_left(scratch);
}

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, TearsDownLikeQuitAndLeavesNoChild) {
    Scratch scratch;
    scratch.config(kTwoDatabases);
    scratch.ruvok("sleep=600\n");  // the first status checks are still running
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    ASSERT_TRUE(both_checks_running(scratch)) << scratch.recorded_pids().size();

    ::kill(kavlin.pid(), GetParam());
    auto status = kavlin.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << kavlin.errors();
    EXPECT_EQ(restore_tail(kavlin.output()), kRestore);
    EXPECT_TRUE(kavlin.cooked_again());
    expect_no_tool_run_left(scratch);
}

INSTANTIATE_TEST_SUITE_P(Session, QuitSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGHUP"; });

TEST(Session, ACrashStillSwitchesTheProgramsModesOffFirst) {
    Scratch scratch;
    scratch.config(kTwoDatabases);
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    ::kill(kavlin.pid(), SIGSEGV);
    auto status = kavlin.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(restore_tail(kavlin.output()), kRestore);
    EXPECT_TRUE(kavlin.cooked_again());
}

// The pids under `keys` in the health tool's records, once `runs` runs have
// recorded all of them.
std::vector<pid_t> recorded(const Scratch& scratch, std::vector<std::string> keys, std::size_t runs) {
    std::vector<pid_t> pids;
    kvtest::eventually([&] {
        pids.clear();
        std::size_t complete = 0;
        for (const auto& rec : scratch.ruvok_records()) {
            std::vector<pid_t> found;
            for (const auto& key : keys) {
                const auto at = ("\n" + rec).find("\n" + key + "=");
                if (at != std::string::npos) found.push_back(pid_t(std::stol(rec.substr(at + key.size() + 1))));
            }
            if (found.size() < keys.size()) continue;
            pids.insert(pids.end(), found.begin(), found.end());
            ++complete;
        }
        return complete >= runs;
    });
    return pids;
}

// Each run's own pid and the process it left running.
std::vector<pid_t> hanging_tools(const Scratch& scratch, std::size_t runs) {
    return recorded(scratch, {"pid", "child"}, runs);
}

// Two databases whose status checks hang, each tool with a process it
// started. More than a pipe holds before the child is started and recorded:
// the write ends only once the program reads, which it does after it has
// noted the tool as its own. A loaded machine may run the tool for a while
// before the thread that spawned it runs again, and a tool killed in that
// moment is one no handler and no watchdog knows of yet.
void hang_the_tools(Scratch& scratch) {
    scratch.config(kTwoDatabases);
    scratch.ruvok("stdout_bytes=1048576\nleave_child=1000\nsleep=1000\n");
}

void expect_all_ended(const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        EXPECT_TRUE(kvtest::eventually([p] { return !kvtest::e2e::alive(p); })) << "process " << p << " outlived the program";
}

// However the program is ended from outside, the health tool it was running
// and what the tool had started end too; where a handler runs, the terminal is
// restored as well.
class KilledWhileAToolHangs : public ::testing::TestWithParam<int> {};

TEST_P(KilledWhileAToolHangs, LeavesNeitherTheToolNorWhatItStarted) {
    const int sig = GetParam();
    Scratch scratch;
    hang_the_tools(scratch);
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    const auto pids = hanging_tools(scratch, 2);
    ASSERT_EQ(pids.size(), 4u) << "both status checks, each with the process it started";

    ::kill(kavlin.pid(), sig);
    auto status = kavlin.wait_exit();
    ASSERT_TRUE(status);
    if (sig == SIGINT) {
        // Like SIGTERM: the ordinary way out.
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << kavlin.errors();
    } else {
        EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    if (sig != SIGKILL) {
        EXPECT_EQ(restore_tail(kavlin.output()), kRestore);
        EXPECT_TRUE(kavlin.cooked_again());
    }
    expect_all_ended(pids);
}

INSTANTIATE_TEST_SUITE_P(Session, KilledWhileAToolHangs,
                         ::testing::Values(SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGKILL), [](const auto& info) {
                             switch (info.param) {
                                 case SIGINT: return std::string("SIGINT");
                                 case SIGQUIT: return std::string("SIGQUIT");
                                 case SIGABRT: return std::string("SIGABRT");
                                 case SIGSEGV: return std::string("SIGSEGV");
                                 default: return std::string("SIGKILL");
                             }
                         });

// The watchdogs of `program`: copies of the same executable that hold, at
// descriptor 3, the read end of a pipe whose write end the program holds.
std::vector<pid_t> watchdogs_of(pid_t program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(program) + "/exe", ec);
    if (ec) return {};
    std::vector<std::string> pipes;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(program) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("pipe:")) pipes.push_back(target);
    }
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(program)) continue;
        std::error_code e1, e2;
        if (fs::read_symlink(entry.path() / "exe", e1) != exe || e1) continue;
        const auto held = fs::read_symlink(entry.path() / "fd" / "3", e2).string();
        if (!e2 && std::find(pipes.begin(), pipes.end(), held) != pipes.end()) found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// A watchdog that dies is replaced: a SIGKILL of the program afterwards still
// ends every tool run and what it started.
TEST(Session, AWatchdogThatDiesIsReplaced) {
    Scratch scratch;
    hang_the_tools(scratch);
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    const auto pids = hanging_tools(scratch, 2);
    ASSERT_EQ(pids.size(), 4u) << "both status checks, each with the process it started";
    std::vector<pid_t> first;
    ASSERT_TRUE(kvtest::eventually([&] { return (first = watchdogs_of(kavlin.pid())).size() == 1; }))
        << first.size() << " watchdogs";

    ::kill(first[0], SIGKILL);
    std::vector<pid_t> now;
    EXPECT_TRUE(kvtest::eventually([&] {
        now = watchdogs_of(kavlin.pid());
        return now.size() == 1 && now[0] != first[0];
    })) << "no watchdog took the place of " << first[0];

    ::kill(kavlin.pid(), SIGKILL);
    ASSERT_TRUE(kavlin.wait_exit());
    expect_all_ended(pids);
}

// A tool's child that left the tool's group for a session of its own
// (setsid), and what that child started there, are beyond the group's kill;
// they end at `q` all the same, whether the tool still runs then or has long
// finished.
TEST(Session, WhatAToolStartedInASessionOfItsOwnEndsAtQuit) {
    for (const char* tool : {"leave_session=1000\nsleep=1000\n", "leave_session=1000\n"}) {
        SCOPED_TRACE(tool);
        Scratch scratch;
        scratch.config(kTwoDatabases);
        scratch.ruvok(tool);
        PtyProgram kavlin(scratch);
        ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
        const auto pids = recorded(scratch, {"session_child", "session_grandchild"}, 2);
        ASSERT_EQ(pids.size(), 4u) << "both status checks, each with what it left in a session of its own";

        kavlin.type("q");
        auto status = kavlin.wait_exit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << kavlin.errors();
        EXPECT_TRUE(kvtest::eventually([&] {
            return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return kvtest::e2e::alive(p); });
        })) << "a process in a session of its own outlived the program";
    }
}

// The program inherits what a tool leaves when it ends: the process the tool
// left in a session of its own, out of reach of the group's kill, has the
// program for its parent once the tool is gone, and is collected by it the
// moment it ends, never left a zombie.
TEST(Session, WhatAToolLeftIsCollectedWhileTheProgramRuns) {
    Scratch scratch;
    scratch.config(kTwoDatabases);
    scratch.ruvok("leave_session=1000\n");
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    const auto left = recorded(scratch, {"session_child"}, 2);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(kvtest::eventually([&] {
        return std::all_of(left.begin(), left.end(), [&](pid_t p) { return kvtest::e2e::parent_of(p) == kavlin.pid(); });
    })) << "what the tools left has parents " << kvtest::e2e::parent_of(left[0]) << " and "
        << kvtest::e2e::parent_of(left[1]) << ", not the program " << kavlin.pid();
    for (pid_t p : left) ::kill(p, SIGKILL);
    // Gone from the process table: reaped, not a zombie.
    EXPECT_TRUE(kvtest::eventually([&] { return std::all_of(left.begin(), left.end(), kvtest::gone); }))
        << "what the tools left stayed unreaped";
    EXPECT_FALSE(kavlin.wait_exit(0ms)) << "the program ended early: " << kavlin.errors();

    kavlin.type("q");
    ASSERT_TRUE(kavlin.wait_exit());
}

TEST(Session, AClosedTerminalEndsTheProgramWithStatusOne) {
    Scratch scratch;
    scratch.config(kTwoDatabases);
    scratch.ruvok("sleep=600\n");
    PtyProgram kavlin(scratch);
    ASSERT_TRUE(kavlin.wait_output("audit")) << kavlin.output() << kavlin.errors();
    ASSERT_TRUE(both_checks_running(scratch)) << scratch.recorded_pids().size();

    kavlin.close_terminal();
    auto status = kavlin.wait_exit();
    ASSERT_TRUE(status) << "the program did not notice its terminal went away";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(kavlin.errors().find("kavlin: reading the terminal"), std::string::npos) << kavlin.errors();
    expect_no_tool_run_left(scratch);
}

TEST(Session, TheMonitorChecksEveryDatabaseOnItsIntervalWithinItsPermits) {
    Scratch scratch;
    scratch.config(std::string(kTwoDatabases) + "[[databases]]\nname = \"third\"\nenv = \"SHOP_URL\"\n" +
                   "[settings]\nmax_concurrent_checks = 1\n");
    scratch.ruvok("sleep=1\n");
    const long long started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
    PtyProgram kavlin(scratch, {"--interval", "5"});
    ASSERT_TRUE(kavlin.wait_output("third")) << kavlin.output() << kavlin.errors();
    // Three checks at once on the first tick, three more on the second, one at a time.
    EXPECT_TRUE(kvtest::eventually([&] { return scratch.ruvok_records().size() >= 6; }));
    std::vector<std::pair<long long, long long>> runs;
    for (const auto& rec : scratch.ruvok_records()) {
        auto field = [&](const std::string& key) {
            auto at = rec.find(key + "=");
            return at == std::string::npos ? -1LL : std::stoll(rec.substr(at + key.size() + 1));
        };
        runs.emplace_back(field("start_ns"), field("end_ns"));
    }
    kavlin.type("q");
    ASSERT_TRUE(kavlin.wait_exit());
    ASSERT_GE(runs.size(), 6u);
    std::sort(runs.begin(), runs.end());
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        if (runs[i].second > 0) {
            EXPECT_LE(runs[i].second, runs[i + 1].first) << "two runs at once";
        }
    }
    // The second tick came one interval after the first, which came after the
    // program started. (The fakes read the same monotonic clock as this test.)
    EXPECT_GE(runs[3].first - started_ns, 5'000'000'000LL);
}

}  // namespace
