// A blocking reader of terminal events, meant for a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include "term/decoder.h"
#include "term/event.h"
#include "util/error.h"

namespace kv::term {

// Waits on the terminal, on SIGWINCH (through a self-pipe) and on a wake pipe
// of its own, so another thread can stop it and join the reading thread.
class InputReader {
public:
    // `fd` is the terminal to read; it is borrowed, not closed. Installs the
    // process's SIGWINCH handler on first use (chaining any handler already
    // there). Resize events go to one reader per process. A paste longer than
    // `paste_limit` bytes is refused as it arrives (see Decoder).
    static Result<InputReader> open(int fd, std::size_t paste_limit,
                                    std::chrono::milliseconds escape_timeout = Decoder::default_escape_timeout);

    InputReader(InputReader&& o) noexcept;
    InputReader& operator=(InputReader&& o) noexcept;
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;
    ~InputReader();

    // Blocks until the next event. Returns nullopt once stop() has been
    // called, and an error when the terminal is gone (end of file, EIO) or
    // cannot be waited on. Interrupted system calls are retried.
    Result<std::optional<Event>> read();

    // The next event decoded from bytes already read, without waiting: what
    // arrived together with the last event read() returned. Nullopt when there
    // is none, or once stop() has been called.
    std::optional<Event> next_decoded();

    // Makes the current and every later read() return nullopt. Safe from any
    // thread, also while read() blocks.
    void stop() const;

private:
    InputReader(int fd, int wake_r, int wake_w, std::size_t paste_limit, std::chrono::milliseconds escape_timeout)
        : fd_(fd), wake_r_(wake_r), wake_w_(wake_w), decoder_(paste_limit, escape_timeout) {}
    void close_pipe();

    int fd_ = -1;
    // Checked before handing out an event decoded earlier, which the wake
    // pipe alone would let through.
    mutable std::atomic<bool> stopped_{false};
    int wake_r_ = -1;
    int wake_w_ = -1;
    Decoder decoder_;
};

}  // namespace kv::term
