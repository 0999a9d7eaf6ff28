// A clock that stands still until the test moves it.
#pragma once

#include "util/clock.h"

#include <chrono>

namespace kvtest {

class FakeClock : public kv::Clock {
public:
    std::chrono::steady_clock::time_point mono() const override { return mono_; }
    std::chrono::system_clock::time_point wall() const override { return wall_; }

    // Moves both clocks forward by `d`.
    void advance(std::chrono::steady_clock::duration d) {
        mono_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }

private:
    // Far from zero, so "now minus a few seconds" never goes below the epoch.
    std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

}  // namespace kvtest
