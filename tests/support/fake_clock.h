// A clock that stands still until the test moves it. It may be read on one
// thread (a main loop waiting for a notice to expire) while the test moves it
// on another.
#pragma once

#include "util/clock.h"

#include <atomic>
#include <chrono>

namespace kvtest {

class FakeClock : public kv::Clock {
public:
    std::chrono::steady_clock::time_point mono() const override { return mono_.load(); }
    std::chrono::system_clock::time_point wall() const override { return wall_.load(); }
    // A waiter looks again a millisecond later, so it sees the test's next move.
    std::chrono::steady_clock::time_point look_again_at(std::chrono::steady_clock::time_point) const override {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    }

    // Moves both clocks forward by `d`.
    void advance(std::chrono::steady_clock::duration d) {
        mono_.store(mono_.load() + d);
        wall_.store(wall_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
    void set_wall(std::chrono::system_clock::time_point t) { wall_.store(t); }

private:
    // Far from zero, so "now minus a few seconds" never goes below the epoch.
    std::atomic<std::chrono::steady_clock::time_point> mono_{
        std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
    std::atomic<std::chrono::system_clock::time_point> wall_{
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
};

}  // namespace kvtest
