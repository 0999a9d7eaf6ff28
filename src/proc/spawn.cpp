// Starting a child: checking the command, making its pipes, posix_spawn with
// a clean signal state, and registering it everywhere it must be known before
// anyone may see it exit. Also the handle (Child) that owns it afterwards.
#include "proc/process_internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace kv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using namespace detail;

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


// A NUL cannot reach the child inside a C string, nor can a variable's name
// be empty or hold an '='.
bool valid_command(const Command& cmd) {
    if (has_nul(cmd.program)) return false;
    for (const auto& a : cmd.args)
        if (has_nul(a)) return false;
    for (const auto& [k, v] : cmd.env_set)
        if (k.empty() || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos) return false;
    return true;
}

// Strings and the null-terminated array of pointers into them that exec takes.
struct CStrings {
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
    // `borrowed` first, then `s`.
    explicit CStrings(std::vector<std::string> s, std::vector<char*> borrowed = {})
        : strings(std::move(s)), ptrs(std::move(borrowed)) {
        ptrs.reserve(ptrs.size() + strings.size() + 1);
        for (auto& e : strings) ptrs.push_back(e.data());
        ptrs.push_back(nullptr);
    }
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
};

std::vector<std::string> argv_of(const Command& cmd) {
    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    return args;
}

// The descriptors made for one child before it starts.
struct Ends {
    // parent[i] is our end of the child's stream i; child[i] the end it gets.
    Fd parent[3], child[3];
    // Without process descriptors: a pipe whose write end the state closes
    // once the status is known, so its read end tells the waiter.
    Fd notify_r, notify_w;
};

// The pipes the child's streams and, where needed, its exit notice go
// through. 0, or the errno of what failed.
int make_ends(const Stdio (&modes)[3], Watch how, Ends& e) {
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        int fds[2];
        if (!make_pipe(fds)) return errno;
        // fds[0] reads, fds[1] writes; the child reads its stdin.
        e.parent[i] = Fd(i == 0 ? fds[1] : fds[0]);
        e.child[i] = Fd(i == 0 ? fds[0] : fds[1]);
    }
    if (how == Watch::SigChld) {
        int nfds[2];
        if (!make_pipe(nfds)) return errno;
        e.notify_r = Fd(nfds[0]);
        e.notify_w = Fd(nfds[1]);
    }
    return 0;
}

// Starts the program with its streams connected, an empty signal mask,
// SIGPIPE at its default, and its own process group when asked. 0, or the
// error posix_spawnp gave.
int launch_posix_spawn(const Command& cmd, const Stdio (&modes)[3], const Fd (&child)[3], CStrings& argv,
                       CStrings& envp, pid_t& pid) {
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
    const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.ptrs.data(), envp.ptrs.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Linux only: there sigaction and sigprocmask in the child are plain system
// calls. FreeBSD's thread library wraps them with locks the child would share
// with us, and its posix_spawn already starts children by vfork.
#if defined(__linux__)
#define KV_SPAWN_BY_VFORK 1

// Where exec looks for the program: the program itself when its name holds a
// '/', else each directory of our PATH in turn ("/bin:/usr/bin" without one),
// as posix_spawnp looks. Worked out before the child exists, since the child
// may not allocate.
std::vector<std::string> program_paths(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry is the current directory.
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// What the child needs, all made before it exists. The child writes `err`
// only, and only before it ends; the parent reads it once the child has
// exec'd or ended, when vfork returns.
struct ChildPlan {
    const Stdio* modes;
    const Fd* child;
    bool own_group;
    char* const* paths;
    char* const* argv;
    char* const* envp;
    volatile int err = 0;
};

[[noreturn]] void child_fail(ChildPlan* plan, int err) noexcept {
    plan->err = err;
    ::_exit(127);
}

// What exec may meet in one directory of PATH before it tries the next.
bool try_next_directory(int err) {
    return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT || err == EACCES;
}

// In the child, which shares our memory and runs on this thread's stack until
// it execs: only system calls, nothing that allocates or locks. Every signal
// is blocked when it starts, so no handler of ours can run here; those that
// have one go back to their default before the mask is emptied, and so does
// SIGPIPE.
[[noreturn]] __attribute__((noinline)) void run_child(ChildPlan* plan) noexcept {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa;
        if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
        if (sa.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
    }
    if (plan->own_group && ::setpgid(0, 0) != 0) child_fail(plan, errno);
    for (int i = 0; i < 3; ++i) {
        if (plan->modes[i] == Stdio::Pipe) {
            if (::dup2(plan->child[i].fd, i) < 0) child_fail(plan, errno);
            continue;
        }
        const int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_fail(plan, errno);
        if (fd != i) {
            if (::dup2(fd, i) < 0) child_fail(plan, errno);
            ::close(fd);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As posix_spawnp: "may not be run" wins over "not found" once seen.
    int err = ENOENT;
    bool denied = false;
    for (char* const* p = plan->paths; *p; ++p) {
        ::execve(*p, plan->argv, plan->envp);
        err = errno;
        if (!try_next_directory(err)) child_fail(plan, err);
        denied = denied || err == EACCES;
    }
    child_fail(plan, denied ? EACCES : err);
}

// The same as launch_posix_spawn, by vfork: the child borrows this process's
// memory and this thread's stack until it execs, so nothing is copied, mapped
// or unmapped for it (glibc's posix_spawn maps a stack for every child and
// unmaps it after, which makes every other core running one of our threads
// flush its address translations).
int launch_vfork(const Command& cmd, const Stdio (&modes)[3], const Fd (&child)[3], CStrings& argv, CStrings& envp,
                 pid_t& pid) {
    CStrings paths(program_paths(cmd.program));
    ChildPlan plan{modes, child, cmd.own_process_group, paths.ptrs.data(), argv.ptrs.data(), envp.ptrs.data()};
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t p = ::vfork();
    if (p == 0) run_child(&plan);
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (p < 0) return vfork_errno;
    if (const int err = plan.err) {
        // It has ended already; collected here so that no one else sees it.
        pid_t r;
        do r = ::waitpid(p, nullptr, 0);
        while (r == -1 && errno == EINTR);
        return err;
    }
    pid = p;
    return 0;
}
#endif

std::atomic<bool> g_force_posix_spawn{false};

// 0, or the errno of what failed.
int launch(const Command& cmd, const Stdio (&modes)[3], const Fd (&child)[3], CStrings& argv, CStrings& envp,
           pid_t& pid) {
#ifdef KV_SPAWN_BY_VFORK
    if (!g_force_posix_spawn.load(std::memory_order_relaxed)) return launch_vfork(cmd, modes, child, argv, envp, pid);
#endif
    return launch_posix_spawn(cmd, modes, child, argv, envp, pid);
}

// The descriptor the handle waits on for the child's exit. Where process
// descriptors exist, the handle's wait watches a copy on its I/O context; the
// state's own is for the reaper thread once the handle is gone. -1 with errno
// set when one could not be made.
int exit_descriptor(ChildState& state, Watch how, Ends& e) {
    if (how == Watch::Descriptor) {
        state.pidfd = open_process_descriptor(state.pid);
        if (state.pidfd < 0) return -1;
        return ::fcntl(state.pidfd, F_DUPFD_CLOEXEC, 3);
    }
    state.notify_w = e.notify_w.release();
    return e.notify_r.release();
}

void at_exit_kill() { kill_all_children(); }

// From here on the child is known to kill_all_children and the reaper.
void register_live(const std::shared_ptr<ChildState>& state) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(at_exit_kill); });
    auto& reg = registry();
    std::lock_guard lock(reg.m);
    reg.live.push_back(state);
}

}  // namespace

namespace {

// The entries of our environment that a child keeps, as they are: nothing
// changes the environment while the program runs (no setenv), so the
// pointers stay good until the spawn has copied them.
std::vector<char*> kept_environment(const std::vector<std::string>& remove,
                                    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<char*> kept;
    auto dropped = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        // Another program's mark, should one of its runs have started us.
        if (name == kOwnerVariable) return true;
        for (const auto& r : remove) if (r == name) return true;
        for (const auto& [k, v] : set) if (k == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!dropped(*e)) kept.push_back(*e);
    return kept;
}

std::vector<std::string> set_entries(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

std::vector<std::string> build_environment(const std::vector<std::string>& remove,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    for (char* e : kept_environment(remove, set)) env.emplace_back(e);
    for (auto& e : set_entries(set)) env.push_back(std::move(e));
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
    if (!valid_command(cmd)) return std::unexpected(spawn_error(cmd.program, EINVAL));

    // Before the first child: how its exit will be noticed, and who ends it
    // should this process die without a word.
    const Watch how = watch();
    if (how == Watch::SigChld && !sigchld_watch_ready()) return std::unexpected(spawn_error(cmd.program, EAGAIN));
    // The reaper too, now rather than at the first dropped child, so what it
    // holds open is there from the first spawn on. Without it, a dropped child
    // waits for kill_all_children.
    start_reaper();
    start_watchdog();

    // What build_environment gives, without copying what is kept of ours.
    std::vector<std::string> set = set_entries(cmd.env_set);
    if (cmd.leftovers_end_with_us) set.push_back(owner_mark());
    CStrings envp(std::move(set), kept_environment(cmd.env_remove, cmd.env_set));
    CStrings argv(argv_of(cmd));
    const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
    Ends ends;
    if (const int err = make_ends(modes, how, ends)) return std::unexpected(spawn_error(cmd.program, err));

    // Until the registry knows the child, nobody may take it for an adopted one.
    std::shared_lock gate(spawn_gate());
    pid_t pid = -1;
    if (const int rc = launch(cmd, modes, ends.child, argv, envp, pid))
        return std::unexpected(spawn_error(cmd.program, rc));
    for (auto& c : ends.child) c.reset();

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->group = cmd.own_process_group;
    state->slot = claim_slot(slot_value(*state));
    Fd exit_fd(exit_descriptor(*state, how, ends));
    if (exit_fd.fd < 0) {
        // A failure must not leave the child behind.
        const int err = errno;
        reap_blocking(state);
        return std::unexpected(spawn_error(cmd.program, err ? err : EMFILE));
    }
    register_live(state);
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
        std::optional<stream_descriptor>* pipes[3] = {&c.in_, &c.out_, &c.err_};
        for (int i = 0; i < 3; ++i) {
            if (ends.parent[i].fd < 0) continue;
            pipes[i]->emplace(ex);
            adopt(**pipes[i], ends.parent[i]);
        }
    } catch (const std::system_error& e) {
        return std::unexpected(spawn_error(cmd.program, e.code().value() ? e.code().value() : EMFILE));
    }
    return c;
}

namespace detail {
void use_posix_spawn() { g_force_posix_spawn.store(true); }
}  // namespace detail

}  // namespace kv::proc
