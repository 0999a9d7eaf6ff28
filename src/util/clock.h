// Clocks behind one seam, so drawing and timing logic are deterministic in tests.
#pragma once

#include <chrono>

namespace kv {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point mono() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    static const Clock& system() { static const Clock c; return c; }
};

}  // namespace kv
