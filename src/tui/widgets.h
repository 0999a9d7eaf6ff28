// The widgets screens are built from. Each draws into a rectangle of a
// buffer and keeps no state between frames: scroll offsets and selections
// belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tui/buffer.h"
#include "tui/layout.h"
#include "tui/styled_text.h"

namespace kv::tui {

struct Borders {
    enum : std::uint8_t { None = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, All = 15 };
};

// A frame of plain single lines on any set of sides, with a title on its top
// row.
class Block {
public:
    Block& borders(std::uint8_t sides) { borders_ = sides; return *this; }
    Block& border_style(Style s) { border_style_ = s; return *this; }
    // Starts one column in from the left edge and is cut before the right
    // corner (at the edge without a right border).
    Block& title(Line t) { title_ = std::move(t); return *this; }

    // The area inside the borders; a title without a top border takes the
    // first row for itself.
    Rect inner(Rect area) const;
    void render(Rect area, Buffer& buf) const;

private:
    std::uint8_t borders_ = Borders::None;
    Style border_style_;
    std::optional<Line> title_;
};

enum class Alignment : std::uint8_t { Left, Center, Right };

// Lines of spans, one per row, never wrapped.
//  - Alignment places a line by its display width; odd spare columns of a
//    centred line go to its right.
//  - A line wider than the area starts at the left edge whatever the
//    alignment and is cut at the right edge.
//  - scroll(n) skips the first n lines; an offset past the end shows nothing.
class Paragraph {
public:
    explicit Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
    Paragraph& alignment(Alignment a) { alignment_ = a; return *this; }
    Paragraph& scroll(std::uint16_t rows) { scroll_ = rows; return *this; }
    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Line> lines_;
    Alignment alignment_ = Alignment::Left;
    std::uint16_t scroll_ = 0;
};

struct Row {
    std::vector<Line> cells;
    Row() = default;
    Row(std::vector<Line> c) : cells(std::move(c)) {}  // NOLINT
    Row(std::initializer_list<Line> c) : cells(c) {}
};

// Rows of cells in columns laid out like a horizontal split (Length and Min
// widths, `column_spacing` blank columns between them, 1 by default).
// Each row is one line high; a cell is cut at its column's edge; cells past
// the last column are ignored; rows below the area are not drawn.
class Table {
public:
    Table(std::vector<Row> rows, std::vector<Constraint> widths) : rows_(std::move(rows)), widths_(std::move(widths)) {}
    Table& header(Row h) { header_ = std::move(h); return *this; }
    Table& column_spacing(std::uint16_t n) { spacing_ = n; return *this; }
    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Row> rows_;
    std::vector<Constraint> widths_;
    std::optional<Row> header_;
    std::uint16_t spacing_ = 1;
};

// Empties the cells of its area, so an overlay drawn there hides what was
// underneath.
struct Clear {
    void render(Rect area, Buffer& buf) const { buf.clear(area); }
};

}  // namespace kv::tui
