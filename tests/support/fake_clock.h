// A clock that stands still until the test moves it, so frames and deadlines
// are deterministic.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace kvtest {

class FakeClock : public kv::Clock {
public:
    // Far from the clocks' epochs, so instants some hours before "now" exist.
    std::chrono::steady_clock::time_point mono_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    // 2023-11-14T22:13:20Z.
    std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);

    std::chrono::steady_clock::time_point mono() const override { return mono_now; }
    std::chrono::system_clock::time_point wall() const override { return wall_now; }

    // Moves both clocks forward together.
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        mono_now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        wall_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    // The monotonic instant `d` before now (a check that finished that long ago).
    template <class Rep, class Period>
    std::chrono::steady_clock::time_point ago(std::chrono::duration<Rep, Period> d) const {
        return mono_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
};

}  // namespace kvtest
