// Reaping: noticing that a child has exited and collecting its status, on
// the waiter's I/O context or, for a child whose handle is gone, on one
// background thread shared by all, woken by the children's process
// descriptors or by SIGCHLD where the system has none.
#include "proc/process_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <time.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace kv::proc::detail {

namespace {

// Reaps the child if it has exited, without waiting.
Reap try_reap(ChildState& s) {
    std::lock_guard lock(s.m);
    if (s.reaped) return Reap::Reaped;
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int rc;
    // Looked at without reaping first, so the pid stays ours until the group is dealt with.
    do rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &si, WEXITED | WNOHANG | WNOWAIT);
    while (rc == -1 && errno == EINTR);
    if (rc == 0 && si.si_pid == 0) return Reap::Running;
    // The leader has exited: what it left running in its group goes too, now,
    // while the group id is still certainly ours.
    if (rc == 0 && s.group) ::killpg(s.pid, SIGKILL);
    if (!release_slot(s)) return Reap::Ending;
    if (rc == 0) {
        int st = 0;
        pid_t r;
        do r = ::waitpid(s.pid, &st, WNOHANG);
        while (r == -1 && errno == EINTR);
        if (r == s.pid) {
            if (WIFEXITED(st)) s.status.code = WEXITSTATUS(st);
            else if (WIFSIGNALED(st)) s.status.signal = WTERMSIG(st);
        }
    }
    // rc == -1: someone else collected it (ECHILD); the status stays unknown.
    s.reaped = true;
    if (s.notify_w >= 0) ::close(s.notify_w);
    s.notify_w = -1;
    return Reap::Reaped;
}

std::atomic<bool> g_force_sigchld{false};

// The background reaper: one thread for the whole process. It reaps the
// children whose handles were dropped before they were reaped and, without
// process descriptors, every child.
struct Reaper {
    std::mutex m;
    std::vector<std::shared_ptr<ChildState>> orphans;  // watched through their descriptors
    int wake_r = -1, wake_w = -1;
    // SIGCHLD as a byte on a pipe; the read end is set once, and may be set
    // after the thread has started.
    std::atomic<int> sigchld_r{-1};
    int sigchld_w = -1;
    bool sigchld_ready = false;  // the handler and the thread are in place
};

Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

void drain_pipe(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

[[noreturn]] void reaper_loop() {
    auto& r = reaper();
    const bool sigchld = watch() == Watch::SigChld;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ChildState>> watched;
    for (;;) {
        fds.clear();
        fds.push_back({r.wake_r, POLLIN, 0});
        if (const int chld = r.sigchld_r.load(); chld >= 0) fds.push_back({chld, POLLIN, 0});
        const std::size_t first = fds.size();
        const int dog = watchdog_descriptor();
        if (dog >= 0) fds.push_back({dog, POLLIN, 0});
        const std::size_t orphans_at = fds.size();
        {
            std::lock_guard lock(r.m);
            watched = r.orphans;
        }
        for (const auto& s : watched) fds.push_back({s->pidfd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR) {
                timespec pause{0, 10'000'000};  // out of memory for poll: try again shortly
                ::nanosleep(&pause, nullptr);
            }
            continue;
        }
        for (std::size_t i = 0; i < first; ++i)
            if (fds[i].revents) drain_pipe(fds[i].fd);
        if (dog >= 0 && fds[first].revents) replace_watchdog();
        if (sigchld) {
            // Any wake may be an exit: a SIGCHLD, or a child registered after
            // its SIGCHLD had already been handled.
            std::vector<std::shared_ptr<ChildState>> live;
            {
                std::lock_guard lock(registry().m);
                live = registry().live;
            }
            for (const auto& s : live) reap_and_forget(s);
        }
        // Cheap when nothing has exited: one call that finds no one.
        if (g_adopting.load()) collect_adopted();
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (!fds[orphans_at + i].revents || reap_and_forget(watched[i]) == Reap::Running) continue;
            std::lock_guard lock(r.m);
            std::erase(r.orphans, watched[i]);
        }
    }
}

struct sigaction g_previous_chld {};

void on_sigchld(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const char byte = 0;
    (void)!::write(reaper().sigchld_w, &byte, 1);
    if (g_previous_chld.sa_flags & SA_SIGINFO) {
        if (g_previous_chld.sa_sigaction) g_previous_chld.sa_sigaction(sig, info, context);
    } else if (g_previous_chld.sa_handler != SIG_DFL && g_previous_chld.sa_handler != SIG_IGN) {
        g_previous_chld.sa_handler(sig);
    }
    errno = saved_errno;
}

bool install_sigchld_watch() { return install_sigchld_pipe() && start_reaper(); }

}  // namespace

// While the leader is unreaped its pid names the group, so the group id cannot
// have passed to anyone else either.
void kill_locked(ChildState& s) {
    if (s.reaped) return;
    if (s.group) ::killpg(s.pid, SIGKILL);
    else ::kill(s.pid, SIGKILL);
}

Reap reap_and_forget(const std::shared_ptr<ChildState>& s) {
    const Reap r = try_reap(*s);
    if (r != Reap::Running) {
        auto& reg = registry();
        {
            std::lock_guard lock(reg.m);
            std::erase(reg.live, s);
        }
        reg.cv.notify_all();
    }
    return r;
}

int open_process_descriptor([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

void poke_reaper() {
    const char byte = 0;
    (void)!::write(reaper().wake_w, &byte, 1);
}

// False when no thread could be started.
bool start_reaper() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        auto& r = reaper();
        int fds[2];
        if (!make_pipe(fds, true)) return;
        r.wake_r = fds[0];
        r.wake_w = fds[1];
        try {
            std::thread(reaper_loop).detach();
            started = true;
        } catch (const std::system_error&) {
        }
    });
    return started;
}

// SIGCHLD wakes the reaper thread: for the watch without process
// descriptors, and for collecting what this process adopts. Set up once.
bool install_sigchld_pipe() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        auto& r = reaper();
        int fds[2];
        if (!make_pipe(fds, true)) return;
        r.sigchld_w = fds[1];
        struct sigaction sa {};
        sa.sa_sigaction = on_sigchld;
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGCHLD, &sa, &g_previous_chld) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            r.sigchld_w = -1;
            return;
        }
        r.sigchld_r.store(fds[0]);
        installed = true;
    });
    return installed;
}

// Decided once, before the first child starts, so no exit goes unnoticed.
Watch watch() {
    static const Watch w = [] {
        if (!g_force_sigchld.load()) {
            int fd = open_process_descriptor(::getpid());
            if (fd >= 0) {
                ::close(fd);
                return Watch::Descriptor;
            }
        }
        reaper().sigchld_ready = install_sigchld_watch();
        return Watch::SigChld;
    }();
    return w;
}

// A dropped child that has not been reaped yet.
void hand_to_reaper(const std::shared_ptr<ChildState>& s) {
    if (watch() == Watch::SigChld) return;  // the reaper looks at every child already
    if (!start_reaper()) return;            // kill_all_children at exit collects it
    {
        std::lock_guard lock(reaper().m);
        reaper().orphans.push_back(s);
    }
    poke_reaper();
}

// A child we cannot watch: killed and collected at once (SIGKILL makes that quick).
void reap_blocking(const std::shared_ptr<ChildState>& s) {
    {
        std::lock_guard lock(s->m);
        kill_locked(*s);
        if (!s->reaped && release_slot(*s)) {
            pid_t r;
            do r = ::waitpid(s->pid, nullptr, 0);
            while (r == -1 && errno == EINTR);
            s->reaped = true;
        }
    }
    reap_and_forget(s);
}

void use_sigchld_watch() { g_force_sigchld.store(true); }

bool sigchld_watch_ready() { return reaper().sigchld_ready; }

}  // namespace kv::proc::detail
