// A drawn frame as text that a golden test compares line by line: the cells'
// symbols, a compact row of style marks, and the hit-region list.
//
// frame_text(buffer) gives, for every row y of the buffer (or of a part of it):
//
//   07| ▸● alpha           PROD      the cells' text, after "NN|" (the row number)
//    s|  g                 YYYY      colour marks, one per cell; left out when blank
//    m|RRRRRRRRRRRRRRRRRRRRRRRRR     modifier marks, one per cell; left out when blank
//
// Colour marks (the foreground colour; upper case when BOLD):
//   ' ' default colour         '*' default colour, BOLD
//   k black   r red   g green   y yellow   b blue   m magenta   c cyan
//   w gray (SGR 37)   h dark gray (SGR 90, the hint colour)   ? a light colour
// Modifier marks:
//   ' ' none   R reversed   U underlined   I italic
//   the background colour's letter in lower case (the notice is 'y')
//   '+' more than one of these (inspect the cell itself when it matters)
//
// A wide character takes one character of the text row but two marks (it
// covers two cells), so in a monospaced font the marks stay under it. Every
// row is cut after its last non-blank character or mark, so goldens carry no
// trailing spaces; a row with nothing on it is just "NN|".
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hit.h"
#include "tui/buffer.h"
#include "tui/rect.h"

namespace kvtest {

inline char colour_mark(const kv::tui::Style& s) {
    using kv::tui::Color;
    const bool bold = s.has(kv::tui::Modifier::Bold);
    if (!s.fg) return bold ? '*' : ' ';
    char c = '?';
    switch (*s.fg) {
        case Color::Black: c = 'k'; break;
        case Color::Red: c = 'r'; break;
        case Color::Green: c = 'g'; break;
        case Color::Yellow: c = 'y'; break;
        case Color::Blue: c = 'b'; break;
        case Color::Magenta: c = 'm'; break;
        case Color::Cyan: c = 'c'; break;
        case Color::Gray: c = 'w'; break;
        case Color::DarkGray: c = 'h'; break;
        default: return '?';
    }
    return bold ? char(c - 'a' + 'A') : c;
}

inline char modifier_mark(const kv::tui::Style& s) {
    using kv::tui::Modifier;
    char mark = ' ';
    int n = 0;
    auto add = [&](bool on, char m) {
        if (!on) return;
        ++n;
        mark = m;
    };
    add(s.has(Modifier::Reversed), 'R');
    add(s.has(Modifier::Underlined), 'U');
    add(s.has(Modifier::Italic), 'I');
    if (s.bg) {
        kv::tui::Style only_bg;
        only_bg.fg = s.bg;
        add(true, colour_mark(only_bg));
    }
    return n > 1 ? '+' : mark;
}

namespace detail {
inline void rstrip(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}
}  // namespace detail

// The rows of `area` (the whole buffer when none) as text and marks; see the
// header comment for the format. Lines end with "\n".
inline std::string frame_text(const kv::tui::Buffer& buf, std::optional<kv::tui::Rect> part = std::nullopt) {
    const kv::tui::Rect area = part ? part->intersection(buf.area()) : buf.area();
    const std::size_t digits = std::max<std::size_t>(2, std::to_string(area.bottom() ? area.bottom() - 1 : 0).size());
    std::string out;
    for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
        std::string text, colours, mods;
        for (std::uint16_t x = area.left(); x < area.right(); ++x) {
            const auto& c = buf.cell(x, y);
            text += c.symbol;  // empty for the right half of a wide character
            colours += colour_mark(c.style);
            mods += modifier_mark(c.style);
        }
        detail::rstrip(text);
        detail::rstrip(colours);
        detail::rstrip(mods);
        std::string number = std::to_string(y);
        out += std::string(digits - number.size(), '0') + number + "|" + text + "\n";
        if (!colours.empty()) out += std::string(digits - 1, ' ') + "s|" + colours + "\n";
        if (!mods.empty()) out += std::string(digits - 1, ' ') + "m|" + mods + "\n";
    }
    return out;
}

// Only the text rows, cut like frame_text's; for tests that check words, not looks.
inline std::vector<std::string> frame_lines(const kv::tui::Buffer& buf) {
    std::vector<std::string> rows = buf.lines();
    for (auto& r : rows) detail::rstrip(r);
    return rows;
}

// The text of `width` cells from (x, y), cut like frame_text's rows.
inline std::string cells_text(const kv::tui::Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width) {
    const kv::tui::Rect r = kv::tui::Rect{x, y, width, 1}.intersection(buf.area());
    std::string out;
    for (std::uint16_t c = r.left(); c < r.right(); ++c) out += buf.cell(c, y).symbol;
    detail::rstrip(out);
    return out;
}

inline std::string hit_target_text(const kv::HitTarget& t) {
    using K = kv::HitTarget::Kind;
    static constexpr const char* tabs[] = {"Overview", "HealthTool", "Sql", "Data", "Branches"};
    static constexpr const char* views[] = {"Inspect", "Queries", "Indexes", "Tables", "Why", "Ask"};
    auto indexed = [&](const char* name) { return std::string(name) + " " + std::to_string(t.payload); };
    switch (t.kind) {
        case K::Database: return indexed("Database");
        case K::AddDatabase: return "AddDatabase";
        case K::View: return std::string("View ") + (t.payload < 6 ? views[t.payload] : std::to_string(t.payload).c_str());
        case K::Tab: return std::string("Tab ") + (t.payload < 5 ? tabs[t.payload] : std::to_string(t.payload).c_str());
        case K::Branch: return indexed("Branch");
        case K::SchemaRow: return indexed("SchemaRow");
        case K::TableRow: return indexed("TableRow");
        case K::Commands: return "Commands";
        case K::PaletteRow: return indexed("PaletteRow");
        case K::TestButton: return "TestButton";
        case K::AddButton: return "AddButton";
        case K::CancelButton: return "CancelButton";
    }
    return "kind " + std::to_string(int(t.kind));
}

// One line per region in list order: "{target} @x,y wxh", e.g.
// "Database 0 @0,3 25x2" or "Tab Sql @19,2 7x1".
inline std::string hit_regions_text(const std::vector<kv::HitRegion>& regions) {
    std::string out;
    for (const auto& r : regions) {
        out += hit_target_text(r.target) + " @" + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
               std::to_string(r.width) + "x" + std::to_string(r.height) + "\n";
    }
    return out;
}

// A golden written as a raw string that starts on the line after R"( : drops
// that first line break, so the text lines up in the source as on screen.
inline std::string golden(std::string_view text) {
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    return std::string(text);
}

}  // namespace kvtest
