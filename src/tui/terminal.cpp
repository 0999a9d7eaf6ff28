/*
 * Owns the terminal session: raw mode on input, the alternate screen and the cursor on output, and
 * a Renderer whose bytes each draw writes in one call. open does the setup steps one at a time and
 * undoes the finished ones when a later step fails. The crash handler is kept armed with the bytes
 * that undo what is in effect; arm_crash_bytes rebuilds them from alt_screen_ and cursor_hidden_
 * after either changes and clears them when nothing is left. A moved-from Terminal has out_fd_ at
 * -1, so its destructor does nothing.
 */
#include "tui/terminal.h"

#include <utility>

#include "term/crash.h"
#include "term/sequences.h"

namespace kv::tui {
namespace {
Rect screen(term::Size s) { return Rect{0, 0, s.width, s.height}; }
}  // namespace

Result<Terminal> Terminal::open(int in_fd, int out_fd, SizeFn size_fn) {
    term::crash::install();
    auto raw = term::RawMode::enable(in_fd);
    if (!raw) return fail(raw.error().context("failed to initialize terminal"));
    // Armed before the switch, so a crash right after it still leaves it.
    term::crash::set_after(out_fd, std::string(term::seq::leave_alt_screen) + std::string(term::seq::cursor_show));
    if (auto w = term::write_all(out_fd, term::seq::enter_alt_screen); !w) {
        term::crash::clear_after();
        (void)raw->restore();
        return fail(w.error().context("failed to initialize terminal"));
    }
    // Read after the screen switch, so a failure here must undo both raw mode and the alternate
    // screen.
    auto size = size_fn(out_fd);
    if (!size) {
        (void)raw->restore();
        (void)term::write_all(out_fd, term::seq::leave_alt_screen);
        term::crash::clear_after();
        return fail(size.error().context("failed to initialize terminal"));
    }
    return Terminal(out_fd, std::move(*raw), *size, size_fn);
}

Terminal::Terminal(int out_fd, term::RawMode raw, term::Size size, SizeFn size_fn)
    : out_fd_(out_fd), raw_(std::move(raw)), alt_screen_(true), size_(size), size_fn_(size_fn),
      renderer_(screen(size)) {}

Terminal::Terminal(Terminal&& o) noexcept
    : out_fd_(std::exchange(o.out_fd_, -1)),
      raw_(std::move(o.raw_)),
      alt_screen_(std::exchange(o.alt_screen_, false)),
      cursor_hidden_(std::exchange(o.cursor_hidden_, false)),
      size_(o.size_),
      size_fn_(o.size_fn_),
      renderer_(std::move(o.renderer_)) {
    // Disengages the source's raw_, so its restore never touches raw mode again.
    o.raw_.reset();
}

Terminal::~Terminal() {
    if (out_fd_ < 0) return;
    (void)restore();
    (void)show_cursor();
}

void Terminal::arm_crash_bytes() {
    std::string bytes;
    if (alt_screen_) bytes += term::seq::leave_alt_screen;
    if (cursor_hidden_) bytes += term::seq::cursor_show;
    if (bytes.empty()) term::crash::clear_after();
    else term::crash::set_after(out_fd_, bytes);
}

Result<void> Terminal::draw(const std::function<void(Frame&)>& render) {
    auto size = size_fn_(out_fd_);
    if (!size) return fail(size.error());
    // A changed size makes this flush clear the screen and redraw every cell.
    if (!(*size == size_)) {
        size_ = *size;
        renderer_.resize(screen(size_));
    }
    Frame frame(renderer_.buffer());
    render(frame);
    // out_ keeps its storage across frames; clearing drops the previous frame's bytes.
    out_.clear();
    renderer_.flush(out_);
    bool hide = !cursor_hidden_;
    if (hide) out_ += term::seq::cursor_hide;
    auto w = term::write_all(out_fd_, out_);
    if (hide) {
        // Counted as hidden even after a failed write: the bytes may have
        // got through, and showing a visible cursor again is harmless.
        cursor_hidden_ = true;
        arm_crash_bytes();
    }
    if (!w) {
        // What reached the screen is unknown now.
        renderer_.invalidate();
        return w;
    }
    return {};
}

Result<void> Terminal::restore() {
    if (raw_) {
        auto r = raw_->restore();
        // raw_ is dropped whatever the result, so a second call never restores raw mode again.
        raw_.reset();
        if (!r) return r;
    }
    if (alt_screen_) {
        // Cleared before the write, so the crash bytes stop leaving the screen even when this
        // write fails.
        alt_screen_ = false;
        arm_crash_bytes();
        return term::write_all(out_fd_, term::seq::leave_alt_screen);
    }
    return {};
}

Result<void> Terminal::show_cursor() {
    if (!cursor_hidden_) return {};
    cursor_hidden_ = false;
    arm_crash_bytes();
    return term::write_all(out_fd_, term::seq::cursor_show);
}

}  // namespace kv::tui
