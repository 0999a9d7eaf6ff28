#include "term/crash.h"

#include "proc/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <time.h>
#include <utility>
#include <unistd.h>

namespace kv::term::crash {
namespace {

struct ByteSlot {
    std::atomic<bool> armed{false};
    int fd = -1;
    size_t len = 0;
    char bytes[slot_capacity];
};

struct TermiosSlot {
    std::atomic<bool> armed{false};
    int fd = -1;
    termios saved{};
};

ByteSlot g_before, g_after;
TermiosSlot g_termios;
std::atomic<detail::TcsetattrFn> g_tcsetattr{&::tcsetattr};

// 0 = not run, 1 = running, 2 = done.
std::atomic<int> g_state{0};

// Ordinary writes to the terminal in progress (see detail::OutputGuard), and
// whether this thread is making one: a signal may arrive in the middle of it.
std::atomic<int> g_writers{0};
thread_local bool t_writing = false;

struct Taken {
    int sig;
    struct sigaction previous;
    bool installed;
};
Taken g_signals[] = {
    {SIGSEGV, {}, false}, {SIGBUS, {}, false}, {SIGFPE, {}, false}, {SIGILL, {}, false},
    {SIGABRT, {}, false}, {SIGSYS, {}, false},
    {SIGHUP, {}, false},  {SIGINT, {}, false}, {SIGQUIT, {}, false}, {SIGTERM, {}, false},
};
bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }
bool is_termination(int sig) { return sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM; }

// Whether a signal came from kill, raise or sigqueue rather than from the
// CPU. The codes differ between systems (Linux uses values <= 0, FreeBSD
// positive SI_* constants).
bool sent_by_a_process(const siginfo_t* info) {
    if (!info) return true;
    switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
#ifdef SI_TKILL
    case SI_TKILL:
#endif
#ifdef SI_LWP
    case SI_LWP:
#endif
        return true;
    default:
        return info->si_code <= 0;
    }
}

std::terminate_handler g_previous_terminate = nullptr;

void write_slot(const ByteSlot& s) {
    if (!s.armed.load(std::memory_order_acquire)) return;
    const char* p = s.bytes;
    size_t left = s.len;
    while (left > 0) {
        ssize_t n = ::write(s.fd, p, left);
        if (n > 0) { p += n; left -= size_t(n); continue; }
        if (n < 0 && errno == EINTR) continue;
        return;  // nothing sensible to do about a failing terminal here
    }
}

void run_restore_once() {
    int expected = 0;
    if (!g_state.compare_exchange_strong(expected, 1)) {
        // Another thread is restoring: give it a moment to finish before this
        // thread goes on to die, but never wait forever (it may be us).
        for (int i = 0; i < 100 && g_state.load() == 1; ++i) {
            timespec ts{0, 10'000'000};
            nanosleep(&ts, nullptr);
        }
        return;
    }
    int saved_errno = errno;
    // A frame another thread is writing finishes first (for a moment at most:
    // it may be stuck on the terminal), and none starts after this point, so
    // the restore is the last thing the terminal gets.
    const int own = t_writing ? 1 : 0;
    for (int i = 0; i < 100 && g_writers.load() > own; ++i) {
        timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    write_slot(g_before);
    if (g_termios.armed.load(std::memory_order_acquire)) {
        auto fn = g_tcsetattr.load();
        while (fn(g_termios.fd, TCSANOW, &g_termios.saved) < 0 && errno == EINTR) {}
    }
    write_slot(g_after);
    errno = saved_errno;
    g_state.store(2);
}

Taken* taken_for(int sig) {
    for (auto& t : g_signals)
        if (t.sig == sig && t.installed) return &t;
    return nullptr;
}

// While the program is ready to quit the ordinary way (route_quit_to), the
// first termination signal only asks it to: a byte on the descriptor.
constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};
std::atomic<int> g_quit_fd{-1};
std::atomic<int> g_quit_received{0};
struct sigaction g_quit_previous[std::size(kQuitSignals)] {};
bool g_quit_routed[std::size(kQuitSignals)] {};

bool asks_to_quit(int sig) {
    if (sig != SIGTERM && sig != SIGHUP && sig != SIGINT) return false;
    const int fd = g_quit_fd.load();
    if (fd < 0 || g_quit_received.fetch_add(1) != 0) return false;
    const int saved_errno = errno;
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
    errno = saved_errno;
    return true;
}

void on_signal(int sig, siginfo_t* info, void*) {
    if (asks_to_quit(sig)) return;
    // The children first: they would outlive us, re-parented, holding on to
    // whatever they were doing.
    proc::kill_all_now();
    run_restore_once();
    Taken* t = taken_for(sig);
    if (t) sigaction(sig, &t->previous, nullptr);
    else signal(sig, SIG_DFL);
    // A fault raised by the CPU happens again when the handler returns, now
    // under the previous disposition, with its real address. Anything sent
    // (kill, raise, abort) is sent again.
    if (is_fault(sig) && !sent_by_a_process(info)) return;
    raise(sig);
}

void on_terminate() {
    proc::kill_all_now();
    run_restore_once();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void at_exit_restore() {
    // Only matters when the process exits while a terminal is still raw; a
    // normal shutdown has cleared every slot by then.
    if (g_before.armed.load() || g_termios.armed.load() || g_after.armed.load()) run_restore_once();
}

bool set_slot(ByteSlot& s, int fd, std::string_view bytes) {
    s.armed.store(false, std::memory_order_release);
    if (bytes.size() > slot_capacity) return false;
    s.fd = fd;
    std::memcpy(s.bytes, bytes.data(), bytes.size());
    s.len = bytes.size();
    s.armed.store(true, std::memory_order_release);
    return true;
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto& t : g_signals) {
            struct sigaction current {};
            if (sigaction(t.sig, nullptr, &current) < 0) continue;
            bool is_default = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
            bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
            if (ignored) continue;
            if (is_termination(t.sig) && !is_default) continue;
            struct sigaction sa {};
            sa.sa_sigaction = on_signal;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            t.previous = current;
            t.installed = true;
            if (sigaction(t.sig, &sa, nullptr) < 0) t.installed = false;
        }
        g_previous_terminate = std::set_terminate(on_terminate);
        std::atexit(at_exit_restore);
    });
}

void set_termios(int fd, const termios& saved) {
    g_termios.armed.store(false, std::memory_order_release);
    g_termios.fd = fd;
    g_termios.saved = saved;
    g_termios.armed.store(true, std::memory_order_release);
}
void clear_termios() { g_termios.armed.store(false, std::memory_order_release); }

bool set_before(int fd, std::string_view bytes) { return set_slot(g_before, fd, bytes); }
void clear_before() { g_before.armed.store(false, std::memory_order_release); }
bool set_after(int fd, std::string_view bytes) { return set_slot(g_after, fd, bytes); }
void clear_after() { g_after.armed.store(false, std::memory_order_release); }

void restore_now() { run_restore_once(); }

int route_quit_to(int fd) {
    g_quit_received.store(0);
    g_quit_fd.store(fd);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
        g_quit_routed[i] = false;
        // Ignored by whoever started us (nohup, say): it stays ignored.
        if (sigaction(kQuitSignals[i], nullptr, &g_quit_previous[i]) == 0 &&
            !(g_quit_previous[i].sa_flags & SA_SIGINFO) && g_quit_previous[i].sa_handler == SIG_IGN)
            continue;
        if (sigaction(kQuitSignals[i], &sa, &g_quit_previous[i]) == 0) {
            g_quit_routed[i] = true;
            continue;
        }
        const int err = errno;
        stop_quit_route();  // puts back what was taken so far
        return err;
    }
    return 0;
}

void stop_quit_route() {
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i)
        if (std::exchange(g_quit_routed[i], false)) sigaction(kQuitSignals[i], &g_quit_previous[i], nullptr);
    g_quit_fd.store(-1);
}

namespace detail {
void set_tcsetattr(TcsetattrFn fn) { g_tcsetattr.store(fn ? fn : &::tcsetattr); }

OutputGuard::OutputGuard() {
    g_writers.fetch_add(1);
    if (g_state.load() != 0) {
        g_writers.fetch_sub(1);
        return;
    }
    t_writing = true;
    open_ = true;
}

OutputGuard::~OutputGuard() {
    if (!open_) return;
    t_writing = false;
    g_writers.fetch_sub(1);
}
}  // namespace detail

}  // namespace kv::term::crash
