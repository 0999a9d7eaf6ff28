// A grid of cells, each holding one grapheme cluster and its style.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tui/rect.h"
#include "tui/style.h"
#include "tui/styled_text.h"

namespace kv::tui {

// One cell as read from a buffer. The symbol views the buffer's storage and
// is valid until the buffer is next written.
struct Cell {
    std::string_view symbol = " ";
    Style style;
    // 1 for a narrow cluster, 2 for the first cell of a wide one, 0 for the
    // cell a wide cluster covers to its right (empty symbol, same style).
    std::uint8_t width = 1;

    friend bool operator==(const Cell& a, const Cell& b) {
        return a.symbol == b.symbol && a.style == b.style && a.width == b.width;
    }
};

// Every write keeps the grid consistent: a wide cluster always owns the cell
// to its right, and overwriting either half of a wide cluster blanks the
// other half (as a terminal does), so the buffer and the screen never
// disagree about what a cell shows.
//
// A cell is stored in eight bytes: a symbol of up to four bytes (any one
// scalar value) inline, a longer cluster in the buffer's cluster store, and
// the style packed into sixteen bits. The store only grows between resets,
// which the renderer does for every frame.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    Rect area() const { return area_; }
    // Absolute coordinates; must lie inside area().
    Cell cell(std::uint16_t x, std::uint16_t y) const { return view(cells_[index(x, y)]); }
    // Every cell, row by row (for tests and checks over a whole frame).
    std::vector<Cell> cells() const;
    // Whether cell (x, y) shows the same as that cell of `other`, a buffer of
    // the same area.
    bool same_cell(const Buffer& other, std::uint16_t x, std::uint16_t y) const;
    // Whether row y shows the same in both; a quick answer for most rows of
    // most frames, which are unchanged.
    bool same_row(const Buffer& other, std::uint16_t y) const;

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

    // `symbol` in every cell of `r` (a border, a rule), as set_string would
    // draw it one cell at a time, but measured once.
    void fill(Rect r, std::string_view symbol, Style style);

    // Copies every cell of `src` so that its top-left cell lands on (x, y),
    // clipped to this buffer, as drawing the same text there would leave
    // them: a wide cluster cut by the edge is not copied, and a wide cluster
    // of this buffer cut by the block goes blank. Nothing is measured again,
    // so a part of the screen drawn once is put into every frame for the
    // cost of copying its cells.
    void copy_block(const Buffer& src, std::uint16_t x, std::uint16_t y);

    // Clusters measured to draw text into this buffer since its last reset
    // (copied blocks count none): what a frame cost to lay out.
    std::size_t clusters_measured() const { return measured_; }

    // Lays `style` over the style of every cell in `r` (Style::patch).
    void set_style(Rect r, Style style);

    // The rows as plain text (continuation cells omitted), for tests and logs.
    std::vector<std::string> lines() const;

private:
    static constexpr std::size_t inline_bytes = 4;

    struct Packed {
        // The symbol's bytes, zero-padded, when it has at most inline_bytes;
        // else its offset in store_ (a std::uint32_t's bytes).
        char text[inline_bytes] = {' ', 0, 0, 0};
        std::uint8_t length = 1;  // bytes of the symbol
        std::uint8_t width = 1;
        std::uint16_t style = 0;
    };
    static_assert(sizeof(Packed) == 8);
    // Any one scalar value (up to four bytes of UTF-8) is inline, and the
    // same bytes hold a store offset otherwise.
    static_assert(inline_bytes >= 4 && inline_bytes >= sizeof(std::uint32_t));
    // The length field counts the longest symbol a cell may hold.
    static_assert(GraphemeIter::max_symbol_bytes <= std::numeric_limits<decltype(Packed::length)>::max());

    static std::uint16_t pack(Style s);
    static Style unpack(std::uint16_t bits);

    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    std::string_view symbol(const Packed& c) const;
    Cell view(const Packed& c) const { return Cell{symbol(c), unpack(c.style), c.width}; }
    void set_symbol(Packed& c, std::string_view symbol);
    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, std::uint16_t style);
    std::uint16_t draw(std::uint16_t x, std::uint16_t y, std::string_view text, Style style, std::uint16_t limit,
                       int& last_x, bool& cut);

    Rect area_;
    std::vector<Packed> cells_;
    std::string store_;  // clusters longer than inline_bytes
    std::size_t measured_ = 0;
};

}  // namespace kv::tui
