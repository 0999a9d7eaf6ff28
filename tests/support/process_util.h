// Watching child processes from a test: whether a pid is gone (killed and
// reaped), and waiting for it to go; whether a process that is not our child
// has ended.
#pragma once

#include "support/eventually.h"

#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace kvtest {

// No process with this pid exists any more: it ended and was reaped.
inline bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Waits until `pid` is gone; false when it is still there after `bound`.
inline bool gone_within(int pid, std::chrono::milliseconds bound = kHangBound) {
    return eventually([pid] { return gone(pid); }, bound);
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

// Waits until `pid` (not necessarily our child) has ended; false when it has
// not after `bound`.
inline bool ended_within(int pid, std::chrono::milliseconds bound = kHangBound) {
    return eventually([pid] { return ended(pid); }, bound);
}

}  // namespace kvtest
