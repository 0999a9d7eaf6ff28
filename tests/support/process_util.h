// Watching child processes from a test: whether a pid is gone (killed and
// reaped), and waiting a bounded time for it to go; whether a process that is
// not our child has ended.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace kvtest {

// No process with this pid exists any more: it ended and was reaped.
inline bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Asks `done` every `every` until it answers true (true) or `bound` has passed (false).
template <class Done>
inline bool poll_until(Done done, std::chrono::milliseconds bound, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Polls until `pid` is gone or `bound` has passed; true when it went.
inline bool gone_within(int pid, std::chrono::milliseconds bound) {
    return poll_until([pid] { return gone(pid); }, bound, std::chrono::milliseconds(2));
}

// A process that is not our child has ended: it is gone, or it is a zombie
// waiting for a parent that does not collect it (init on some systems).
inline bool ended(int pid) {
    if (gone(pid)) return true;
    std::string cmd = "ps -o stat= -p " + std::to_string(pid);
    FILE* ps = ::popen(cmd.c_str(), "r");
    if (!ps) return false;
    char state[16] = {};
    const bool read = std::fscanf(ps, "%15s", state) == 1;
    ::pclose(ps);
    return !read || state[0] == 'Z';
}

// Polls until `pid` (not necessarily our child) has ended or `bound` has
// passed; true when it ended.
inline bool ended_within(int pid, std::chrono::milliseconds bound) {
    return poll_until([pid] { return ended(pid); }, bound, std::chrono::milliseconds(10));
}

}  // namespace kvtest
