#include "tui/buffer.h"

namespace kv::tui {

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::reset() {
    for (auto& c : cells_) c = Cell{};
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::clear(Rect r) {
    r = r.intersection(area_);
    if (r.empty()) return;
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
        // Halves of wide clusters cut by the edge go too, as in put().
        if (cells_[index(r.left(), y)].width == 0 && r.left() > area_.left()) cells_[index(r.left() - 1, y)] = Cell{};
        std::uint16_t last = std::uint16_t(r.right() - 1);
        if (cells_[index(last, y)].width == 2 && last + 1 < area_.right()) cells_[index(last + 1, y)] = Cell{};
        for (std::uint16_t x = r.left(); x < r.right(); ++x) cells_[index(x, y)] = Cell{};
    }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, Style style) {
    Cell& c = cells_[index(x, y)];
    auto blank = [](Cell& k) {
        k.symbol.assign(1, ' ');
        k.width = 1;
    };
    // Overwriting the right half of a wide cluster: its left half goes blank.
    if (c.width == 0 && x > area_.left()) blank(cells_[index(x - 1, y)]);
    // Overwriting the left half: its right half goes blank (unless the new
    // cluster is wide and takes that cell itself, below).
    if (c.width == 2 && x + 1 < area_.right()) blank(cells_[index(x + 1, y)]);
    c.symbol.assign(symbol);
    c.width = width;
    c.style = style;
    if (width == 2) {
        Cell& r = cells_[index(x + 1, y)];
        if (r.width == 2 && x + 2 < area_.right()) blank(cells_[index(x + 2, y)]);
        r.symbol.clear();
        r.width = 0;
        r.style = style;
    }
}

std::uint16_t Buffer::draw(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                           std::uint16_t limit, int& last_x, bool& cut) {
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) {
        if (g.width == 0) {
            if (last_x >= 0) {
                Cell& prev = cells_[index(std::uint16_t(last_x), y)];
                if (prev.symbol.size() + g.symbol.size() <= GraphemeIter::max_symbol_bytes) prev.symbol.append(g.symbol);
            }
            continue;
        }
        if (std::uint32_t(x) + g.width > limit) {
            // A narrow cluster fills the last cell; a wide one that would
            // straddle the edge stops the line here.
            cut = true;
            break;
        }
        put(x, y, g.symbol, g.width, style);
        last_x = x;
        x = std::uint16_t(x + g.width);
    }
    return x;
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::uint16_t max_width) {
    if (!area_.contains(x, y)) return x;
    std::uint16_t limit = std::min(saturating_add(x, max_width), area_.right());
    int last_x = -1;
    bool cut = false;
    return draw(x, y, text, style, limit, last_x, cut);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
    if (!area_.contains(x, y)) return x;
    std::uint16_t limit = std::min(saturating_add(x, max_width), area_.right());
    int last_x = -1;
    bool cut = false;
    for (const auto& span : line.spans) {
        x = draw(x, y, span.text, span.style, limit, last_x, cut);
        if (cut) break;  // nothing may appear after a cut
    }
    return x;
}

void Buffer::set_style(Rect r, Style style) {
    r = r.intersection(area_);
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
        for (std::uint16_t x = r.left(); x < r.right(); ++x) {
            Cell& c = cells_[index(x, y)];
            // The right half of a wide cluster always shares its left half's
            // style, since the terminal draws both in one go.
            if (c.width == 0) continue;
            c.style = c.style.patch(style);
            if (c.width == 2 && x + 1 < area_.right()) cells_[index(x + 1, y)].style = c.style;
        }
    }
}

std::vector<std::string> Buffer::lines() const {
    std::vector<std::string> out;
    for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
        std::string row;
        for (std::uint16_t x = area_.left(); x < area_.right(); ++x) row += cells_[index(x, y)].symbol;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kv::tui
