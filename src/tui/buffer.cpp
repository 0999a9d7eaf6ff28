#include "tui/buffer.h"

#include <algorithm>
#include <cstring>

namespace kv::tui {
namespace {

// A style in sixteen bits: the foreground and background colours in five
// bits each (0 for the terminal's default, else the colour's number + 1),
// then the four modifier bits.
constexpr unsigned colour_bits = 5;
constexpr unsigned colour_mask = (1u << colour_bits) - 1;
// Every colour's number + 1 fits its field, and every modifier bit fits
// above the two colours.
static_assert(unsigned(Color::White) + 1 <= colour_mask);
static_assert(((unsigned(Modifier::all) << 2 * colour_bits) & ~0xffffu) == 0);

unsigned pack_colour(const std::optional<Color>& c) { return c ? unsigned(*c) + 1 : 0; }
std::optional<Color> unpack_colour(unsigned bits) {
    bits &= colour_mask;
    return bits ? std::optional<Color>(Color(bits - 1)) : std::nullopt;
}

}  // namespace

std::uint16_t Buffer::pack(Style s) {
    return std::uint16_t(pack_colour(s.fg) | pack_colour(s.bg) << colour_bits | unsigned(s.modifiers) << 2 * colour_bits);
}

Style Buffer::unpack(std::uint16_t bits) {
    Style s;
    s.fg = unpack_colour(bits);
    s.bg = unpack_colour(bits >> colour_bits);
    s.modifiers = std::uint8_t(bits >> 2 * colour_bits);
    return s;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

std::string_view Buffer::symbol(const Packed& c) const {
    if (c.length <= inline_bytes) return std::string_view(c.text, c.length);
    std::uint32_t offset;
    std::memcpy(&offset, c.text, sizeof offset);
    return std::string_view(store_).substr(offset, c.length);
}

void Buffer::set_symbol(Packed& c, std::string_view symbol) {
    std::memset(c.text, 0, inline_bytes);  // zero-padded, so equal symbols have equal bytes
    c.length = std::uint8_t(symbol.size());
    if (symbol.size() <= inline_bytes) {
        if (!symbol.empty()) std::memcpy(c.text, symbol.data(), symbol.size());
        return;
    }
    const auto offset = std::uint32_t(store_.size());
    store_.append(symbol);
    std::memcpy(c.text, &offset, sizeof offset);
}

std::vector<Cell> Buffer::cells() const {
    std::vector<Cell> out;
    out.reserve(cells_.size());
    for (const Packed& c : cells_) out.push_back(view(c));
    return out;
}

bool Buffer::same_cell(const Buffer& other, std::uint16_t x, std::uint16_t y) const {
    const std::size_t i = index(x, y);
    const Packed& a = cells_[i];
    const Packed& b = other.cells_[i];
    if (a.length != b.length || a.width != b.width || a.style != b.style) return false;
    if (a.length <= inline_bytes) return std::memcmp(a.text, b.text, inline_bytes) == 0;
    return symbol(a) == other.symbol(b);
}

bool Buffer::same_row(const Buffer& other, std::uint16_t y) const {
    const std::size_t first = index(area_.x, y);
    const auto* a = cells_.data() + first;
    const auto* b = other.cells_.data() + first;
    // Equal bytes are equal cells unless both refer to their stores, whose
    // contents may differ at the same offset; with one store empty, equal
    // bytes can only be inline symbols.
    if (store_.empty() || other.store_.empty()) return std::memcmp(a, b, area_.width * sizeof(Packed)) == 0;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x)
        if (!same_cell(other, x, y)) return false;
    return true;
}

void Buffer::reset() {
    std::fill(cells_.begin(), cells_.end(), Packed{});
    store_.clear();
    measured_ = 0;
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Packed{});
    store_.clear();
    measured_ = 0;
}

void Buffer::fill(Rect r, std::string_view symbol, Style style) {
    r = r.intersection(area_);
    if (r.empty()) return;
    GraphemeIter it(symbol);
    Grapheme g;
    const bool one_narrow = it.next(g) && g.width == 1 && it.offset() == symbol.size();
    if (!one_narrow) {
        for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
            for (std::uint16_t x = r.left(); x < r.right(); ++x) set_string(x, y, symbol, style, 1);
        return;
    }
    ++measured_;
    const std::uint16_t packed = pack(style);
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
        for (std::uint16_t x = r.left(); x < r.right(); ++x) put(x, y, g.symbol, 1, packed);
}

void Buffer::copy_block(const Buffer& src, std::uint16_t x, std::uint16_t y) {
    const Rect from = src.area();
    const Rect to = Rect{x, y, from.width, from.height}.intersection(area_);
    if (to.empty()) return;
    for (std::uint16_t row = to.top(); row < to.bottom(); ++row) {
        const auto src_y = std::uint16_t(from.y + (row - y));
        const auto src_x = std::uint16_t(from.x + (to.left() - x));
        Packed* out = cells_.data() + index(to.left(), row);
        const Packed* in = src.cells_.data() + src.index(src_x, src_y);
        // The halves of wide clusters of this buffer that the block cuts.
        if (out[0].width == 0 && to.left() > area_.left()) cells_[index(to.left() - 1, row)] = Packed{};
        const std::uint16_t last = std::uint16_t(to.width - 1);
        if (out[last].width == 2 && to.right() < area_.right()) cells_[index(to.right(), row)] = Packed{};
        for (std::uint16_t k = 0; k < to.width; ++k) {
            const Packed& c = in[k];
            if (c.length <= inline_bytes) out[k] = c;
            else {
                out[k] = c;
                set_symbol(out[k], src.symbol(c));
            }
        }
        // A cluster whose halves the block's edges part goes blank.
        if (out[0].width == 0) out[0] = Packed{};
        if (out[last].width == 2) out[last] = Packed{};
    }
}

void Buffer::clear(Rect r) {
    r = r.intersection(area_);
    if (r.empty()) return;
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
        // Halves of wide clusters cut by the edge go too, as in put().
        if (cells_[index(r.left(), y)].width == 0 && r.left() > area_.left()) cells_[index(r.left() - 1, y)] = Packed{};
        std::uint16_t last = std::uint16_t(r.right() - 1);
        if (cells_[index(last, y)].width == 2 && last + 1 < area_.right()) cells_[index(last + 1, y)] = Packed{};
        std::fill_n(cells_.begin() + std::ptrdiff_t(index(r.left(), y)), r.width, Packed{});
    }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, std::uint8_t width, std::uint16_t style) {
    Packed& c = cells_[index(x, y)];
    // Most of a frame: one narrow byte over a narrow cell.
    if (symbol.size() == 1 && width == 1 && c.width == 1) {
        c = Packed{};
        c.text[0] = symbol[0];
        c.style = style;
        return;
    }
    auto blank = [this](Packed& k) {
        set_symbol(k, " ");
        k.width = 1;
    };
    // Overwriting the right half of a wide cluster: its left half goes blank.
    if (c.width == 0 && x > area_.left()) blank(cells_[index(x - 1, y)]);
    // Overwriting the left half: its right half goes blank (unless the new
    // cluster is wide and takes that cell itself, below).
    if (c.width == 2 && x + 1 < area_.right()) blank(cells_[index(x + 1, y)]);
    set_symbol(c, symbol);
    c.width = width;
    c.style = style;
    if (width == 2) {
        Packed& r = cells_[index(x + 1, y)];
        if (r.width == 2 && x + 2 < area_.right()) blank(cells_[index(x + 2, y)]);
        set_symbol(r, {});
        r.width = 0;
        r.style = style;
    }
}

std::uint16_t Buffer::draw(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                           std::uint16_t limit, int& last_x, bool& cut) {
    const std::uint16_t packed = pack(style);
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) {
        ++measured_;
        if (g.width == 0) {
            if (last_x >= 0) {
                Packed& prev = cells_[index(std::uint16_t(last_x), y)];
                const std::string_view old = symbol(prev);
                if (old.size() + g.symbol.size() <= GraphemeIter::max_symbol_bytes) {
                    // Joined in a copy: the old symbol may live in the store
                    // that storing the new one extends.
                    char joined[GraphemeIter::max_symbol_bytes];
                    std::memcpy(joined, old.data(), old.size());
                    std::memcpy(joined + old.size(), g.symbol.data(), g.symbol.size());
                    set_symbol(prev, std::string_view(joined, old.size() + g.symbol.size()));
                }
            }
            continue;
        }
        if (std::uint32_t(x) + g.width > limit) {
            // A narrow cluster fills the last cell; a wide one that would
            // straddle the edge stops the line here.
            cut = true;
            break;
        }
        put(x, y, g.symbol, g.width, packed);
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
            Packed& c = cells_[index(x, y)];
            // The right half of a wide cluster always shares its left half's
            // style, since the terminal draws both in one go.
            if (c.width == 0) continue;
            c.style = pack(unpack(c.style).patch(style));
            if (c.width == 2 && x + 1 < area_.right()) cells_[index(x + 1, y)].style = c.style;
        }
    }
}

std::vector<std::string> Buffer::lines() const {
    std::vector<std::string> out;
    for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
        std::string row;
        for (std::uint16_t x = area_.left(); x < area_.right(); ++x) row += symbol(cells_[index(x, y)]);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kv::tui
