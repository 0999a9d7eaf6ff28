// The editing and cursor operations. Every edit cuts the line at a character
// boundary, so a multi-byte character is never split; only the current line
// (and, on a join or split, the list) is touched. The cursor's byte offset is
// carried from one operation to the next, so a key costs the same at the end
// of a long line as at its start.
#include "editor/editor.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv {

namespace {

bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The boundary `n` characters after the boundary `from` (at most the end),
// counted as utf8::count counts, invalid bytes included.
std::size_t forward(const std::string& line, std::size_t from, std::size_t n) {
    for (; n > 0 && from < line.size(); --n) utf8::decode(line, from);
    return from;
}

std::size_t backward(const std::string& line, std::size_t from, std::size_t n) {
    for (; n > 0 && from > 0; --n) from = utf8::char_start_before(line, from);
    return from;
}

}  // namespace

Editor::Editor(std::vector<std::string> lines, std::size_t row, std::size_t col) {
    lines_.clear();
    for (const std::string& entry : lines) {
        std::size_t from = 0;
        for (std::size_t nl; (nl = entry.find('\n', from)) != std::string::npos; from = nl + 1)
            lines_.push_back(entry.substr(from, nl - from));
        lines_.push_back(entry.substr(from));
    }
    if (lines_.empty()) lines_.emplace_back();
    row_ = std::min(row, lines_.size() - 1);
    col_ = std::min(col, line_chars());
}

std::size_t Editor::line_chars() const {
    const std::string& line = lines_[row_];
    if (memo_.row != row_ || memo_.line_bytes != line.size()) {
        memo_ = Memo{row_, line.size(), utf8::count(line), false, 0, 0};
    }
    return memo_.line_chars;
}

void Editor::remember(std::size_t chars, std::size_t byte) const {
    memo_ = Memo{row_, lines_[row_].size(), chars, true, col_, byte};
    // Where text was taken out or joined, a continuation byte meeting what
    // stood before it (only in text that is not valid UTF-8) may make one
    // character of two: then the line is counted afresh.
    const std::string& line = lines_[row_];
    if (byte > 0 && byte < line.size() && is_continuation(line[byte])) memo_ = Memo{};
}

std::size_t Editor::cursor_byte() const {
    const std::string& line = lines_[row_];
    const std::size_t chars = line_chars();
    if (memo_.has_cursor && memo_.col == col_) return memo_.byte;
    // From the nearest place whose offset is known: the start, the end, or
    // where the cursor stood before.
    const std::size_t c = std::min(col_, chars);
    std::size_t byte = 0;
    std::size_t cost = c;
    if (chars - c < cost) {
        byte = backward(line, line.size(), chars - c);
        cost = chars - c;
    } else {
        byte = forward(line, 0, c);
    }
    if (memo_.has_cursor && memo_.col <= chars) {
        const std::size_t from = memo_.col;
        const std::size_t distance = from > c ? from - c : c - from;
        if (distance < cost) byte = from > c ? backward(line, memo_.byte, distance) : forward(line, memo_.byte, distance);
    }
    memo_.has_cursor = true;
    memo_.col = col_;
    memo_.byte = byte;
    return byte;
}

void Editor::insert_char(char32_t c) {
    std::string bytes;
    utf8::append(bytes, c);
    const std::size_t at = cursor_byte();
    const std::size_t chars = line_chars();
    lines_[row_].insert(at, bytes);
    ++col_;
    remember(chars + 1, at + bytes.size());
}

void Editor::split_line() {
    std::string& line = lines_[row_];
    const std::size_t at = cursor_byte();
    const std::size_t rest_chars = line_chars() - std::min(col_, line_chars());
    std::string rest = line.substr(at);
    line.erase(at);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1, std::move(rest));
    ++row_;
    col_ = 0;
    remember(rest_chars, 0);
}

void Editor::backspace() {
    if (col_ > 0) {
        std::string& line = lines_[row_];
        const std::size_t to = cursor_byte();
        const std::size_t from = utf8::char_start_before(line, to);
        const std::size_t chars = line_chars();
        line.erase(from, to - from);
        --col_;
        remember(chars - 1, from);
    } else if (row_ > 0) {
        std::string moved = std::move(lines_[row_]);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_));
        --row_;
        col_ = line_chars();
        const std::size_t at = lines_[row_].size();
        lines_[row_] += moved;
        remember(col_ + utf8::count(moved), at);
    }
}

void Editor::delete_forward() {
    std::string& line = lines_[row_];
    const std::size_t chars = line_chars();
    if (col_ < chars) {
        const std::size_t from = cursor_byte();
        line.erase(from, forward(line, from, 1) - from);
        remember(chars - 1, from);
    } else if (row_ + 1 < lines_.size()) {
        const std::size_t at = cursor_byte();
        const std::size_t more = utf8::count(lines_[row_ + 1]);
        line += lines_[row_ + 1];
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1);
        remember(chars + more, at);
    }
}

void Editor::move_left() {
    if (col_ > 0) {
        const std::size_t byte = utf8::char_start_before(lines_[row_], cursor_byte());
        --col_;
        remember(line_chars(), byte);
    } else if (row_ > 0) {
        --row_;
        move_end();
    }
}

void Editor::move_right() {
    if (col_ < line_chars()) {
        const std::size_t byte = forward(lines_[row_], cursor_byte(), 1);
        ++col_;
        remember(line_chars(), byte);
    } else if (row_ + 1 < lines_.size()) {
        ++row_;
        col_ = 0;
        remember(line_chars(), 0);
    }
}

void Editor::move_up() {
    if (row_ == 0) return;
    --row_;
    col_ = std::min(col_, line_chars());
}

void Editor::move_down() {
    if (row_ + 1 >= lines_.size()) return;
    ++row_;
    col_ = std::min(col_, line_chars());
}

void Editor::move_home() {
    col_ = 0;
    remember(line_chars(), 0);
}

void Editor::move_end() {
    col_ = line_chars();
    remember(col_, lines_[row_].size());
}

}  // namespace kv
