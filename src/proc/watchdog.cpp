// The watchdog: a process outside this one's tree that outlives it and kills
// every child it had not reaped, so the children end with the program however
// it ends, SIGKILL included. Should it die first, the reaper thread sees its
// end of a pipe close and starts another. It is forked from a process that
// may have threads, hence async-signal-safe calls only on its side.
#include "proc/process_internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__FreeBSD__)
#include <sys/param.h>
#endif

namespace kv::proc {

namespace {

using namespace detail;

// Closes every descriptor from `first` up; `limit` is the loop's bound where
// the system has no call for it. Async-signal-safe.
void close_from(int first, int limit) {
#if defined(__FreeBSD__)
    (void)limit;
    ::closefrom(first);
#else
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0) == 0) return;
#endif
    for (int fd = first; fd < limit; ++fd) ::close(fd);
#endif
}

// A fork in a child of a process with threads: without the handlers a full
// fork runs, where the system has that.
pid_t fork_in_child() {
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)) || (defined(__FreeBSD__) && __FreeBSD_version >= 1301000)
    return ::_Fork();
#else
    return ::fork();
#endif
}

std::atomic<void (*)()> g_watchdog_fork_hook{nullptr};

// The watchdog's whole life, in a child forked from a process that may have
// threads: async-signal-safe calls only, no allocation. It starts with every
// signal blocked and our handlers still in place: a handler run here would
// act for us (the crash path would spend the table of children we share), so
// every handler goes back to its default before anything is unblocked.
[[noreturn]] void watchdog_main(int alive_r, int alive_w, int lives_r, int lives_w, int fd_limit) {
    if (auto hook = g_watchdog_fork_hook.load()) hook();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::close(alive_w);
    ::close(lives_r);
    // The process in between ends at once, so the watchdog is nobody's child
    // here: not among our descendants, and not in our session either.
    if (fork_in_child() != 0) ::_exit(0);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of ours stays open in it: a pipe or socket it held would never
    // report its end to the other side.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // Ours to read at 3; the end whose closing tells us it has died at 4,
    // held until it dies. Moved out of the way first, so neither lands on
    // the other.
    const int alive = ::fcntl(alive_r, F_DUPFD, 5);
    const int lives = ::fcntl(lives_w, F_DUPFD, 5);
    if (alive < 0 || lives < 0) ::_exit(1);
    ::dup2(alive, 3);
    ::dup2(lives, 4);
    close_from(5, fd_limit);
    char buf[64];
    for (;;) {
        ssize_t n = ::read(3, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    // The end of file: every copy of the other end is closed, so the process
    // that held it has ended.
    Table* t = g_table.load(std::memory_order_acquire);
    for (auto& slot : t->slot) {
        const pid_t v = slot.load();
        if (v != 0 && v != kTaken) ::kill(v, SIGKILL);
    }
    ::_exit(0);
}

// The watchdog of the moment: the write end of the pipe it waits on, and the
// read end of the one it holds, which reports an end of file once it has died.
struct Current {
    std::mutex m;
    int alive_w = -1;
    std::atomic<int> lives_r{-1};
};

Current& current() {
    static Current* c = new Current;  // never destroyed: the reaper thread may use it at exit
    return *c;
}

// Under current().m.
void fork_watchdog() {
    table();
    if (!g_table_shared) return;  // it could not see the table
    rlimit rl{};
    int fd_limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        fd_limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
    // Only we hold the write end of `alive` (close-on-exec keeps it from our
    // children); it is closed only once this watchdog has died, so the
    // watchdog sees its end of file exactly when this process is gone. Only
    // the watchdog holds the write end of `lives`.
    int alive[2], lives[2];
    if (!make_pipe(alive)) return;
    if (!make_pipe(lives, true)) {
        ::close(alive[0]);
        ::close(alive[1]);
        return;
    }
    // No handler of ours may run in the child before it has put them all back
    // to their defaults; this thread's mask is what the child starts with.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t middle = ::fork();
    if (middle == 0) watchdog_main(alive[0], alive[1], lives[0], lives[1], fd_limit);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(alive[0]);
    ::close(lives[1]);
    if (middle < 0) {
        ::close(alive[1]);
        ::close(lives[0]);
        return;
    }
    pid_t r;
    do r = ::waitpid(middle, nullptr, 0);
    while (r == -1 && errno == EINTR);
    current().alive_w = alive[1];
    current().lives_r.store(lives[0]);
    // The reaper thread, should it run already, watches the new one.
    poke_reaper();
}

}  // namespace

void start_watchdog() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(current().m);
        fork_watchdog();
    });
}

namespace detail {
void set_watchdog_fork_hook(void (*hook)()) { g_watchdog_fork_hook.store(hook); }

int watchdog_descriptor() { return current().lives_r.load(); }

void replace_watchdog() {
    auto& c = current();
    std::lock_guard lock(c.m);
    const int lives = c.lives_r.load();
    if (lives < 0) return;
    char byte;
    ssize_t n;
    do n = ::read(lives, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 0) return;  // not an end of file: it still lives
    // Nobody waits on these any more: the watchdog that did is gone.
    c.lives_r.store(-1);
    ::close(lives);
    if (g_ending.load()) return;
    ::close(c.alive_w);
    c.alive_w = -1;
    fork_watchdog();
}
}  // namespace detail

}  // namespace kv::proc
