#include "util/process.h"
#include "util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kv::proc {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace detail {

// Shared between the handle and its reaper thread. `reaped` is only set under
// `m`, and kill() only signals under `m` while `reaped` is false, so a pid is
// never signalled after the system may have handed it to another process.
struct ChildState {
    pid_t pid = -1;
    bool group = false;  // the leader of a process group of its own
    std::mutex m;
    bool reaped = false;
    ExitStatus status;
    int notify_w = -1;  // closed by the reaper once the status is known
};

}  // namespace detail

namespace {

using detail::ChildState;

struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ChildState>> live;
};

// Never destroyed: reaper threads may still touch it while the program exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// While the leader is unreaped its pid names the group, so the group id cannot
// have passed to anyone else either.
void kill_locked(ChildState& s) {
    if (s.reaped) return;
    if (s.group) ::killpg(s.pid, SIGKILL);
    else ::kill(s.pid, SIGKILL);
}

void reap(const std::shared_ptr<ChildState>& s) {
    // Wait without reaping first, so the pid stays ours until we hold the lock.
    siginfo_t si;
    int rc;
    do {
        std::memset(&si, 0, sizeof si);
        rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &si, WEXITED | WNOWAIT);
    } while (rc == -1 && errno == EINTR);
    {
        std::lock_guard lock(s->m);
        // The leader has exited: what it left running in its group goes too,
        // now, while the group id is still certainly ours.
        if (s->group) ::killpg(s->pid, SIGKILL);
        int st = 0;
        pid_t r;
        do r = ::waitpid(s->pid, &st, 0);
        while (r == -1 && errno == EINTR);
        if (r == s->pid) {
            if (WIFEXITED(st)) s->status.code = WEXITSTATUS(st);
            else if (WIFSIGNALED(st)) s->status.signal = WTERMSIG(st);
        }
        s->reaped = true;
        if (s->notify_w >= 0) ::close(s->notify_w);
        s->notify_w = -1;
    }
    auto& reg = registry();
    {
        std::lock_guard lock(reg.m);
        std::erase(reg.live, s);
    }
    reg.cv.notify_all();
}

void at_exit_kill() { kill_all_children(); }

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

std::vector<std::string> build_environment(const std::vector<std::string>& remove,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> env;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto dropped = [&](std::string_view name) {
        for (const auto& r : remove) if (r == name) return true;
        for (const auto& [k, v] : set) if (k == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (!dropped(name_of(entry))) env.emplace_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

Child::Child(std::shared_ptr<detail::ChildState> state, stream_descriptor exit_fd)
    : state_(std::move(state)), exit_(std::move(exit_fd)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        kill();
        close_pipes();
        state_ = std::move(o.state_);
        exit_ = std::move(o.exit_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() {
    kill();
    close_pipes();
}

int Child::pid() const { return state_ ? state_->pid : -1; }

bool Child::in_own_group() const { return state_ && state_->group; }

void Child::kill() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    kill_locked(*state_);
}

void Child::close_pipes() {
    boost::system::error_code ec;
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
    char byte;
    // Nothing is ever written to the notification pipe: its end of file means
    // the reaper has recorded the status.
    for (;;) {
        auto [ec, n] = co_await exit_->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec == asio::error::operation_aborted) co_return fail("waiting for process " + std::to_string(pid()) + ": cancelled");
        if (ec) co_return fail(Error::os("waiting for process " + std::to_string(pid()), ec.value()));
        (void)n;
    }
    std::lock_guard lock(state_->m);
    co_return state_->status;
}

std::expected<Child, SpawnError> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    if (has_nul(cmd.program)) return std::unexpected(spawn_error(cmd.program, EINVAL));
    for (const auto& a : cmd.args)
        if (has_nul(a)) return std::unexpected(spawn_error(cmd.program, EINVAL));
    for (const auto& [k, v] : cmd.env_set)
        if (k.empty() || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
            return std::unexpected(spawn_error(cmd.program, EINVAL));

    std::vector<std::string> env = build_environment(cmd.env_remove, cmd.env_set);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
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
    int nfds[2];
    if (!make_pipe(nfds)) return std::unexpected(spawn_error(cmd.program, errno));
    Fd notify_r(nfds[0]), notify_w(nfds[1]);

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

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(spawn_error(cmd.program, rc));
    for (auto& c : child) c.reset();

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->group = cmd.own_process_group;
    state->notify_w = notify_w.release();

    static std::once_flag once;
    std::call_once(once, [] { std::atexit(at_exit_kill); });
    {
        auto& reg = registry();
        std::lock_guard lock(reg.m);
        reg.live.push_back(state);
    }
    try {
        std::thread([state] { reap(state); }).detach();
    } catch (const std::system_error& e) {
        // No thread for the reaper: do not leave a child behind.
        ::kill(pid, SIGKILL);
        reap(state);
        return std::unexpected(spawn_error(cmd.program, e.code().value() ? e.code().value() : EAGAIN));
    }

    Child c(state, stream_descriptor(ex, notify_r.release()));
    if (parent[0].fd >= 0) c.in_.emplace(ex, parent[0].release());
    if (parent[1].fd >= 0) c.out_.emplace(ex, parent[1].release());
    if (parent[2].fd >= 0) c.err_.emplace(ex, parent[2].release());
    return c;
}

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<boost::system::error_code> pump(std::optional<stream_descriptor>& sd, std::string& keep,
                                                std::uint64_t& total, std::size_t cap) {
    if (!sd) co_return boost::system::error_code{};
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await sd->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        total += n;
        if (keep.size() < cap) keep.append(buf.data(), std::min(n, cap - keep.size()));
        if (ec == asio::error::eof) co_return boost::system::error_code{};
        if (ec) co_return ec;
    }
}

// What a pipe holds right now, without waiting for more; bounded, in case a
// process outside the group goes on writing.
void take_buffered(std::optional<stream_descriptor>& sd, std::string& keep, std::uint64_t& total, std::size_t cap) {
    if (!sd) return;
    boost::system::error_code ec;
    sd->non_blocking(true, ec);
    std::vector<char> buf(64 * 1024);
    for (std::size_t taken = 0; !ec && taken < (std::size_t(4) << 20);) {
        std::size_t n = sd->read_some(asio::buffer(buf), ec);
        taken += n;
        total += n;
        if (keep.size() < cap) keep.append(buf.data(), std::min(n, cap - keep.size()));
    }
}

asio::awaitable<Result<ExitStatus>> read_failed(Child& child, boost::system::error_code ec) {
    child.kill();
    child.close_pipes();
    (void)co_await child.wait();
    co_return fail(Error::os(std::string("reading output of process ") + std::to_string(child.pid()), ec.value()));
}

asio::awaitable<std::tuple<boost::system::error_code, boost::system::error_code>> pump_both(Child& child, Output& o,
                                                                                           const DrainLimits& limits) {
    co_return co_await (pump(child.stdout_pipe(), o.out, o.out_total, limits.out_cap) &&
                        pump(child.stderr_pipe(), o.err, o.err_total, limits.err_cap));
}

asio::awaitable<Result<ExitStatus>> drain_then_wait(Child& child, Output& o, const DrainLimits& limits) {
    if (child.in_own_group()) {
        // A descendant may hold the pipes open long after the child is gone;
        // the exit, not the end of the pipes, ends the reading.
        auto first = co_await (pump_both(child, o, limits) || child.wait());
        if (first.index() == 1) {
            take_buffered(child.stdout_pipe(), o.out, o.out_total, limits.out_cap);
            take_buffered(child.stderr_pipe(), o.err, o.err_total, limits.err_cap);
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
    Output o;
    o.out.reserve(std::min<std::size_t>(limits.out_cap, 64 * 1024));
    Result<ExitStatus> st;
    if (limits.timeout) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limits.timeout);
        auto r = co_await (drain_then_wait(child, o, limits) ||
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
        st = co_await drain_then_wait(child, o, limits);
    }
    if (!st) co_return fail(std::move(st.error()));
    o.status = *st;
    co_return o;
}

}  // namespace

asio::awaitable<Result<Output>> drain_and_wait(Child& child, DrainLimits limits) {
    // The pipes, the exit wait and the timer race one another; on a pool of
    // threads the cancellation between them is only sound on one strand.
    co_return co_await on_own_strand(drain_on_strand(child, limits));
}

void kill_all_children(std::chrono::milliseconds grace) {
    auto& reg = registry();
    std::unique_lock lock(reg.m);
    for (auto& s : reg.live) {
        std::lock_guard sl(s->m);
        kill_locked(*s);
    }
    reg.cv.wait_for(lock, grace, [&] { return reg.live.empty(); });
}

}  // namespace kv::proc
