// A headless terminal (libvterm) that the renderer's bytes are played into,
// and a comparable snapshot of what it shows.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

#include "tui/buffer.h"
#include "util/utf8.h"

namespace kv::tui::testing {

struct ShownCell {
    std::string text;  // " " for an empty cell
    int width = 1;
    bool bold = false, italic = false, underline = false, reverse = false;
    int fg = -1, bg = -1;  // palette index, -1 for the default colour

    friend bool operator==(const ShownCell&, const ShownCell&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ShownCell& c) {
        return os << "'" << c.text << "' w" << c.width << (c.bold ? " B" : "") << (c.italic ? " I" : "")
                  << (c.underline ? " U" : "") << (c.reverse ? " R" : "") << " fg" << c.fg << " bg" << c.bg;
    }
};

class VTerminal {
public:
    VTerminal(int cols, int rows) : cols_(cols), rows_(rows) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~VTerminal() { vterm_free(vt_); }
    VTerminal(const VTerminal&) = delete;
    VTerminal& operator=(const VTerminal&) = delete;

    void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    void resize(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
        vterm_set_size(vt_, rows, cols);
    }
    int cols() const { return cols_; }
    int rows() const { return rows_; }

    ShownCell cell(int x, int y) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
        ShownCell s;
        std::string text;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0 && c.chars[i] != 0xffffffffu; ++i)
            utf8::append(text, char32_t(c.chars[i]));
        s.text = text.empty() ? std::string(1, ' ') : std::move(text);
        s.width = c.width;
        s.bold = c.attrs.bold;
        s.italic = c.attrs.italic;
        s.underline = c.attrs.underline != 0;
        s.reverse = c.attrs.reverse;
        if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_INDEXED(&c.fg)) s.fg = c.fg.indexed.idx;
        if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && VTERM_COLOR_IS_INDEXED(&c.bg)) s.bg = c.bg.indexed.idx;
        return s;
    }

    // Cells covered by the right half of a wide character come out as an
    // empty placeholder: the terminal keeps stale attributes there that
    // nothing ever shows.
    std::vector<ShownCell> snapshot() const {
        std::vector<ShownCell> out;
        for (int y = 0; y < rows_; ++y)
            for (int x = 0; x < cols_; ++x) {
                if (x > 0 && out.back().width == 2) out.push_back(ShownCell{"", 0});
                else out.push_back(cell(x, y));
            }
        return out;
    }

    std::vector<std::string> text_lines() const {
        std::vector<std::string> out;
        for (int y = 0; y < rows_; ++y) {
            std::string row;
            for (int x = 0; x < cols_;) {
                auto c = cell(x, y);
                row += c.text;
                x += c.width > 0 ? c.width : 1;
            }
            out.push_back(row);
        }
        return out;
    }

private:
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int cols_, rows_;
};

// What a terminal should show for a buffer cell (continuation cells are
// covered by their left half and not compared).
inline ShownCell expected_cell(const Cell& c) {
    ShownCell s;
    s.text = c.symbol.empty() ? std::string(1, ' ') : c.symbol;
    s.width = c.width;
    s.bold = c.style.has(Modifier::Bold);
    s.italic = c.style.has(Modifier::Italic);
    s.underline = c.style.has(Modifier::Underlined);
    s.reverse = c.style.has(Modifier::Reversed);
    if (c.style.fg) s.fg = int(*c.style.fg);
    if (c.style.bg) s.bg = int(*c.style.bg);
    return s;
}

}  // namespace kv::tui::testing
