// A grid of cells, each holding one grapheme cluster and its style.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/rect.h"
#include "tui/style.h"
#include "tui/text.h"

namespace kv::tui {

struct Cell {
    std::string symbol = " ";
    Style style;
    // 1 for a narrow cluster, 2 for the first cell of a wide one, 0 for the
    // cell a wide cluster covers to its right (empty symbol, same style).
    std::uint8_t width = 1;

    friend bool operator==(const Cell&, const Cell&) = default;
};

// Every write keeps the grid consistent: a wide cluster always owns the cell
// to its right, and overwriting either half of a wide cluster blanks the
// other half (as a terminal does), so the buffer and the screen never
// disagree about what a cell shows.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    Rect area() const { return area_; }
    // Absolute coordinates; must lie inside area().
    const Cell& cell(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Blank cells of the default style everywhere, or within `r`.
    void reset();
    void clear(Rect r);
    // New size; every cell blank.
    void resize(Rect area);

    // Draws `text` from column x of row y, clipped to [x, x + max_width) and
    // to the buffer. Returns the column after the last cell drawn.
    //  - A wide cluster that would straddle the clip edge is not drawn, and
    //    nothing after it is.
    //  - A cluster with no width (a mark with nothing before it in the text)
    //    joins the cell this call drew last; with none, it is dropped, so a
    //    widget never changes cells outside its own area.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::uint16_t max_width = 0xffff);
    // The spans of a line in turn, each in its own style.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width = 0xffff);

    // Lays `style` over the style of every cell in `r` (Style::patch).
    void set_style(Rect r, Style style);

    // The rows as plain text (continuation cells omitted), for tests and logs.
    std::vector<std::string> lines() const;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, Style style);
    std::uint16_t draw(std::uint16_t x, std::uint16_t y, std::string_view text, Style style, std::uint16_t limit,
                       int& last_x, bool& cut);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace kv::tui
