// The input thread on a pseudo-terminal, and the quit signals.
#include "app/text_input.h"
#include "main/input.h"
#include "main/signals.h"
#include "support/eventually.h"
#include "support/pty_util.h"
#include "term/crash.h"
#include "term/raw_mode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::AppEvent;

std::optional<AppEvent> next(kv::Receiver<AppEvent>& rx, std::chrono::milliseconds bound = kvtest::kHangBound) {
    return rx.recv_until(std::chrono::steady_clock::now() + bound);
}

// A terminal in the mode the program runs it in.
void make_raw(const kvtest::Pty& pty) {
    termios t = pty.attrs();
    kv::term::make_raw(t);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
}

TEST(InputThread, ForwardsKeysAndPastesAndStopsBeforeReadingMore) {
    kvtest::Pty pty;
    make_raw(pty);
    auto [tx, rx] = kv::channel<AppEvent>();
    auto input = kv::InputThread::start(pty.slave, tx);
    ASSERT_TRUE(input) << input.error().full();

    ASSERT_EQ(::write(pty.master, "\x03", 1), 1);
    auto key = next(rx);
    ASSERT_TRUE(key && key->get<AppEvent::Key>());
    EXPECT_EQ(key->get<AppEvent::Key>()->press, kv::term::Key::character(U'c', kv::term::Modifiers::Control));

    const std::string paste = "\x1b[200~select 1\nfrom t\x1b[201~";
    ASSERT_EQ(::write(pty.master, paste.data(), paste.size()), ssize_t(paste.size()));
    auto pasted = next(rx);
    ASSERT_TRUE(pasted && pasted->get<AppEvent::Paste>());
    EXPECT_EQ(pasted->get<AppEvent::Paste>()->text, "select 1\nfrom t");

    (*input)->stop();
    EXPECT_FALSE((*input)->failure());
    // What is typed after the program has stopped is left for whoever reads next.
    ASSERT_EQ(::write(pty.master, "ls\r", 3), 3);
    pollfd readable{pty.slave, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, int(kvtest::kHangBound.count())), 1) << "the typed bytes never arrived";
    ::fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    char buf[8] = {};
    EXPECT_EQ(::read(pty.slave, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 2), "ls");
    EXPECT_FALSE(rx.try_recv());
}

TEST(InputThread, ATerminalThatGoesAwayAsksToQuit) {
    kvtest::Pty pty;
    auto [tx, rx] = kv::channel<AppEvent>();
    auto input = kv::InputThread::start(pty.slave, tx);
    ASSERT_TRUE(input);
    ::close(pty.master);
    pty.master = -1;
    auto quit = next(rx);
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->get<AppEvent::Quit>());
    (*input)->stop();
    ASSERT_TRUE((*input)->failure());
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "writing to the terminal: " << std::strerror(errno);
        bytes.remove_prefix(std::size_t(n));
    }
}

// The characters of the next `count` keys received, in order; fewer when
// anything else arrives or nothing does.
std::string keys_typed(kv::Receiver<AppEvent>& rx, std::size_t count) {
    std::string typed;
    while (typed.size() < count) {
        auto e = next(rx);
        if (!e) break;
        if (const auto* key = e->get<AppEvent::Key>()) typed += char(key->press.ch);
        else if (const auto* keys = e->get<AppEvent::Keys>())
            for (const auto& press : keys->presses) typed += char(press.ch);
        else break;
    }
    return typed;
}

// Through the real thread: the paste bound is the largest input's, and typed
// keys come out in order however the reads split them.
TEST(InputThread, PastesAreHeldUpToWhatAnInputTakes) {
    kvtest::Pty pty;
    make_raw(pty);
    auto [tx, rx] = kv::channel<AppEvent>();
    auto input = kv::InputThread::start(pty.slave, tx);
    ASSERT_TRUE(input) << input.error().full();
    for (std::size_t length : {kv::kPasteCap, kv::kPasteCap + 1}) {
        SCOPED_TRACE(length);
        // Written from another thread: the terminal holds less than the paste.
        std::thread writer([&, length] { write_all(pty.master, "\x1b[200~" + std::string(length, 'p') + "\x1b[201~"); });
        auto pasted = next(rx);
        writer.join();
        ASSERT_TRUE(pasted && pasted->get<AppEvent::Paste>());
        const auto& paste = *pasted->get<AppEvent::Paste>();
        if (length <= kv::kPasteCap) {
            EXPECT_EQ(paste.text, std::string(length, 'p'));
            EXPECT_EQ(paste.dropped, 0u);
        } else {
            EXPECT_EQ(paste.text, "");
            EXPECT_EQ(paste.dropped, length);
        }
    }
    write_all(pty.master, "abc");
    EXPECT_EQ(keys_typed(rx, 3), "abc");
    (*input)->stop();
}

// Keys typed (or sent by a multiplexer) faster than the main loop takes
// them: once the loop is a backlog behind, the thread stops reading and the
// terminal holds the rest; taking the queued events lets it read on. No key
// is lost or reordered, and stopping the thread ends its wait.
TEST(InputThread, AFullQueueMakesTheReaderWaitAndLosesNoKey) {
    kvtest::Pty pty;
    make_raw(pty);
    auto [tx, rx] = kv::channel<AppEvent>();
    auto input = kv::InputThread::start(pty.slave, tx);
    ASSERT_TRUE(input) << input.error().full();
    auto letters = [](std::size_t n, std::size_t from) {
        std::string text(n, ' ');
        for (std::size_t i = 0; i < n; ++i) text[i] = char('a' + (from + i) % 26);
        return text;
    };
    const std::size_t sent = kv::kInputBacklog + (32 << 10);
    std::thread writer([&] { write_all(pty.master, letters(sent, 0)); });

    ASSERT_TRUE(kvtest::eventually([&] { return rx.waiting_for_room() == 1; })) << "the reader never waited";
    EXPECT_GE(rx.backlog(), kv::kInputBacklog);
    EXPECT_LT(rx.backlog(), sent) << "the reader read everything before it waited";

    const std::string typed = keys_typed(rx, sent);
    writer.join();
    EXPECT_EQ(typed.size(), sent) << "keys lost";
    EXPECT_TRUE(typed == letters(sent, 0)) << "keys reordered";
    EXPECT_EQ(rx.backlog(), 0u);

    // Full again: stopping the thread ends the wait, and it leaves the
    // terminal's bytes unread.
    std::thread again([&] { write_all(pty.master, letters(kv::kInputBacklog + 1, 0)); });
    ASSERT_TRUE(kvtest::eventually([&] { return rx.waiting_for_room() == 1; })) << "the reader never waited again";
    (*input)->stop();
    EXPECT_FALSE((*input)->failure());
    again.join();
}

TEST(InputThread, KeysOfOneReadTravelAsOneEvent) {
    using kv::term::Key;
    const kv::term::Mouse move{kv::term::MouseKind::Move, kv::term::MouseButton::Left, 1, 1, {}};
    std::vector<AppEvent> batch;
    for (kv::term::Event e : std::vector<kv::term::Event>{Key::character('a'), Key::character('b'), move,
                                                          Key::character('c'), kv::term::Paste{"p"},
                                                          Key::character('d'), Key::of(kv::term::KeyCode::Enter),
                                                          Key::character('e')})
        kv::add_to_batch(batch, std::move(e));
    // Each event as a short text: keys by their characters, Enter as "\n".
    std::vector<std::string> seen;
    auto press = [](const Key& k) { return k.code == kv::term::KeyCode::Enter ? std::string("\n") : std::string(1, char(k.ch)); };
    for (const auto& e : batch) {
        if (const auto* key = e.get<AppEvent::Key>()) seen.push_back("key " + press(key->press));
        else if (const auto* keys = e.get<AppEvent::Keys>()) {
            std::string all;
            for (const auto& k : keys->presses) all += press(k);
            seen.push_back("keys " + all);
        } else if (e.get<AppEvent::Mouse>()) seen.push_back("mouse");
        else if (const auto* paste = e.get<AppEvent::Paste>()) seen.push_back("paste " + paste->text);
        else seen.push_back("other");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"keys ab", "mouse", "key c", "paste p", "keys d\ne"}));
}

TEST(InputThread, ResizeAndMouseReportsBecomeTheirEvents) {
    EXPECT_EQ(std::get<AppEvent::Resize>(kv::to_app_event(kv::term::Resize{120, 40}).value).width, 120);
    EXPECT_EQ(std::get<AppEvent::Resize>(kv::to_app_event(kv::term::Resize{120, 40}).value).height, 40);
    kv::term::Mouse m{kv::term::MouseKind::Move, kv::term::MouseButton::Left, 7, 3, {}};
    EXPECT_EQ(std::get<AppEvent::Mouse>(kv::to_app_event(m).value).input, m);
}

// With no descriptor left the reader cannot be opened, and the error says
// that, not that a thread could not be started. Run in a child, whose
// descriptors may all be used up.
TEST(InputThread, AReaderThatCannotOpenIsNamed) {
    kvtest::Pty pty;
    auto start_without_descriptors = [&pty] {
        rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(2);
        while (::dup(pty.slave) >= 0) {}
        auto [tx, rx] = kv::channel<AppEvent>();
        auto input = kv::InputThread::start(pty.slave, tx);
        if (input) std::_Exit(3);
        std::fprintf(stderr, "%s\n", input.error().full().c_str());
        std::_Exit(0);
    };
    EXPECT_EXIT(start_without_descriptors(), ::testing::ExitedWithCode(0),
                "^failed to open the terminal input reader: .*Too many open files");
}

TEST(QuitSignals, TheFirstSignalAsksToQuit) {
    auto signals = kv::QuitSignals::install();
    ASSERT_TRUE(signals) << signals.error().full();
    auto [tx, rx] = kv::channel<AppEvent>();
    ASSERT_TRUE(signals->forward_to(tx));
    EXPECT_FALSE(rx.try_recv());
    ::raise(SIGTERM);
    auto quit = rx.recv();
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->get<AppEvent::Quit>());
}

// Started with SIGHUP ignored (nohup), the program keeps it ignored while
// the others still ask it to quit, and leaves it ignored afterwards.
TEST(QuitSignals, ASignalIgnoredAtStartStaysIgnored) {
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        {
            auto signals = kv::QuitSignals::install();
            if (!signals) ::_exit(10);
            // raise() runs a handler before it returns, so a byte would be there now.
            ::raise(SIGHUP);
            pollfd p{signals->fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) ::_exit(11);
            ::raise(SIGTERM);
            if (::poll(&p, 1, 0) != 1) ::_exit(12);
        }  // puts the handlers back
        struct sigaction now {};
        ::sigaction(SIGHUP, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_IGN) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: SIGHUP asked to quit; 12: SIGTERM did not; 13: SIGHUP not ignored after";
}

TEST(QuitSignals, ASecondSignalRestoresAtOnceAndDiesByIt) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        auto signals = kv::QuitSignals::install();
        if (!signals) ::_exit(10);
        // The crash path's first bytes stand for the program's own modes.
        kv::term::crash::set_before(report[1], "restored\n");
        ::raise(SIGHUP);
        pollfd p{signals->fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) ::_exit(11);
        (void)!::write(report[1], "quit asked\n", 11);
        ::raise(SIGTERM);
        ::_exit(12);  // not reached: the second signal ends the process
    }
    ::close(report[1]);
    std::string seen;
    char buf[64];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(seen, "quit asked\nrestored\n");
}

}  // namespace
