// The full-screen terminal: raw mode, the alternate screen, and frames drawn
// through a double buffer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "term/raw_mode.h"
#include "term/size.h"
#include "tui/render.h"

namespace kv::tui {

// One frame being drawn: the buffer covering the whole screen.
class Frame {
public:
    explicit Frame(Buffer& buf) : buf_(buf) {}
    Rect area() const { return buf_.area(); }
    Buffer& buffer() { return buf_; }
    template <class Widget>
    void render(const Widget& w, Rect area) { w.render(area, buf_); }

private:
    Buffer& buf_;
};

class Terminal {
public:
    using SizeFn = Result<term::Size> (*)(int fd);

    // Sets the terminal up, in this order: the crash restore is installed,
    // `in_fd` goes into raw mode, the alternate screen is entered on `out_fd`,
    // and the size is read from `out_fd`. On failure whatever was done is
    // undone.
    static Result<Terminal> open(int in_fd = 0, int out_fd = 1, SizeFn size = &term::window_size);

    Terminal(Terminal&&) noexcept;
    Terminal& operator=(Terminal&&) = delete;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Restores and shows the cursor when that has not been done, ignoring errors.
    ~Terminal();

    // Reads the size (a change clears the screen and redraws everything),
    // lets `draw` fill a blank frame, writes the changed cells, hides the
    // cursor and flushes, all in one write.
    Result<void> draw(const std::function<void(Frame&)>& render);

    term::Size size() const { return size_; }

    // Raw mode off, then, when that worked, leave the alternate screen. The
    // first failure stops it. Later calls do nothing.
    Result<void> restore();
    // Shows the cursor again when a frame hid it.
    Result<void> show_cursor();
    bool cursor_hidden() const { return cursor_hidden_; }

private:
    Terminal(int out_fd, term::RawMode raw, term::Size size, SizeFn size_fn);
    void arm_crash_bytes();

    int out_fd_ = -1;
    std::optional<term::RawMode> raw_;
    bool alt_screen_ = false;
    bool cursor_hidden_ = false;
    term::Size size_;
    SizeFn size_fn_ = nullptr;
    Renderer renderer_;
    std::string out_;
};

}  // namespace kv::tui
