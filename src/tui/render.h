// Double-buffered rendering: the bytes that turn the last frame shown into
// the next one, touching only the cells that changed.
#pragma once

#include <cstdint>
#include <string>

#include "tui/buffer.h"

namespace kv::tui {

class Renderer {
public:
    Renderer() = default;
    explicit Renderer(Rect area);

    // The frame being drawn; blank at the start of every frame.
    Buffer& buffer() { return current_; }
    const Buffer& shown() const { return previous_; }
    Rect area() const { return current_.area(); }

    // A new screen size: the next flush clears the screen and redraws all.
    void resize(Rect area);
    // Forget what the screen shows (after a failed write, say): the next
    // flush resets the style, clears the screen and redraws.
    void invalidate() {
        clear_ = true;
        pen_known_ = false;
        cursor_known_ = false;
    }

    // Appends to `out` the bytes that bring the screen from the last frame to
    // buffer(); that frame becomes the one shown and buffer() starts blank.
    // Writes each changed cell once, with the shortest cursor move it knows
    // and an SGR change only where the style differs from the last one
    // written; the style is reset at the end so the terminal is left plain.
    void flush(std::string& out);

private:
    void move_to(std::string& out, std::uint16_t x, std::uint16_t y);
    void set_pen(std::string& out, const Style& s);

    Buffer previous_;
    Buffer current_;
    bool clear_ = true;   // the screen's content is unknown
    Style pen_;
    bool pen_known_ = false;
    bool cursor_known_ = false;
    std::uint16_t cx_ = 0, cy_ = 0;
};

}  // namespace kv::tui
