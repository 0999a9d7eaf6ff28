/*
 * Draws the widgets into a buffer: each clips its area to the buffer first, returns on an empty
 * result, then writes through fill, set_string and set_line with a width limit so text stops at
 * the area's edge.
 */
#include "tui/widgets.h"

namespace kv::tui {

Rect Block::inner(Rect area) const {
    // A non-empty title takes the top row even without a top border, so inner starts one row lower
    // in either case.
    std::uint16_t top = (borders_ & Borders::Top) || (title_ && !title_->spans.empty()) ? 1 : 0;
    return area.inset((borders_ & Borders::Left) ? 1 : 0, top, (borders_ & Borders::Right) ? 1 : 0,
                      (borders_ & Borders::Bottom) ? 1 : 0);
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    const std::uint16_t l = area.left(), t = area.top();
    const std::uint16_t r = std::uint16_t(area.right() - 1), b = std::uint16_t(area.bottom() - 1);
    const bool top = borders_ & Borders::Top, bottom = borders_ & Borders::Bottom;
    const bool left = borders_ & Borders::Left, right = borders_ & Borders::Right;

    // Edges are filled first and the corners are written over them where two borders meet.
    if (top) buf.fill(Rect{l, t, area.width, 1}, "─", border_style_);
    if (bottom) buf.fill(Rect{l, b, area.width, 1}, "─", border_style_);
    if (left) buf.fill(Rect{l, t, 1, area.height}, "│", border_style_);
    if (right) buf.fill(Rect{r, t, 1, area.height}, "│", border_style_);
    if (top && left) buf.set_string(l, t, "┌", border_style_, 1);
    if (top && right) buf.set_string(r, t, "┐", border_style_, 1);
    if (bottom && left) buf.set_string(l, b, "└", border_style_, 1);
    if (bottom && right) buf.set_string(r, b, "┘", border_style_, 1);

    if (title_) {
        // Example: 20 columns from x=0 with a right border put the title at column 1 with 18
        // columns, stopping before the corner at 19.
        std::uint16_t x = saturating_add(l, 1);
        std::uint16_t end = right ? r : area.right();
        if (x < end) buf.set_line(x, t, *title_, std::uint16_t(end - x));
    }
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    for (std::uint16_t row = 0; row < area.height; ++row) {
        std::size_t i = std::size_t(scroll_) + row;
        if (i >= lines_.size()) break;
        const Line& line = lines_[i];
        // Left alignment never needs the width, so line.width() is measured only for centred or
        // right-aligned lines.
        std::size_t w = alignment_ == Alignment::Left ? 0 : line.width();
        std::uint16_t offset = 0;
        if (w < area.width) {
            std::uint16_t spare = std::uint16_t(area.width - w);
            // Example: a 7-column line in 10 columns leaves 3 spare, so centring starts it at
            // offset 1.
            if (alignment_ == Alignment::Center) offset = std::uint16_t(spare / 2);
            else if (alignment_ == Alignment::Right) offset = spare;
        }
        buf.set_line(std::uint16_t(area.x + offset), std::uint16_t(area.y + row), line,
                     std::uint16_t(area.width - offset));
    }
}

void Table::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    // Columns are laid out once on a one-row rectangle and reused for every row, with only y
    // changing.
    auto columns = split(Rect{area.x, area.y, area.width, 1}, Direction::Horizontal, widths_, spacing_);
    std::uint16_t y = area.y;
    auto draw_row = [&](const Row& row) {
        for (std::size_t i = 0; i < row.cells.size() && i < columns.size(); ++i)
            if (columns[i].width > 0) buf.set_line(columns[i].x, y, row.cells[i], columns[i].width);
        ++y;
    };
    // The header takes the first row with no bottom check, which is safe because the area is
    // non-empty.
    if (header_) draw_row(*header_);
    for (const Row& row : rows_) {
        if (y >= area.bottom()) break;
        draw_row(row);
    }
}

}  // namespace kv::tui
