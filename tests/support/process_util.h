// Watching child processes from a test: whether a pid is gone (killed and
// reaped), and waiting for it to go.
#pragma once

#include "support/eventually.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

namespace kvtest {

// No process with this pid exists any more: it ended and was reaped.
inline bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Waits until `pid` is gone; false when it is still there after `bound`.
inline bool gone_within(int pid, std::chrono::milliseconds bound = kHangBound) {
    return eventually([pid] { return gone(pid); }, bound);
}

}  // namespace kvtest
