/*
 * Turns the difference between the frame last shown and the one just drawn into terminal escape
 * bytes. flush walks the rows and skips the rows and cells that the two buffers agree on. For each
 * changed cell it calls move_to and set_pen before writing the symbol, and both pick the shortest
 * bytes they know from the cursor position and style kept from earlier writes. Those are trusted
 * only while cursor_known_ and pen_known_ are set; a clear, a wrap at the right edge or invalidate
 * drops that knowledge. After the pass the buffers swap, so the frame just written is the one
 * compared next time.
 */
#include "tui/render.h"

#include <charconv>

namespace kv::tui {
namespace {

void append_number(std::string& out, unsigned n) {
    char buf[12];
    // to_chars writes no terminator; r.ptr marks the end of the digits that get appended.
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// "\e[" n letter, with n left out when it is 1 (the default).
void append_csi(std::string& out, unsigned n, char letter) {
    out += "\x1b[";
    if (n != 1) append_number(out, n);
    out += letter;
}

// Decimal digits of n, 1 for zero: 120 gives 3.
std::size_t number_length(unsigned n) {
    std::size_t len = 1;
    while (n >= 10) { n /= 10; ++len; }
    return len;
}
// Bytes append_csi writes: ESC, '[' and the letter, plus the digits unless n is 1, so
// csi_length(12) is 5 and csi_length(1) is 3.
std::size_t csi_length(unsigned n) { return 3 + (n != 1 ? number_length(n) : 0); }

void append_param(std::string& s, unsigned n) {
    if (!s.empty()) s += ';';
    append_number(s, n);
}

void full_attributes(std::string& p, const Style& s) {
    if (s.has(Modifier::Bold)) append_param(p, 1);
    if (s.has(Modifier::Italic)) append_param(p, 3);
    if (s.has(Modifier::Underlined)) append_param(p, 4);
    if (s.has(Modifier::Reversed)) append_param(p, 7);
    if (s.fg) append_param(p, unsigned(sgr_foreground(*s.fg)));
    if (s.bg) append_param(p, unsigned(sgr_background(*s.bg)));
}

// Emits only what differs, using a modifier's off code and 39 or 49 for a colour that goes back to
// default: from bold red to plain italic gives 22;3;39.
void changed_attributes(std::string& p, const Style& from, const Style& to) {
    struct M { std::uint8_t bit; unsigned on, off; };
    static constexpr M mods[] = {{Modifier::Bold, 1, 22}, {Modifier::Italic, 3, 23},
                                 {Modifier::Underlined, 4, 24}, {Modifier::Reversed, 7, 27}};
    for (const auto& m : mods) {
        bool a = from.has(m.bit), b = to.has(m.bit);
        if (a != b) append_param(p, b ? m.on : m.off);
    }
    if (from.fg != to.fg) append_param(p, to.fg ? unsigned(sgr_foreground(*to.fg)) : 39);
    if (from.bg != to.bg) append_param(p, to.bg ? unsigned(sgr_background(*to.bg)) : 49);
}

}  // namespace

Renderer::Renderer(Rect area) : previous_(area), current_(area) {}

void Renderer::resize(Rect area) {
    previous_.resize(area);
    current_.resize(area);
    clear_ = true;
}

void Renderer::set_pen(std::string& out, const Style& s) {
    if (pen_known_ && pen_ == s) return;
    std::string full;
    full_attributes(full, s);
    // Example: from bold to plain red, inc is 22;31 (5 bytes) while the reset form is 0;31 (4), so
    // the reset wins.
    if (pen_known_) {
        std::string inc;
        changed_attributes(inc, pen_, s);
        // A reset costs "0;" but drops every old attribute at once.
        if (inc.size() <= full.size() + (full.empty() ? 0 : 2)) {
            out += "\x1b[";
            out += inc;
            out += 'm';
            pen_ = s;
            return;
        }
    }
    // With no known pen this is the only form, and an empty full still writes a bare reset.
    out += "\x1b[";
    if (!full.empty()) {
        out += "0;";
        out += full;
    }
    out += 'm';
    pen_ = s;
    pen_known_ = true;
}

void Renderer::move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
    if (cursor_known_ && cx_ == x && cy_ == y) return;

    // Absolute position: "\e[row;colH", shortened when the column is the first.
    std::size_t best = x == 0 && y == 0 ? 3 : 2 + number_length(y + 1u) + (x > 0 ? 1 + number_length(x + 1u) : 0) + 1;
    // Cup is the fallback; each alternative below replaces it only when strictly shorter than the
    // best so far.
    enum { Cup, Forward, Back, Column, Return, Down, Up, Rewrite } how = Cup;

    if (cursor_known_ && cy_ == y) {
        if (x > cx_) {
            // Example: cursor at column 10, target 13 on row 5: Cup costs 7 bytes and Forward
            // costs 4, but three one-byte cells already in the current pen cost 3, so Rewrite
            // wins.
            unsigned n = unsigned(x - cx_);
            if (csi_length(n) < best) { best = csi_length(n); how = Forward; }
            // Writing the unchanged cells again is shorter for small gaps,
            // when they are drawn in the current pen.
            if (n <= 8 && pen_known_) {
                std::size_t bytes = 0;
                bool ok = true;
                for (std::uint16_t k = cx_; k < x && ok;) {
                    const Cell c = current_.cell(k, y);
                    // Gives up on a wide cluster's right half, on a cell in another style, or on a
                    // cluster that would spill past x.
                    if (c.width == 0 || !(c.style == pen_) || k + c.width > x) ok = false;
                    else { bytes += c.symbol.size(); k = std::uint16_t(k + c.width); }
                }
                if (ok && bytes < best) { best = bytes; how = Rewrite; }
            }
        } else {
            unsigned n = unsigned(cx_ - x);
            if (csi_length(n) < best) { best = csi_length(n); how = Back; }
            // A carriage return is one byte and lands on column 0 of the same row.
            if (x == 0 && 1 < best) { best = 1; how = Return; }
        }
        if (csi_length(x + 1u) < best) { best = csi_length(x + 1u); how = Column; }
    } else if (cursor_known_ && cx_ == x) {
        unsigned n = y > cy_ ? unsigned(y - cy_) : unsigned(cy_ - y);
        if (csi_length(n) < best) { best = csi_length(n); how = y > cy_ ? Down : Up; }
    }

    switch (how) {
    case Cup:
        out += "\x1b[";
        if (x > 0 || y > 0) append_number(out, y + 1u);
        if (x > 0) {
            out += ';';
            append_number(out, x + 1u);
        }
        out += 'H';
        break;
    case Forward: append_csi(out, unsigned(x - cx_), 'C'); break;
    case Back: append_csi(out, unsigned(cx_ - x), 'D'); break;
    case Column: append_csi(out, x + 1u, 'G'); break;
    case Return: out += '\r'; break;
    case Down: append_csi(out, unsigned(y - cy_), 'B'); break;
    case Up: append_csi(out, unsigned(cy_ - y), 'A'); break;
    case Rewrite:
        for (std::uint16_t k = cx_; k < x;) {
            const Cell c = current_.cell(k, y);
            out += c.symbol;
            k = std::uint16_t(k + c.width);
        }
        break;
    }
    // Every branch leaves the cursor at (x, y), Rewrite included, since it writes exactly the
    // cells from cx_ up to x.
    cx_ = x;
    cy_ = y;
    cursor_known_ = true;
}

void Renderer::flush(std::string& out) {
    if (clear_) {
        if (!pen_known_ || !(pen_ == Style{})) {
            out += "\x1b[m";
            pen_ = Style{};
            pen_known_ = true;
        }
        // Erased cells take the current background, which is now the default.
        out += "\x1b[2J";
        // With previous_ blanked, every cell that differs from a blank one is redrawn on the
        // cleared screen.
        previous_.reset();
        cursor_known_ = false;
        clear_ = false;
    }
    const Rect a = current_.area();
    for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
        if (current_.same_row(previous_, y)) continue;
        for (std::uint16_t x = a.left(); x < a.right(); ++x) {
            if (current_.same_cell(previous_, x, y)) continue;
            const Cell n = current_.cell(x, y);
            // The right half of a wide cluster is drawn with its left half.
            if (n.width == 0) continue;
            move_to(out, x, y);
            set_pen(out, n.style);
            // An empty symbol is written as a space so the cell on screen is still overwritten.
            if (n.symbol.empty()) out += ' ';
            else out += n.symbol;
            std::uint32_t after = std::uint32_t(x) + n.width;
            // At the right edge the terminal's cursor waits to wrap, and
            // terminals disagree on where it then is: position afresh.
            if (after >= a.right()) cursor_known_ = false;
            else cx_ = std::uint16_t(after);
        }
    }
    if (pen_known_ && !(pen_ == Style{})) {
        out += "\x1b[m";
        pen_ = Style{};
    }
    // The written frame becomes previous_, and current_ is blanked for the next frame to draw on.
    std::swap(previous_, current_);
    current_.reset();
}

}  // namespace kv::tui
