// Watching child processes from a test: whether a pid is gone (killed and
// reaped), and waiting a bounded time for it to go.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kvtest {

// No process with this pid exists any more: it ended and was reaped.
inline bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Polls until `pid` is gone or `bound` has passed; true when it went.
inline bool gone_within(int pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kvtest
