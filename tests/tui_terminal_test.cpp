// The full-screen terminal on a pseudo-terminal: set-up, frames, restore.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#endif

#include "term/sequences.h"
#include "tui/terminal.h"
#include "tui/widgets.h"
#include "support/pty_util.h"
#include "support/vterm.h"

using namespace kv;
using namespace kv::tui;
namespace seq = kv::term::seq;

namespace {

// Defaults to a 20 by 4 window, the size the tests below expect Terminal::size to report.
struct Pty : kvtest::Pty {
    explicit Pty(std::uint16_t cols = 20, std::uint16_t rows = 4) : kvtest::Pty(cols, rows) {}
};

// Only the four flag words are compared, not the control characters or line speeds.
bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// Draws two lines: plain ASCII, then wide characters in the error style, which the terminal shows
// in red.
void hello(Frame& f) { f.render(Paragraph({"hello", Line("中文", role::error)}), f.area()); }

TEST(Terminal, SessionFromOpenToRestore) {
    Pty pty;
    termios cooked = pty.attrs();
    auto t = Terminal::open(pty.slave, pty.slave);
    ASSERT_TRUE(t) << t.error().full();
    // ICANON cleared shows that open switched the terminal to raw mode. Open writes only the
    // alternate-screen switch, and the cursor stays visible until the first draw.
    EXPECT_FALSE(pty.attrs().c_lflag & ICANON);
    EXPECT_EQ(pty.drain(), seq::enter_alt_screen);
    EXPECT_EQ(t->size(), (term::Size{20, 4}));
    EXPECT_FALSE(t->cursor_hidden());

    kv::tui::testing::VTerminal vt(20, 4);
    ASSERT_TRUE(t->draw(hello));
    std::string frame = pty.drain();
    // The first frame ends by hiding the cursor.
    EXPECT_TRUE(frame.ends_with(seq::cursor_hide));
    vt.write(frame);
    EXPECT_EQ(vt.text_lines()[0], "hello               ");
    EXPECT_EQ(vt.text_lines()[1], "中文                ");
    EXPECT_EQ(vt.cell(0, 1).fg, int(Color::Red));
    EXPECT_TRUE(t->cursor_hidden());

    // Nothing changed, nothing written; the cursor is hidden once.
    ASSERT_TRUE(t->draw(hello));
    EXPECT_EQ(pty.drain(), "");

    ASSERT_TRUE(t->draw([](Frame& f) { f.render(Paragraph({"help"}), f.area()); }));
    // This frame is a diff against the previous one, so it is shorter than the full frame, and it
    // blanks the row that held the wide characters.
    std::string diff = pty.drain();
    EXPECT_LT(diff.size(), frame.size());
    vt.write(diff);
    EXPECT_EQ(vt.text_lines()[0], "help                ");
    EXPECT_EQ(vt.text_lines()[1], "                    ");

    // Raw mode off first, then the alternate screen; the cursor last.
    ASSERT_TRUE(t->restore());
    EXPECT_TRUE(same(pty.attrs(), cooked));
    EXPECT_EQ(pty.drain(), seq::leave_alt_screen);
    // A second restore writes nothing, and show_cursor behaves the same way: each step is undone
    // only once.
    ASSERT_TRUE(t->restore());
    EXPECT_EQ(pty.drain(), "");
    ASSERT_TRUE(t->show_cursor());
    EXPECT_EQ(pty.drain(), seq::cursor_show);
    ASSERT_TRUE(t->show_cursor());
    EXPECT_EQ(pty.drain(), "");
}

TEST(Terminal, SizeChangeClearsAndRedraws) {
    Pty pty;
    auto t = Terminal::open(pty.slave, pty.slave);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->draw(hello));
    pty.drain();
    // The next draw reads the new size, starts with a full clear and redraws everything at 30 by
    // 6.
    pty.resize(30, 6);
    ASSERT_TRUE(t->draw(hello));
    EXPECT_EQ(t->size(), (term::Size{30, 6}));
    std::string out = pty.drain();
    EXPECT_TRUE(out.starts_with("\x1b[2J")) << ::testing::PrintToString(out);
    kv::tui::testing::VTerminal vt(30, 6);
    vt.write(out);
    EXPECT_EQ(vt.text_lines()[0], "hello" + std::string(25, ' '));
}

TEST(Terminal, ReleasingRestoresEverything) {
    Pty pty;
    termios cooked = pty.attrs();
    {
        auto t = Terminal::open(pty.slave, pty.slave);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->draw(hello));
        pty.drain();
    }
    // Leaving the scope releases the Terminal. That puts back the cooked settings, then writes the
    // switch off the alternate screen and, after it, the cursor show.
    EXPECT_TRUE(same(pty.attrs(), cooked));
    EXPECT_EQ(pty.drain(), std::string(seq::leave_alt_screen) + std::string(seq::cursor_show));
}

TEST(Terminal, WriteErrorsAreReturned) {
    Pty pty;
    // The third argument replaces the size query with a fixed 10 by 2, and the message check shows
    // the failure comes from writing the frame.
    auto t = Terminal::open(pty.slave, pty.slave, [](int) -> Result<term::Size> { return term::Size{10, 2}; });
    ASSERT_TRUE(t);
    close(pty.master);
    pty.master = -1;
    auto r = t->draw(hello);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("writing to the terminal"), std::string::npos) << r.error().full();
}

TEST(Terminal, SetUpFailuresUndoWhatWasDone) {
    Pty pty;
    termios cooked = pty.attrs();
    // The size step fails after the alternate screen was entered. Open therefore leaves that
    // screen again and restores the cooked settings before returning the error under its prefix.
    auto t = Terminal::open(pty.slave, pty.slave, [](int) -> Result<term::Size> { return fail("no size here"); });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().full(), "failed to initialize terminal: no size here");
    EXPECT_TRUE(same(pty.attrs(), cooked));
    EXPECT_EQ(pty.drain(), std::string(seq::enter_alt_screen) + std::string(seq::leave_alt_screen));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe is not a terminal, so open fails at its first step, reading the terminal settings.
    auto not_tty = Terminal::open(p[0], p[1]);
    ASSERT_FALSE(not_tty);
    EXPECT_TRUE(not_tty.error().full().starts_with("failed to initialize terminal: reading the terminal settings"));
    close(p[0]);
    close(p[1]);
}

TEST(Terminal, ACrashMidSessionLeavesTheScreenAndShowsTheCursor) {
    Pty pty;
    termios cooked = pty.attrs();
    pid_t pid = fork();
    // In the child, stderr goes to /dev/null. Exit code 100 marks a failed set-up, while a
    // successful draw ends in abort, which the parent requires to be SIGABRT.
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        auto t = Terminal::open(pty.slave, pty.slave);
        if (!t || !t->draw(hello)) _exit(100);
        abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Even though the process died by the signal, the output after the frame's cursor hide still
    // leaves the screen and shows the cursor, and the settings are back to cooked.
    std::string out = pty.drain();
    EXPECT_TRUE(out.starts_with(seq::enter_alt_screen));
    EXPECT_TRUE(out.ends_with(std::string(seq::cursor_hide) + std::string(seq::leave_alt_screen) +
                              std::string(seq::cursor_show)));
    EXPECT_TRUE(same(pty.attrs(), cooked));
}

}  // namespace
