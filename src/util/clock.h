// Clocks behind one seam, so drawing and timing logic are deterministic in tests.
#pragma once

#include <chrono>

namespace kv {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point mono() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    // A thread that waits until mono() reaches `t` blocks until the returned
    // moment of the steady clock (what a condition variable waits on), then
    // reads mono() again. For the system's clock that is `t` itself; a clock
    // that moves only when a test moves it answers a moment soon after now.
    virtual std::chrono::steady_clock::time_point look_again_at(std::chrono::steady_clock::time_point t) const {
        return t;
    }
    static const Clock& system() { static const Clock c; return c; }
};

}  // namespace kv
