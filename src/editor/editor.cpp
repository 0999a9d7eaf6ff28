// The editing and cursor operations. Every edit cuts the line at a character
// boundary found by counting scalar values, so a multi-byte character is never
// split; only the current line (and, on a join or split, the list) is touched.
#include "editor/editor.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv {

namespace {

std::size_t chars_in(const std::string& line) { return utf8::count(line); }

}  // namespace

void Editor::insert_char(char32_t c) {
    std::string bytes;
    utf8::append(bytes, c);
    std::string& line = lines[row];
    line.insert(utf8::byte_offset(line, col), bytes);
    ++col;
}

void Editor::split_line() {
    std::string& line = lines[row];
    const std::size_t at = utf8::byte_offset(line, col);
    std::string rest = line.substr(at);
    line.erase(at);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(row) + 1, std::move(rest));
    ++row;
    col = 0;
}

void Editor::backspace() {
    if (col > 0) {
        std::string& line = lines[row];
        const std::size_t from = utf8::byte_offset(line, col - 1);
        line.erase(from, utf8::byte_offset(line, col) - from);
        --col;
    } else if (row > 0) {
        std::string moved = std::move(lines[row]);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(row));
        --row;
        col = chars_in(lines[row]);
        lines[row] += moved;
    }
}

void Editor::delete_forward() {
    std::string& line = lines[row];
    if (col < chars_in(line)) {
        const std::size_t from = utf8::byte_offset(line, col);
        line.erase(from, utf8::byte_offset(line, col + 1) - from);
    } else if (row + 1 < lines.size()) {
        line += lines[row + 1];
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(row) + 1);
    }
}

void Editor::move_left() {
    if (col > 0) {
        --col;
    } else if (row > 0) {
        --row;
        col = chars_in(lines[row]);
    }
}

void Editor::move_right() {
    if (col < chars_in(lines[row])) {
        ++col;
    } else if (row + 1 < lines.size()) {
        ++row;
        col = 0;
    }
}

void Editor::move_up() {
    if (row == 0) return;
    --row;
    col = std::min(col, chars_in(lines[row]));
}

void Editor::move_down() {
    if (row + 1 >= lines.size()) return;
    ++row;
    col = std::min(col, chars_in(lines[row]));
}

void Editor::move_end() { col = chars_in(lines[row]); }

}  // namespace kv
