#include "util/process.h"
#include "util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <poll.h>
#include <shared_mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#if defined(__FreeBSD__)
#include <sys/param.h>
#include <sys/procctl.h>
#endif

extern char** environ;

namespace kv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace detail {

// Shared between the handle, whoever reaps the child and kill_all_children.
// `reaped` is only set under `m`, and kill() only signals under `m` while
// `reaped` is false, so a pid is never signalled after the system may have
// handed it to another process.
struct ChildState {
    pid_t pid = -1;
    bool group = false;  // the leader of a process group of its own
    int slot = -1;       // its entry in the table of live children, or -1
    int pidfd = -1;      // a process descriptor, where the system has them
    std::mutex m;
    bool reaped = false;
    ExitStatus status;
    int notify_w = -1;  // without process descriptors: closed once the status is known

    ChildState() = default;
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;
    ~ChildState() {
        if (pidfd >= 0) ::close(pidfd);
        if (notify_w >= 0) ::close(notify_w);
    }
};

}  // namespace detail

namespace {

using detail::ChildState;

// ---------------------------------------------------------------- live children, for a fatal signal

// One slot per unreaped child: the pid, or minus the group id for a group
// leader, so that kill(slot, SIGKILL) ends the right thing. Fixed in size and
// touched only with lock-free atomics, so a signal handler may walk it. It
// lives in memory shared with the watchdog, which walks it once this process
// is gone.
constexpr std::size_t kSlots = 1024;
// A slot a fatal signal's handler has taken: whoever wanted to reap that child
// must leave it, since the handler may be signalling its pid right now.
constexpr pid_t kTaken = std::numeric_limits<pid_t>::min();
static_assert(std::atomic<pid_t>::is_always_lock_free);

struct Table {
    std::atomic<pid_t> slot[kSlots];
};

std::atomic<Table*> g_table{nullptr};
bool g_table_shared = false;

Table& table() {
    static Table* const t = [] {
        void* p = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
        Table* made;
        if (p != MAP_FAILED) {
            made = new (p) Table;
            g_table_shared = true;
        } else {
            made = new Table;
        }
        g_table.store(made, std::memory_order_release);
        return made;
    }();
    return *t;
}

pid_t slot_value(const ChildState& s) { return s.group ? -s.pid : s.pid; }

int claim_slot(pid_t value) {
    Table& t = table();
    static std::atomic<unsigned> hint{0};
    const unsigned start = hint.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::size_t k = (start + i) % kSlots;
        pid_t expected = 0;
        if (t.slot[k].compare_exchange_strong(expected, value)) return static_cast<int>(k);
    }
    return -1;  // full: a fatal signal will not reach this one
}

// Before the pid may stop being ours. False when a fatal signal's handler has
// taken the slot: the process is ending and the child must stay unreaped.
bool release_slot(ChildState& s) {
    if (s.slot < 0) return true;
    pid_t expected = slot_value(s);
    if (!table().slot[s.slot].compare_exchange_strong(expected, 0)) return false;
    s.slot = -1;
    return true;
}

// ---------------------------------------------------------------- the watchdog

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

// ---------------------------------------------------------------- reaping

struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ChildState>> live;
};

// Never destroyed: the reaper thread and atexit handlers may still use it
// while the program exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<ChildState> find_live(pid_t pid) {
    auto& reg = registry();
    std::lock_guard lock(reg.m);
    for (const auto& s : reg.live)
        if (s->pid == pid) return s;
    return nullptr;
}

// Shared by every spawn from just before the child exists until the registry
// knows it; taken alone by whoever treats a child the registry does not know
// as adopted, which a child being started is not.
std::shared_mutex& spawn_gate() {
    static auto* gate = new std::shared_mutex;
    return *gate;
}

// While the leader is unreaped its pid names the group, so the group id cannot
// have passed to anyone else either.
void kill_locked(ChildState& s) {
    if (s.reaped) return;
    if (s.group) ::killpg(s.pid, SIGKILL);
    else ::kill(s.pid, SIGKILL);
}

enum class Reap { Running, Reaped, Ending };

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

// How exits are noticed: a process descriptor per child, readable once it has
// exited, watched on the I/O context that waits for it; or, where the system
// has none, SIGCHLD, after which the reaper thread looks at every live child.
enum class Watch { Descriptor, SigChld };

std::atomic<bool> g_force_sigchld{false};

int open_process_descriptor([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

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

Watch watch();

// Set once this process is the reaper of its descendants (adopt_orphans).
std::atomic<bool> g_adopting{false};
void collect_adopted();

void drain_pipe(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

void poke_reaper() {
    const char byte = 0;
    (void)!::write(reaper().wake_w, &byte, 1);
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
            if (!fds[first + i].revents || reap_and_forget(watched[i]) == Reap::Running) continue;
            std::lock_guard lock(r.m);
            std::erase(r.orphans, watched[i]);
        }
    }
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

bool install_sigchld_watch() { return install_sigchld_pipe() && start_reaper(); }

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

void at_exit_kill() { kill_all_children(); }

// ---------------------------------------------------------------- what this process adopts

// A descendant whose parent dies comes to this process once it is the reaper
// of its descendants: what a tool started and then left, in its group or out
// of it (setsid). Every child that the registry does not know, and that no
// spawn is starting, is one of these.

bool become_reaper() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
#elif defined(__FreeBSD__)
    return ::procctl(P_PID, ::getpid(), PROC_REAP_ACQUIRE, nullptr) == 0;
#else
    return false;
#endif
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

// SIGKILL to every adopted process still running. True while any adopted
// process is left, running or not yet reaped.
bool signal_adopted() {
#if defined(__FreeBSD__)
    // The kernel walks the whole subtree; our own children are in it, and
    // they are being killed anyway.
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
    for (const pid_t pid : list_children()) {
        // Not ours to kill when the registry knows it. Otherwise it stays an
        // unreaped child while we hold the gate: only collect_adopted reaps
        // what the registry does not know, and it waits for the gate.
        std::unique_lock gate(spawn_gate());
        if (find_live(pid)) continue;
        std::memset(&si, 0, sizeof si);
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
        left = true;
        if (si.si_pid == 0) ::kill(pid, SIGKILL);
    }
    return left;
#else
    return false;
#endif
}

// Kills and reaps what was adopted, and what its death leaves to us in turn,
// until nothing is left or `deadline` has passed.
void end_adopted(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const bool left = signal_adopted();
        collect_adopted();
        if (!left || std::chrono::steady_clock::now() >= deadline) return;
        // The dying are reaped on the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// Neither end lands on 0..2, so a dup2 onto a standard stream always clears
// the close-on-exec flag in a child.
bool make_pipe(int fds[2], bool nonblocking) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
    if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return false;
#else
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        if (nonblocking && ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) < 0) {
            int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = e;
            return false;
        }
    }
#endif
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= 2) {
            int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                int e = errno;
                ::close(fds[0]);
                ::close(fds[1]);
                errno = e;
                return false;
            }
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    return true;
}

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd = std::exchange(o.fd, -1); }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() { if (fd >= 0) ::close(fd); fd = -1; }
    int release() { return std::exchange(fd, -1); }
};

SpawnError spawn_error(const std::string& program, int err) {
    SpawnError e;
    e.err = err;
    e.kind = err == ENOENT ? SpawnFailure::NotFound
           : err == EACCES ? SpawnFailure::NotExecutable
                           : SpawnFailure::Other;
    e.error = Error::os("starting " + program, err);
    return e;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

namespace {

// The entries of our environment that the child keeps, as they are: nothing
// changes the environment while the program runs (no setenv), so the
// pointers stay good until the spawn has copied them.
std::vector<char*> kept_environment(const std::vector<std::string>& remove,
                                    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<char*> kept;
    auto dropped = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& r : remove) if (r == name) return true;
        for (const auto& [k, v] : set) if (k == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!dropped(*e)) kept.push_back(*e);
    return kept;
}

}  // namespace

std::vector<std::string> build_environment(const std::vector<std::string>& remove,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char* e : kept_environment(remove, set)) env.emplace_back(e);
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

Child::Child(std::shared_ptr<detail::ChildState> state, stream_descriptor exit_fd)
    : state_(std::move(state)), exit_(std::move(exit_fd)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        let_go();
        state_ = std::move(o.state_);
        exit_ = std::move(o.exit_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() { let_go(); }

void Child::let_go() {
    if (!state_) return;
    kill();
    close_pipes();
    if (exit_) {
        error_code ignored;
        exit_->close(ignored);
        exit_.reset();
    }
    if (reap_and_forget(state_) == Reap::Running) hand_to_reaper(state_);
    state_.reset();
}

int Child::pid() const { return state_ ? state_->pid : -1; }

bool Child::in_own_group() const { return state_ && state_->group; }

void Child::kill() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    kill_locked(*state_);
}

void Child::close_pipes() {
    error_code ec;
    for (auto* p : {&in_, &out_, &err_})
        if (*p) { (*p)->close(ec); p->reset(); }
}

std::optional<ExitStatus> Child::try_status() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->m);
    if (!state_->reaped) return std::nullopt;
    return state_->status;
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
    if (!state_ || !exit_) co_return fail("no child to wait for");
    const std::string what = "waiting for process " + std::to_string(pid());
    for (;;) {
        switch (reap_and_forget(state_)) {
            case Reap::Reaped: {
                std::lock_guard lock(state_->m);
                co_return state_->status;
            }
            case Reap::Ending: co_return fail(what + ": the program is ending");
            case Reap::Running: break;
        }
        auto [ec] = co_await exit_->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return fail(what + ": cancelled");
        if (ec) co_return fail(Error::os(what, ec.value()));
    }
}

std::expected<Child, SpawnError> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    if (has_nul(cmd.program)) return std::unexpected(spawn_error(cmd.program, EINVAL));
    for (const auto& a : cmd.args)
        if (has_nul(a)) return std::unexpected(spawn_error(cmd.program, EINVAL));
    for (const auto& [k, v] : cmd.env_set)
        if (k.empty() || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
            return std::unexpected(spawn_error(cmd.program, EINVAL));

    // Before the first child: how its exit will be noticed, and who ends it
    // should this process die without a word.
    const Watch how = watch();
    if (how == Watch::SigChld && !reaper().sigchld_ready) return std::unexpected(spawn_error(cmd.program, EAGAIN));
    // The reaper too, now rather than at the first dropped child, so what it
    // holds open is there from the first spawn on. Without it, a dropped child
    // waits for kill_all_children.
    start_reaper();
    start_watchdog();

    // What build_environment gives, without copying what is kept of ours.
    std::vector<std::string> sets;
    sets.reserve(cmd.env_set.size());
    for (const auto& [k, v] : cmd.env_set) sets.push_back(k + "=" + v);
    std::vector<char*> envp = kept_environment(cmd.env_remove, cmd.env_set);
    for (auto& e : sets) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // parent[i] is our end of the child's stream i; child[i] the end it gets.
    Fd parent[3], child[3];
    const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        int fds[2];
        if (!make_pipe(fds)) return std::unexpected(spawn_error(cmd.program, errno));
        // fds[0] reads, fds[1] writes; the child reads its stdin.
        parent[i] = Fd(i == 0 ? fds[1] : fds[0]);
        child[i] = Fd(i == 0 ? fds[0] : fds[1]);
    }
    Fd notify_r, notify_w;
    if (how == Watch::SigChld) {
        int nfds[2];
        if (!make_pipe(nfds)) return std::unexpected(spawn_error(cmd.program, errno));
        notify_r = Fd(nfds[0]);
        notify_w = Fd(nfds[1]);
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&fa, child[i].fd, i);
        else
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.own_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // Until the registry knows the child, nobody may take it for an adopted one.
    std::shared_lock gate(spawn_gate());
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(spawn_error(cmd.program, rc));
    for (auto& c : child) c.reset();

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->group = cmd.own_process_group;
    state->slot = claim_slot(slot_value(*state));
    // From here a failure must not leave the child behind.
    auto abandon = [&](int err) {
        reap_blocking(state);
        return std::unexpected(spawn_error(cmd.program, err ? err : EMFILE));
    };
    Fd exit_fd;
    if (how == Watch::Descriptor) {
        // The handle's wait watches a copy on its I/O context; the state's own
        // is for the reaper thread once the handle is gone.
        state->pidfd = open_process_descriptor(pid);
        if (state->pidfd < 0) return abandon(errno);
        exit_fd = Fd(::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 3));
        if (exit_fd.fd < 0) return abandon(errno);
    } else {
        state->notify_w = notify_w.release();
        exit_fd = std::move(notify_r);
    }
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(at_exit_kill); });
    {
        auto& reg = registry();
        std::lock_guard lock(reg.m);
        reg.live.push_back(state);
    }
    gate.unlock();
    // A SIGCHLD that came before the registry knew this child went unused.
    if (how == Watch::SigChld) poke_reaper();

    // The handle owns the child from here: should registering a descriptor
    // fail, dropping it kills the child, and each descriptor not yet adopted
    // is closed by its Fd.
    Child c(state, stream_descriptor(ex));
    auto adopt = [&](stream_descriptor& into, Fd& fd) {
        into.assign(fd.fd);
        fd.release();
    };
    try {
        adopt(*c.exit_, exit_fd);
        std::optional<stream_descriptor>* ends[3] = {&c.in_, &c.out_, &c.err_};
        for (int i = 0; i < 3; ++i) {
            if (parent[i].fd < 0) continue;
            ends[i]->emplace(ex);
            adopt(**ends[i], parent[i]);
        }
    } catch (const std::system_error& e) {
        return std::unexpected(spawn_error(cmd.program, e.code().value() ? e.code().value() : EMFILE));
    }
    return c;
}

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadBuffer = 64 * 1024;

// What every pipe on this thread is read into: made once, never zero-filled,
// and only ever used between two suspensions (the reads below do not wait).
char* read_buffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    return buf.get();
}

// Output past its first MiB goes into pages mapped apart and is joined once,
// at the end, into a string of exactly its size, each page given back as it
// is copied: a string that grows by doubling would hold up to three times the
// output at once, and keep the slack.
class Pages {
public:
    static constexpr std::size_t kDirect = std::size_t(1) << 20;  // kept in the string itself
    static constexpr std::size_t kPage = std::size_t(1) << 20;

    Pages() = default;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages() {
        for (char* p : pages_) ::munmap(p, kPage);
    }

    std::size_t size() const { return pages_.empty() ? 0 : (pages_.size() - 1) * kPage + used_; }

    void append(const char* data, std::size_t n) {
        while (n > 0) {
            if (pages_.empty() || used_ == kPage) {
                void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                pages_.push_back(static_cast<char*>(p));
                used_ = 0;
            }
            const std::size_t k = std::min(n, kPage - used_);
            std::memcpy(pages_.back() + used_, data, k);
            used_ += k;
            data += k;
            n -= k;
        }
    }

    // `head` followed by every page, in `head`.
    void join_into(std::string& head) {
        if (pages_.empty()) return;
        std::string joined;
        joined.reserve(head.size() + size());
        joined.append(head);
        std::string().swap(head);
        for (std::size_t i = 0; i < pages_.size(); ++i) {
            joined.append(pages_[i], i + 1 == pages_.size() ? used_ : kPage);
            ::munmap(pages_[i], kPage);
            pages_[i] = nullptr;
        }
        pages_.clear();
        head = std::move(joined);
    }

private:
    std::vector<char*> pages_;
    std::size_t used_ = 0;  // of the last page
};

struct Sink {
    std::string& keep;
    std::uint64_t& total;
    std::size_t cap;
    Pages* pages = nullptr;  // where what is past Pages::kDirect goes, when given

    std::size_t held() const { return keep.size() + (pages ? pages->size() : 0); }
    void add(const char* data, std::size_t n) {
        n = std::min(n, cap - std::min(cap, held()));
        if (pages) {
            const std::size_t direct = std::min(n, Pages::kDirect - std::min(Pages::kDirect, keep.size()));
            keep.append(data, direct);
            pages->append(data + direct, n - direct);
        } else {
            keep.append(data, n);
        }
    }
};

// Reads what the pipe holds now, without waiting, keeping what fits under the
// cap; at most about `limit` bytes. True at end of file.
std::expected<bool, error_code> read_ready(stream_descriptor& sd, Sink s,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    char* buf = read_buffer();
    for (std::size_t taken = 0; taken < limit;) {
        error_code ec;
        const std::size_t n = sd.read_some(asio::buffer(buf, kReadBuffer), ec);
        s.add(buf, n);
        s.total += n;
        taken += n;
        if (ec == asio::error::eof) return true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        if (ec) return std::unexpected(ec);
    }
    return false;
}

bool make_non_blocking(stream_descriptor& sd, error_code& ec) {
    if (!sd.non_blocking()) sd.non_blocking(true, ec);
    return !ec;
}

// Waits until the pipe is readable, then takes all it holds, until its end.
asio::awaitable<error_code> pump(std::optional<stream_descriptor>& sd, Sink s) {
    if (!sd) co_return error_code{};
    error_code ec;
    if (!make_non_blocking(*sd, ec)) co_return ec;
    for (;;) {
        auto [wec] = co_await sd->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
        auto ended = read_ready(*sd, s);
        if (!ended) co_return ended.error();
        if (*ended) co_return error_code{};
    }
}

// What a pipe holds right now, without waiting for more; bounded, in case a
// process outside the group goes on writing.
void take_buffered(std::optional<stream_descriptor>& sd, Sink s) {
    error_code ec;
    if (!sd || !make_non_blocking(*sd, ec)) return;
    (void)read_ready(*sd, s, std::size_t(4) << 20);
}

asio::awaitable<Result<ExitStatus>> read_failed(Child& child, error_code ec) {
    child.kill();
    child.close_pipes();
    (void)co_await child.wait();
    co_return fail(Error::os(std::string("reading output of process ") + std::to_string(child.pid()), ec.value()));
}

// What stdout and stderr are read into; stdout, which may be large, in pages.
struct Held {
    Output o;
    Pages pages;
};

Sink out_sink(Held& h, const DrainLimits& limits) { return {h.o.out, h.o.out_total, limits.out_cap, &h.pages}; }
Sink err_sink(Held& h, const DrainLimits& limits) { return {h.o.err, h.o.err_total, limits.err_cap}; }

asio::awaitable<std::tuple<error_code, error_code>> pump_both(Child& child, Held& o, const DrainLimits& limits) {
    co_return co_await (pump(child.stdout_pipe(), out_sink(o, limits)) &&
                        pump(child.stderr_pipe(), err_sink(o, limits)));
}

asio::awaitable<Result<ExitStatus>> drain_then_wait(Child& child, Held& o, const DrainLimits& limits) {
    if (child.in_own_group()) {
        // A descendant may hold the pipes open long after the child is gone;
        // the exit, not the end of the pipes, ends the reading.
        auto first = co_await (pump_both(child, o, limits) || child.wait());
        if (first.index() == 1) {
            take_buffered(child.stdout_pipe(), out_sink(o, limits));
            take_buffered(child.stderr_pipe(), err_sink(o, limits));
            child.close_pipes();
            co_return std::get<1>(std::move(first));
        }
        auto [e1, e2] = std::get<0>(first);
        if (e1 || e2) co_return co_await read_failed(child, e1 ? e1 : e2);
        co_return co_await child.wait();
    }
    auto [e1, e2] = co_await pump_both(child, o, limits);
    if (e1 || e2) co_return co_await read_failed(child, e1 ? e1 : e2);
    co_return co_await child.wait();
}

asio::awaitable<Result<Output>> drain_on_strand(Child& child, DrainLimits limits) {
    Held held;
    Output& o = held.o;
    Result<ExitStatus> st;
    if (limits.timeout) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
        auto r = co_await (drain_then_wait(child, held, limits) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) {
            st = std::move(std::get<0>(r));
        } else {
            o.timed_out = true;
            child.kill();
            child.close_pipes();
            st = co_await child.wait();
        }
    } else {
        st = co_await drain_then_wait(child, held, limits);
    }
    if (!st) co_return fail(std::move(st.error()));
    held.pages.join_into(o.out);
    o.status = *st;
    co_return std::move(o);
}

}  // namespace

asio::awaitable<Result<Output>> drain_and_wait(Child& child, DrainLimits limits) {
    // The pipes, the exit wait and the timer race one another; on a pool of
    // threads the cancellation between them is only sound on one strand.
    co_return co_await on_own_strand(drain_on_strand(child, limits));
}

void kill_all_children(std::chrono::milliseconds grace) {
    auto& reg = registry();
    std::vector<std::shared_ptr<ChildState>> left;
    {
        std::lock_guard lock(reg.m);
        left = reg.live;
    }
    for (auto& s : left) {
        std::lock_guard lock(s->m);
        kill_locked(*s);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<pollfd> fds;
    for (;;) {
        std::erase_if(left, [](const auto& s) { return reap_and_forget(s) != Reap::Running; });
        const auto now = std::chrono::steady_clock::now();
        if (left.empty() || now >= deadline) break;
        // Until one of them exits; without process descriptors, a moment at a time.
        fds.clear();
        for (const auto& s : left)
            if (s->pidfd >= 0) fds.push_back({s->pidfd, POLLIN, 0});
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (fds.size() < left.size()) wait = std::min(wait, std::chrono::milliseconds(5));
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    }
    if (g_adopting.load()) end_adopted(deadline);
}

void kill_all_now() noexcept {
    Table* t = g_table.load(std::memory_order_acquire);
    if (t) {
        for (auto& slot : t->slot) {
            const pid_t v = slot.exchange(kTaken);
            if (v != 0 && v != kTaken) ::kill(v, SIGKILL);
        }
    }
#if defined(__FreeBSD__)
    // One call, and the kernel finds every descendant, the adopted included.
    if (g_adopting.load()) {
        struct procctl_reaper_kill rk {};
        rk.rk_sig = SIGKILL;
        (void)::procctl(P_PID, ::getpid(), PROC_REAP_KILL, &rk);
    }
#endif
}

void start_watchdog() {
    static std::once_flag once;
    std::call_once(once, fork_watchdog);
}

bool adopt_orphans() {
    static std::once_flag once;
    static bool adopted = false;
    std::call_once(once, [] {
        // The watchdog's first process ends at once, which would hand the
        // watchdog to us if we were the reaper already.
        start_watchdog();
        if (!install_sigchld_pipe() || !start_reaper() || !become_reaper()) return;
        g_adopting.store(true);
        poke_reaper();  // so the reaper thread watches the SIGCHLD pipe from now on
        adopted = true;
    });
    return adopted;
}

namespace detail {
void use_sigchld_watch() { g_force_sigchld.store(true); }
void set_watchdog_fork_hook(void (*hook)()) { g_watchdog_fork_hook.store(hook); }
}  // namespace detail

}  // namespace kv::proc
