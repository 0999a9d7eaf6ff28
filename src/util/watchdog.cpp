// The watchdog: a process outside this one's tree that outlives it and kills
// every child it had not reaped, so the children end with the program however
// it ends, SIGKILL included. It is forked from a process that may have
// threads, hence async-signal-safe calls only on its side.
#include "util/process_internal.h"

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
[[noreturn]] void watchdog_main(int alive_r, int alive_w, int fd_limit) {
    if (auto hook = g_watchdog_fork_hook.load()) hook();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::close(alive_w);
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
    if (alive_r != 3) {
        ::dup2(alive_r, 3);
        ::close(alive_r);
    }
    close_from(4, fd_limit);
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

void fork_watchdog() {
    table();
    if (!g_table_shared) return;  // it could not see the table
    rlimit rl{};
    int fd_limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        fd_limit = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
    // Only we hold the write end (close-on-exec keeps it from our children);
    // it is never closed, so the watchdog sees its end of file exactly when
    // this process is gone.
    int alive[2];
    if (!make_pipe(alive)) return;
    // No handler of ours may run in the child before it has put them all back
    // to their defaults; this thread's mask is what the child starts with.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t middle = ::fork();
    if (middle == 0) watchdog_main(alive[0], alive[1], fd_limit);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(alive[0]);
    if (middle < 0) {
        ::close(alive[1]);
        return;
    }
    pid_t r;
    do r = ::waitpid(middle, nullptr, 0);
    while (r == -1 && errno == EINTR);
}

}  // namespace

void start_watchdog() {
    static std::once_flag once;
    std::call_once(once, fork_watchdog);
}

namespace detail {
void set_watchdog_fork_hook(void (*hook)()) { g_watchdog_fork_hook.store(hook); }
}  // namespace detail

}  // namespace kv::proc
