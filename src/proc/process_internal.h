// What the parts of the child-process code share and nobody else may use: the
// state of one child, the table a fatal signal walks, the registry of live
// children and the reaper's entry points. Public callers use proc/process.h.
#pragma once

#include "proc/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kv::proc::detail {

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

// ---------------------------------------------------------------- live children, for a fatal signal
// (process_table.cpp)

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

// Set once the table exists; read by signal handlers and the watchdog.
extern std::atomic<Table*> g_table;
// The table lives in memory the watchdog's fork shares with us.
extern bool g_table_shared;

Table& table();
pid_t slot_value(const ChildState& s);
// The slot taken for `value`, or -1 when the table is full.
int claim_slot(pid_t value);
// Before the pid may stop being ours. False when a fatal signal's handler has
// taken the slot: the process is ending and the child must stay unreaped.
bool release_slot(ChildState& s);

// The children not yet reaped, for whoever must find or end them all.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ChildState>> live;
};

Registry& registry();
std::shared_ptr<ChildState> find_live(pid_t pid);

// Shared by every spawn from just before the child exists until the registry
// knows it; taken alone by whoever treats a child the registry does not know
// as adopted, which a child being started is not.
std::shared_mutex& spawn_gate();

// ---------------------------------------------------------------- reaping (reaper.cpp)

// SIGKILL to the child (its group when it leads one) unless it is reaped; under s.m.
void kill_locked(ChildState& s);

enum class Reap { Running, Reaped, Ending };

// Reaps the child if it has exited, without waiting, and drops it from the registry then.
Reap reap_and_forget(const std::shared_ptr<ChildState>& s);

// How exits are noticed: a process descriptor per child, readable once it has
// exited, watched on the I/O context that waits for it; or, where the system
// has none, SIGCHLD, after which the reaper thread looks at every live child.
enum class Watch { Descriptor, SigChld };

// Decided once, before the first child starts, so no exit goes unnoticed.
Watch watch();
// Without process descriptors: true once the SIGCHLD handler and the reaper thread are in place.
bool sigchld_watch_ready();
int open_process_descriptor(pid_t pid);

// False when no thread could be started.
bool start_reaper();
// Wakes the reaper thread, so it looks again at what it watches.
void poke_reaper();
// SIGCHLD wakes the reaper thread: for the watch without process
// descriptors, and for collecting what this process adopts. Set up once.
bool install_sigchld_pipe();
// A dropped child that has not been reaped yet.
void hand_to_reaper(const std::shared_ptr<ChildState>& s);
// A child we cannot watch: killed and collected at once (SIGKILL makes that quick).
void reap_blocking(const std::shared_ptr<ChildState>& s);

// ---------------------------------------------------------------- the watchdog (watchdog.cpp)

// Reports an end of file once the watchdog has died; -1 while there is none.
int watchdog_descriptor();
// After watchdog_descriptor() became readable: when the watchdog has died,
// starts another, unless kill_all_children has begun ending everything.
void replace_watchdog();
extern std::atomic<bool> g_ending;

// ---------------------------------------------------------------- what this process adopts (adopted.cpp)

// Set once this process is the reaper of its descendants (adopt_orphans).
extern std::atomic<bool> g_adopting;
// "NAME=value", set in the environment of every child whose leftovers end
// with us (Command::leftovers_end_with_us), and so inherited by what it
// starts: what this process adopts and finds it on is what its own runs
// left. Unique to this process.
inline constexpr const char* kOwnerVariable = "KAVLIN_OWNER";
const std::string& owner_mark();
// Reaps every adopted process that has exited.
void collect_adopted();
// Kills and reaps what was adopted, and what its death leaves to us in turn,
// until nothing is left or `deadline` has passed.
void end_adopted(std::chrono::steady_clock::time_point deadline);

}  // namespace kv::proc::detail
