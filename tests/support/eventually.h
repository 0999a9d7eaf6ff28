// Waiting for what another thread or process makes true when there is nothing
// to block on (a file appears, a pid is reaped, a server drops a session): the
// condition is polled until it holds, or until a bound that only a hang
// reaches, so a slow or busy machine never fails a test, it only makes it take
// longer.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvtest {

// Long enough that only a hang reaches it, short enough that a hang fails the
// test before CTest's own time-out does.
inline constexpr std::chrono::milliseconds kHangBound{60'000};

// True as soon as `done()` is; false only when it is still false after `bound`.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds bound = kHangBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace kvtest
