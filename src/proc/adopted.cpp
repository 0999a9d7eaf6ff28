// What this process adopts once it is the reaper of its descendants
// (adopt_orphans): whatever a tool started and left behind, in its group or
// out of it, is reaped as it exits. When the program ends, FreeBSD's kernel
// kills the whole adopted subtree; on Linux only the adopted processes that
// carry the mark of our runs in their environment are killed, so a process
// that is not ours (a connection master ssh started for the user's sessions)
// is reaped when it exits but never ended by us. Elsewhere nothing is adopted.
#include "proc/process_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>
#if defined(__linux__)
#include <dirent.h>
#include <sys/prctl.h>
#endif
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/procctl.h>
#endif

namespace kv::proc {

namespace detail {

// A descendant whose parent dies comes to this process once it is the reaper
// of its descendants: what a tool started and then left, in its group or out
// of it (setsid). Every child that the registry does not know, and that no
// spawn is starting, is one of these.

namespace {

bool become_reaper() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
#elif defined(__FreeBSD__)
    return ::procctl(P_PID, ::getpid(), PROC_REAP_ACQUIRE, nullptr) == 0;
#else
    return false;
#endif
}

#if defined(__linux__)
// This process's children. Linux has no call that lists them on every
// kernel, but each process's parent is in its stat line: "pid (name) state
// ppid ...", where the name may hold anything, a ')' too.
std::vector<pid_t> list_children() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const long self = ::getpid();
    char path[64];
    char line[512];
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (n <= 0) continue;
        line[n] = '\0';
        const char* name_end = std::strrchr(line, ')');
        char state = 0;
        long ppid = 0;
        if (name_end && std::sscanf(name_end + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}
#endif

#if defined(__linux__)
// Whether `pid` carries the mark of our runs in the environment it started
// with. Unreadable (another user's, or one that made itself undumpable) is
// not ours.
bool carries_our_mark(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Each entry ends with a NUL; one in front lets the first match too.
    std::string env(1, '\0');
    char buf[4096];
    ssize_t n;
    while (env.size() < (1u << 20) && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) env.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::string entry(1, '\0');
    entry += owner_mark();
    entry += '\0';
    return env.find(entry) != std::string::npos;
}
#endif

// SIGKILL to every adopted process still running that our runs left. True
// while any of those is left running, or any adopted process is not yet
// reaped. `killed` holds what earlier rounds signalled: a process that is
// dying has already given up its memory, so its environment reads as empty
// and the mark can no longer be found there, yet it is ours until reaped, and
// what it started comes to us only once it has exited.
bool signal_adopted(std::vector<pid_t>& killed) {
#if defined(__FreeBSD__)
    // The kernel walks the whole subtree; our own children are in it, and
    // they are being killed anyway.
    (void)killed;
    struct procctl_reaper_kill rk {};
    rk.rk_sig = SIGKILL;
    if (::procctl(P_PID, ::getpid(), PROC_REAP_KILL, &rk) != 0) return false;
    return rk.rk_killed > 0;
#elif defined(__linux__)
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    // No child at all, the usual case: nothing to look through.
    if (::waitid(P_ALL, 0, &si, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0) return false;
    bool left = false;
    const std::vector<pid_t> children = list_children();
    // A pid no longer our child was reaped; it may come back as another.
    std::erase_if(killed, [&](pid_t p) { return std::find(children.begin(), children.end(), p) == children.end(); });
    for (const pid_t pid : children) {
        // Not ours to kill when the registry knows it. Otherwise it stays an
        // unreaped child while we hold the gate: only collect_adopted reaps
        // what the registry does not know, and it waits for the gate.
        std::unique_lock gate(spawn_gate());
        if (find_live(pid)) continue;
        std::memset(&si, 0, sizeof si);
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
        // One that has ended is collected next, whoever left it.
        if (si.si_pid != 0) {
            left = true;
            continue;
        }
        // Still running: ended only when our runs left it. A child of the
        // program that exec'd us, or a connection master that ssh started
        // for the user's sessions to share, is not ours to end.
        const bool signalled = std::find(killed.begin(), killed.end(), pid) != killed.end();
        if (!signalled && !carries_our_mark(pid)) continue;
        left = true;
        ::kill(pid, SIGKILL);
        if (!signalled) killed.push_back(pid);
    }
    return left;
#else
    (void)killed;
    return false;
#endif
}

}  // namespace

// Set once this process is the reaper of its descendants (adopt_orphans).
std::atomic<bool> g_adopting{false};

const std::string& owner_mark() {
    // Our pid alone could be an earlier program's that had the same one.
    static const std::string mark = [] {
        std::random_device rd;
        char text[96];
        std::snprintf(text, sizeof text, "%s=%ld.%08x%08x", kOwnerVariable, static_cast<long>(::getpid()), rd(), rd());
        return std::string(text);
    }();
    return mark;
}

// Reaps every adopted process that has exited. A child of our own met on the
// way is reaped through its state, as its owner would, so that the one that
// has exited first never hides the others.
void collect_adopted() {
    for (;;) {
        std::shared_ptr<ChildState> own;
        {
            std::unique_lock gate(spawn_gate());
            siginfo_t si;
            std::memset(&si, 0, sizeof si);
            int rc;
            do rc = ::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT);
            while (rc == -1 && errno == EINTR);
            if (rc != 0 || si.si_pid == 0) return;
            own = find_live(si.si_pid);
            if (!own) {
                pid_t r;
                do r = ::waitpid(si.si_pid, nullptr, WNOHANG);
                while (r == -1 && errno == EINTR);
                if (r != si.si_pid) return;
                continue;
            }
        }
        if (reap_and_forget(own) != Reap::Reaped) return;  // the process is ending
    }
}

// Kills and reaps what was adopted, and what its death leaves to us in turn,
// until nothing is left or `deadline` has passed.
void end_adopted(std::chrono::steady_clock::time_point deadline) {
    std::vector<pid_t> killed;
    for (;;) {
        const bool left = signal_adopted(killed);
        collect_adopted();
        if (!left || std::chrono::steady_clock::now() >= deadline) return;
        // The dying are reaped on the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace detail

using namespace detail;

bool adopt_orphans() {
    static std::once_flag once;
    static bool adopted = false;
    std::call_once(once, [] {
        // The watchdog's first process ends at once, which would hand the
        // watchdog to us if we were the reaper already. (One started later,
        // in place of one that died, does come to us: it carries no mark of
        // our runs, so on Linux it is collected when it ends but never ended
        // by us.)
        start_watchdog();
        if (!install_sigchld_pipe() || !start_reaper() || !become_reaper()) return;
        g_adopting.store(true);
        poke_reaper();  // so the reaper thread watches the SIGCHLD pipe from now on
        adopted = true;
    });
    return adopted;
}

}  // namespace kv::proc
