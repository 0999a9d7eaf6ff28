// Child processes: spawned with explicit argv and envp, piped stdio, killed and
// reaped when the handle goes away. Shared by the companion tools and the ssh tunnel.
#pragma once

#include "util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::proc {

// A pipe whose ends are close-on-exec from the start (atomically where the
// system has pipe2, so a spawn on another thread cannot inherit them), never on
// descriptors 0..2, and non-blocking when asked. False with errno set when it
// fails, and then nothing is left open.
bool make_pipe(int fds[2], bool nonblocking = false);

// How one of the child's standard streams is connected.
enum class Stdio {
    Null,  // /dev/null
    Pipe,  // a pipe whose other end the Child exposes
};

struct Command {
    // A name looked up in PATH, or a path when it contains a '/'.
    std::string program;
    // argv[1..]; argv[0] is `program`.
    std::vector<std::string> args;
    // The child's environment is ours with these applied: removals first, then sets.
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // Start the child as the leader of a process group of its own. Then what
    // it starts in turn goes with it: the whole group is killed when the child
    // exits, when kill() is called and when the handle is dropped, and
    // drain_and_wait() stops reading once the child has exited instead of
    // waiting for a descendant that still holds the pipes.
    bool own_process_group = false;
    // Whether what the child leaves behind, once this process has adopted
    // it (adopt_orphans), is ended with the program. Off for a program whose
    // leftovers may serve others, as a connection master ssh starts does.
    // Carried as a mark in the child's environment, which what it starts
    // inherits unless it clears its environment.
    bool leftovers_end_with_us = true;
};

enum class SpawnFailure {
    NotFound,       // ENOENT: no such program
    NotExecutable,  // EACCES: found but may not be run
    Other,
};

struct SpawnError {
    SpawnFailure kind = SpawnFailure::Other;
    int err = 0;  // errno
    // "starting {program}: {strerror} (os error N)"
    Error error;
};

struct ExitStatus {
    // Exactly one of the two is set once the child is gone; both empty only when
    // the status could not be collected (someone else reaped the child).
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail { struct ChildState; }

// A running (or finished) child. Dropping it, or calling kill(), sends SIGKILL
// unless the child has already been reaped. Reaping happens on the I/O context
// of whoever waits for the child; a child dropped before it was reaped is
// reaped in the background by one thread shared by all such children, so
// nothing here blocks for long.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const;
    // Started with Command::own_process_group.
    bool in_own_group() const;

    // The parent's ends of the pipes; empty when that stream is not a Pipe or
    // after it was taken/closed.
    std::optional<boost::asio::posix::stream_descriptor>& stdin_pipe() { return in_; }
    std::optional<boost::asio::posix::stream_descriptor>& stdout_pipe() { return out_; }
    std::optional<boost::asio::posix::stream_descriptor>& stderr_pipe() { return err_; }

    // SIGKILL (to the whole group when the child leads one), unless already
    // reaped. Never blocks.
    void kill();
    // Closes the parent's ends of all pipes (pending operations complete with
    // operation_aborted).
    void close_pipes();

    // The status once the child has been reaped.
    std::optional<ExitStatus> try_status() const;
    // Completes once the child has exited and been reaped. Cancellable (e.g. by
    // racing it against a timer), which yields an error; one wait at a time.
    boost::asio::awaitable<Result<ExitStatus>> wait();

private:
    friend std::expected<Child, SpawnError> spawn(const boost::asio::any_io_executor&, const Command&);
    Child(std::shared_ptr<detail::ChildState> state, boost::asio::posix::stream_descriptor exit_fd);
    // Kills, closes and hands a child that is still unreaped to the background reaper.
    void let_go();

    std::shared_ptr<detail::ChildState> state_;
    // Readable once the child has exited (a process descriptor), or once the
    // background reaper has reaped it (a pipe it closes).
    std::optional<boost::asio::posix::stream_descriptor> exit_;
    std::optional<boost::asio::posix::stream_descriptor> in_, out_, err_;
};

// Starts `cmd` with its pipes registered on `ex`. SIGPIPE is default in the
// child, every signal we handle is default there too, and its signal mask is
// empty.
std::expected<Child, SpawnError> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

// The current environment with `remove` dropped and `set` applied, as
// "NAME=value" strings: what spawn hands the child, less another program's
// mark (spawn adds our own, see Command::leftovers_end_with_us).
std::vector<std::string> build_environment(const std::vector<std::string>& remove,
                                           const std::vector<std::pair<std::string, std::string>>& set);

struct Output {
    std::string out;  // at most `out_cap` bytes of stdout
    std::string err;  // at most `err_cap` bytes of stderr
    std::uint64_t out_total = 0;  // every byte read, kept or not
    std::uint64_t err_total = 0;
    bool out_truncated() const { return out_total > out.size(); }
    bool err_truncated() const { return err_total > err.size(); }
    ExitStatus status;
    bool timed_out = false;  // the deadline passed; the child was killed and reaped
};

struct DrainLimits {
    std::size_t out_cap = 256u << 20;
    std::size_t err_cap = 1u << 20;
    // When set and reached first, the child is killed, its pipes closed, and it
    // is reaped before the call returns.
    std::optional<std::chrono::steady_clock::duration> timeout;
};

// Reads stdout and stderr together until both end (bytes past a cap are read
// and dropped, so the child never blocks on a full pipe), then waits for the
// exit. Either pipe may be absent. Fails only on a read error other than EOF.
// For a child in a process group of its own the reading ends when the child
// exits, with what the pipes hold at that moment.
boost::asio::awaitable<Result<Output>> drain_and_wait(Child& child, DrainLimits limits);

// Kills every child still alive and waits (up to `grace`) until each has been
// reaped; after adopt_orphans, what this process adopted from its runs as
// well, and what that leaves behind in turn. From then on a watchdog that
// dies is not replaced. Registered with atexit on the first spawn; callable
// earlier.
void kill_all_children(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// For a fatal signal's handler or a crash: SIGKILL to every child not yet
// reaped, to its whole process group when it leads one. Only async-signal-safe
// calls; a group is never signalled once its leader may have been reaped. On
// FreeBSD, after adopt_orphans, every descendant too. The process is expected
// to end right after: children killed here are left to the system to reap.
void kill_all_now() noexcept;

// Starts the watchdog: a process outside this one's tree that waits for this
// process to end, however it ends (SIGKILL included), and then kills every
// child (and its group) that this process had not reaped. Should it die
// before us, the reaper thread (running from the first spawn or
// adopt_orphans on) starts another. The first spawn starts it too; calling
// this early, while the process is small and has one thread, keeps the
// watchdog's copy of our memory small. Signal handlers may be installed:
// none of them runs in the fork.
void start_watchdog();

// Makes this process the reaper of its descendants where the system has one
// (Linux, FreeBSD): a descendant whose parent dies comes to this process
// instead of init, even one that left its child's process group (setsid).
// What of it exits is reaped as it exits; what still runs is killed by
// kill_all_children when our runs left it (Command::leftovers_end_with_us),
// so it ends with the program (on FreeBSD kill_all_now and kill_all_children
// end every descendant; on Linux a fatal signal or SIGKILL leaves it to
// init). Starts the watchdog first, which must never be one of these (one
// that replaces a watchdog that died is, and is never ended on Linux: it
// carries no mark of our runs). Only for a process
// whose every child comes from spawn(): any other child would be taken for an
// adopted one. False where the system has no such thing.
bool adopt_orphans();

namespace detail {
// Tests only, before the first spawn: watch for exits through SIGCHLD, as on
// systems without process descriptors.
void use_sigchld_watch();
// Tests only: start children with posix_spawnp, as on systems where spawn
// does not use vfork, instead of vfork and exec.
void use_posix_spawn();
// Tests only: called first thing in the process the watchdog is forked as,
// where a signal may be raised to show that none of our handlers runs there.
void set_watchdog_fork_hook(void (*hook)());
}  // namespace detail

}  // namespace kv::proc
