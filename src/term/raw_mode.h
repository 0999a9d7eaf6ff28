// Raw mode through termios: keys arrive byte by byte, unechoed and untranslated.
#pragma once

#include <termios.h>

#include "util/error.h"

namespace kv::term {

// Turns `t` into raw settings: no line editing, echo, signal keys, flow
// control or CR/NL translation on input, no output processing, 8-bit
// characters, and reads that return as soon as one byte is there.
void make_raw(termios& t);

// Holds a terminal in raw mode and puts the saved settings back when it ends.
// While it is active the crash path (term/crash.h) knows the saved settings,
// so a fatal signal or std::terminate restores them too.
class RawMode {
public:
    static Result<RawMode> enable(int fd);

    RawMode(RawMode&& o) noexcept;
    RawMode& operator=(RawMode&& o) noexcept;
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode();

    // Puts the saved settings back; later calls do nothing.
    Result<void> restore();

    bool active() const { return fd_ >= 0; }
    const termios& saved() const { return saved_; }

private:
    RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    int fd_ = -1;
    termios saved_{};
};

}  // namespace kv::term
