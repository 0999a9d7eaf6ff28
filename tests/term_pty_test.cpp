// Raw mode, the crash path and the input reader against a real pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

#include "term/crash.h"
#include "term/raw_mode.h"
#include "term/reader.h"
#include "term/sequences.h"
#include "support/pty_util.h"
#include "support/term_test_util.h"

using namespace kv::term;

namespace {

using kvtest::Pty;

// Far above the pastes these tests send.
constexpr std::size_t kReaderPasteLimit = 1 << 16;

termios attrs(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

bool same_termios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(RawMode, SwitchesEveryFlagAndRestores) {
    Pty pty;
    termios before = attrs(pty.slave);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        auto raw = RawMode::enable(pty.slave);
        ASSERT_TRUE(raw) << raw.error().full();
        termios t = attrs(pty.slave);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_FALSE(t.c_iflag & (IXON | ICRNL));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_TRUE(raw->restore());
        EXPECT_TRUE(same_termios(attrs(pty.slave), before));
        // Raw again; this time the destructor restores.
        raw = RawMode::enable(pty.slave);
        ASSERT_TRUE(raw);
    }
    EXPECT_TRUE(same_termios(attrs(pty.slave), before));
}

TEST(RawMode, NotATerminalIsAnError) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto raw = RawMode::enable(p[0]);
    ASSERT_FALSE(raw);
    EXPECT_NE(raw.error().full().find("reading the terminal settings"), std::string::npos);
    close(p[0]);
    close(p[1]);
}

// ---- crash path: each case runs in a forked child that dies -------------

int g_marker_fd = -1;
int marking_tcsetattr(int fd, int act, const termios* t) {
    // Shows in the byte stream where the termios restore happened.
    (void)!write(g_marker_fd, "<termios>", 9);
    return tcsetattr(fd, act, t);
}

struct ChildResult {
    int status = 0;
    std::string bytes;
};

// Forks a child that puts the pty's slave into raw mode with the program's
// and the library's restore bytes armed, then runs `die`.
template <class F>
ChildResult run_crashing_child(Pty& pty, F die) {
    pid_t pid = fork();
    if (pid == 0) {
        // Keep the default and sanitizer reports out of the test log.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        g_marker_fd = pty.slave;
        crash::detail::set_tcsetattr(marking_tcsetattr);
        auto raw = RawMode::enable(pty.slave);
        if (!raw) _exit(100);
        std::string program = std::string(seq::mouse_off) + std::string(seq::paste_off) + std::string(seq::pointer_reset);
        if (!crash::set_before(pty.slave, program)) _exit(101);
        if (!crash::set_after(pty.slave, std::string(seq::leave_alt_screen) + std::string(seq::cursor_show))) _exit(102);
        (void)!write(pty.slave, "<running>", 9);
        die();
        _exit(103);  // not reached when `die` kills the process
    }
    ChildResult r;
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    r.bytes = pty.drain();
    return r;
}

const std::string expected_restore = "<running>" + std::string(seq::mouse_off) + std::string(seq::paste_off) +
                                     std::string(seq::pointer_reset) + "<termios>" +
                                     std::string(seq::leave_alt_screen) + std::string(seq::cursor_show);

TEST(CrashPath, RestoresInOrderThenDiesOfTheSameCause) {
    struct Way {
        const char* name;
        void (*die)();
        int signal;  // 0: any abnormal end will do (a sanitizer may report first)
    };
    const Way ways[] = {
        {"abort", [] { abort(); }, SIGABRT},
        {"terminate", [] { std::terminate(); }, SIGABRT},
        {"sigterm", [] { raise(SIGTERM); }, SIGTERM},
        {"sighup", [] { raise(SIGHUP); }, SIGHUP},
        {"raised sigsegv", [] { raise(SIGSEGV); }, 0},
        {"sigbus", [] { raise(SIGBUS); }, 0},
        {"bad address", [] {
             // Not null: a sanitizer's own null check would end the process
             // before any signal.
             int* volatile p = reinterpret_cast<int*>(std::uintptr_t(16));
             *p = 1;
         }, 0},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Pty pty;
        termios before = attrs(pty.slave);
        auto r = run_crashing_child(pty, way.die);
        // The restore ran exactly once, in order: program modes, termios,
        // alternate screen, cursor.
        EXPECT_EQ(r.bytes, expected_restore);
        EXPECT_TRUE(same_termios(attrs(pty.slave), before));
        if (way.signal) {
            ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
            EXPECT_EQ(WTERMSIG(r.status), way.signal);
        } else {
            EXPECT_TRUE(WIFSIGNALED(r.status) || (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0 &&
                                                  WEXITSTATUS(r.status) < 100));
        }
    }
}

TEST(CrashPath, ExitWhileRawStillRestores) {
    Pty pty;
    termios before = attrs(pty.slave);
    auto r = run_crashing_child(pty, [] { exit(7); });
    EXPECT_EQ(r.bytes, expected_restore);
    EXPECT_TRUE(same_termios(attrs(pty.slave), before));
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 7);
}

TEST(CrashPath, NothingIsWrittenAfterANormalRestore) {
    Pty pty;
    auto r = run_crashing_child(pty, [] {
        crash::clear_before();
        crash::clear_after();
        crash::clear_termios();
        abort();
    });
    EXPECT_EQ(r.bytes, "<running>");
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
}

// Another thread draws: what it wrote before the restore goes out before it,
// and what it tries after fails, so no frame lands on the shell's screen once
// the program's modes are off. (It writes one frame per permit, so nothing
// fills the terminal while the parent only waits.)
TEST(CrashPath, TheRestoreIsTheTerminalsLastWord) {
    Pty pty;
    auto r = run_crashing_child(pty, [] {
        const int fd = g_marker_fd;  // the slave
        std::atomic<int> permits{3}, written{0}, refused{0};
        std::thread drawing([&] {
            for (int done = 0; done < 5;) {
                if (permits.load() <= done) {
                    std::this_thread::yield();
                    continue;
                }
                if (!write_all(fd, "<frame>")) ++refused;
                written = ++done;
            }
        });
        while (written < 3) std::this_thread::yield();
        crash::restore_now();
        permits = 5;
        drawing.join();
        _exit(refused == 2 ? 0 : 104);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << "a frame after the restore was not refused";
    EXPECT_EQ(r.bytes, "<running><frame><frame><frame>" + expected_restore.substr(9));
}

TEST(CrashPath, SlotsRefuseOversizedBytes) {
    EXPECT_FALSE(crash::set_before(1, std::string(crash::slot_capacity + 1, 'x')));
    EXPECT_TRUE(crash::set_before(1, std::string(crash::slot_capacity, 'x')));
    crash::clear_before();
}

// ---- input reader --------------------------------------------------------

struct RawPty : Pty {
    std::optional<RawMode> raw;
    RawPty() {
        auto r = RawMode::enable(slave);
        if (r) raw.emplace(std::move(*r));
        else ADD_FAILURE() << r.error().full();
    }
    void type(std::string_view bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

Event read_one(InputReader& r) {
    auto e = r.read();
    if (!e) {
        ADD_FAILURE() << e.error().full();
        return Resize{};
    }
    if (!*e) {
        ADD_FAILURE() << "reader stopped";
        return Resize{};
    }
    return **e;
}

TEST(InputReader, DecodesWhatTheTerminalSends) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    // Ctrl+C arrives as a key in raw mode, not as a signal.
    pty.type("a\x1b[A\x03\x1b[Z\x1b[<35;3;4M");
    EXPECT_EQ(read_one(*reader), Event(Key::character('a')));
    EXPECT_EQ(read_one(*reader), Event(Key::of(KeyCode::Up)));
    EXPECT_EQ(read_one(*reader), Event(Key::character('c', Modifiers::Control)));
    EXPECT_EQ(read_one(*reader), Event(Key::of(KeyCode::BackTab, Modifiers::Shift)));
    EXPECT_EQ(read_one(*reader), Event(Mouse{MouseKind::Move, MouseButton::Left, 2, 3, {}}));
    pty.type("\x1b[200~multi\r\nline");
    pty.type(" paste\x1b[201~");
    EXPECT_EQ(read_one(*reader), Event(Paste{"multi\r\nline paste"}));
}

TEST(InputReader, LoneEscapeArrivesAfterTheTimeout) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    pty.type("\x1b");
    EXPECT_EQ(read_one(*reader), Event(Key::of(KeyCode::Esc)));
    pty.type("\x1b" "b");
    EXPECT_EQ(read_one(*reader), Event(Key::character('b', Modifiers::Alt)));
}

TEST(InputReader, ReportsResizeFromSigwinch) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    // The pty's session is not ours, so the kernel does not signal us.
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    EXPECT_EQ(read_one(*reader), Event(Resize{132, 43}));
    pty.type("z");
    EXPECT_EQ(read_one(*reader), Event(Key::character('z')));
}

TEST(InputReader, StopWakesABlockedReadFromAnotherThread) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    std::atomic<int> outcome{-1};
    std::thread t([&] {
        auto e = reader->read();
        outcome = !e ? 2 : (*e ? 1 : 0);
    });
    reader->stop();
    t.join();
    EXPECT_EQ(outcome.load(), 0);
    // Stopping is for good, even with input waiting.
    pty.type("x");
    auto e = reader->read();
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
}

TEST(InputReader, StopDropsEventsAlreadyDecoded) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    // One read decodes both keys; the second must not come out after stop().
    pty.type("xy");
    EXPECT_EQ(read_one(*reader), Event(Key::character('x')));
    reader->stop();
    auto e = reader->read();
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
}

TEST(InputReader, TerminalGoneIsAnError) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    close(pty.master);
    pty.master = -1;
    auto e = reader->read();
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().full().find("reading the terminal"), std::string::npos);
}

TEST(InputReader, SignalsDoNotEndTheRead) {
    RawPty pty;
    auto reader = InputReader::open(pty.slave, kReaderPasteLimit);
    ASSERT_TRUE(reader);
    static std::atomic<int> handled{0};
    handled = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++handled; };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);  // no SA_RESTART: poll sees EINTR
    std::atomic<bool> reading{false}, done{false};
    std::thread t([&] {
        reading = true;
        EXPECT_EQ(read_one(*reader), Event(Key::character('k')));
        done = true;
    });
    while (!reading) std::this_thread::yield();
    // Each signal once the one before has been handled: most of them find the
    // read waiting.
    for (int i = 0; i < 200 && !done; ++i) {
        pthread_kill(t.native_handle(), SIGUSR1);
        while (handled <= i && !done) std::this_thread::yield();
    }
    pty.type("k");
    t.join();
}

}  // namespace
