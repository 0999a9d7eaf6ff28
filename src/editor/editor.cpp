// The editing and cursor operations. The gap always stands at the cursor,
// which always stands at a character boundary, so a multi-byte character is
// never split; an operation touches the bytes at the cursor and, when it
// leaves its line, that line and the next.
#include "editor/editor.h"

#include "util/utf8.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The smallest spare room a growing buffer gets, so that typing a statement
// grows it a few times rather than with every key.
constexpr std::size_t kMinGap = 64;

}  // namespace

Editor::Editor(std::vector<std::string> lines, std::size_t row, std::size_t col) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    if (text.size() > kEditorCap) text.clear();
    line_count_ = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    buf_ = std::move(text);
    gap_start_ = gap_end_ = buf_.size();
    // The gap goes to the start of the wanted row, then along it.
    row_ = std::min(row, line_count_ - 1);
    std::size_t start = 0;
    for (std::size_t r = 0; r < row_; ++r) start = buf_.find('\n', start) + 1;
    move_gap(start);
    line_start_ = start;
    col_ = col;
    place_cursor();
    lines_changed();
}

void Editor::reserve_gap(std::size_t bytes) {
    if (gap_end_ - gap_start_ >= bytes) return;
    const std::size_t text = size();
    const std::size_t capacity = std::max({text + bytes, std::min(2 * text, kEditorCap), text + kMinGap});
    const std::size_t tail = buf_.size() - gap_end_;
    std::string grown(capacity, '\0');
    std::memcpy(grown.data(), buf_.data(), gap_start_);
    std::memcpy(grown.data() + capacity - tail, buf_.data() + gap_end_, tail);
    buf_ = std::move(grown);
    gap_end_ = capacity - tail;
}

void Editor::move_gap(std::size_t to) {
    if (to < gap_start_) {
        const std::size_t n = gap_start_ - to;
        std::memmove(buf_.data() + gap_end_ - n, buf_.data() + to, n);
        gap_start_ = to;
        gap_end_ -= n;
    } else if (to > gap_start_) {
        const std::size_t n = to - gap_start_;
        std::memmove(buf_.data() + gap_start_, buf_.data() + gap_end_, n);
        gap_start_ += n;
        gap_end_ += n;
    }
}

std::size_t Editor::line_end() const {
    const std::string_view rest = after();
    const std::size_t nl = rest.find('\n');
    return gap_start_ + (nl == std::string_view::npos ? rest.size() : nl);
}

std::size_t Editor::count_before_cursor() const {
    return utf8::count(std::string_view(buf_).substr(line_start_, gap_start_ - line_start_));
}

void Editor::place_cursor() {
    // The line whole before the gap, counted from its start.
    move_gap(line_end());
    const std::string_view line = std::string_view(buf_).substr(line_start_, gap_start_ - line_start_);
    col_ = std::min(col_, utf8::count(line));
    move_gap(line_start_ + utf8::byte_offset(line, col_));
}

void Editor::settle_join() {
    if (gap_start_ > line_start_ && gap_end_ < buf_.size() && is_continuation(buf_[gap_end_])) place_cursor();
}

bool Editor::insert_char(char32_t c) {
    if (c == U'\n') return split_line();
    std::string bytes;
    utf8::append(bytes, c);
    const std::size_t n = bytes.size();
    if (n > kEditorCap - size()) return false;
    reserve_gap(n);
    std::memcpy(buf_.data() + gap_start_, bytes.data(), n);
    gap_start_ += n;
    ++col_;
    return true;
}

bool Editor::split_line() {
    if (size() >= kEditorCap) return false;
    reserve_gap(1);
    buf_[gap_start_++] = '\n';
    line_start_ = gap_start_;
    ++row_;
    ++line_count_;
    col_ = 0;
    lines_changed();
    return true;
}

void Editor::backspace() {
    if (col_ > 0) {
        gap_start_ = utf8::char_start_before(before(), gap_start_);
        --col_;
        settle_join();
    } else if (row_ > 0) {
        --gap_start_;  // the line break
        const std::size_t nl = before().rfind('\n');
        line_start_ = nl == std::string_view::npos ? 0 : nl + 1;
        --row_;
        --line_count_;
        col_ = count_before_cursor();
        lines_changed();
        settle_join();
    }
}

void Editor::delete_forward() {
    if (gap_end_ == buf_.size()) return;
    if (buf_[gap_end_] != '\n') {
        std::size_t next = 0;
        utf8::decode(after(), next);
        gap_end_ += next;
    } else {
        ++gap_end_;
        --line_count_;
        lines_changed();
    }
    settle_join();
}

void Editor::move_left() {
    if (col_ > 0) {
        move_gap(utf8::char_start_before(before(), gap_start_));
        --col_;
    } else if (row_ > 0) {
        move_gap(gap_start_ - 1);
        const std::size_t nl = before().rfind('\n');
        line_start_ = nl == std::string_view::npos ? 0 : nl + 1;
        --row_;
        col_ = count_before_cursor();
        lines_changed();
    }
}

void Editor::move_right() {
    if (gap_end_ == buf_.size()) return;
    if (buf_[gap_end_] != '\n') {
        std::size_t next = 0;
        utf8::decode(after(), next);
        move_gap(gap_start_ + next);
        ++col_;
    } else {
        move_gap(gap_start_ + 1);
        line_start_ = gap_start_;
        ++row_;
        col_ = 0;
        lines_changed();
    }
}

void Editor::move_up() {
    if (row_ == 0) return;
    const std::string_view above = before().substr(0, line_start_ - 1);
    const std::size_t nl = above.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = above.substr(start);
    col_ = std::min(col_, utf8::count(line));
    move_gap(start + utf8::byte_offset(line, col_));
    line_start_ = start;
    --row_;
    lines_changed();
}

void Editor::move_down() {
    if (row_ + 1 >= line_count_) return;
    const std::string_view rest = after();
    const std::size_t from = rest.find('\n') + 1;
    const std::size_t nl = rest.find('\n', from);
    const std::string_view line = rest.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    const std::size_t start = gap_start_ + from;  // the line's place in the text
    col_ = std::min(col_, utf8::count(line));
    move_gap(start + utf8::byte_offset(line, col_));
    line_start_ = start;
    ++row_;
    lines_changed();
}

void Editor::move_home() {
    move_gap(line_start_);
    col_ = 0;
}

void Editor::move_end() {
    const std::size_t end = line_end();
    col_ += utf8::count(after().substr(0, end - gap_start_));
    move_gap(end);
}

Editor::LineText Editor::line(std::size_t i) const {
    const std::string_view all(buf_);
    // The ends of the lines shown are kept: see LineEnds. An end of the
    // cursor's line or below is a distance from the buffer's end.
    if (ends_.version != version_) {
        ends_.version = version_;
        ends_.ends.clear();
    }
    auto& ends = ends_.ends;
    const std::size_t total = buf_.size();
    // Where line k starts in buf_, from the end of line k - 1.
    auto start_of = [&](std::size_t k) -> std::size_t {
        if (k == 0) return 0;
        if (k == row_) return line_start_;
        return k - 1 < row_ ? ends[k - 1] + 1 : total - ends[k - 1] + 1;
    };
    while (ends.size() <= i) {
        const std::size_t k = ends.size();
        if (k < row_) {
            const std::size_t start = start_of(k);
            ends.push_back(all.find('\n', start));  // a line above the cursor's ends before the gap
        } else if (k == row_) {
            ends.push_back(total - (gap_end_ + (line_end() - gap_start_)));
        } else {
            const std::size_t start = start_of(k);
            const std::size_t nl = all.find('\n', start);
            ends.push_back(total - (nl == std::string_view::npos ? total : nl));
        }
    }
    const std::size_t end = i < row_ ? ends[i] : total - ends[i];
    if (i == row_) return {before().substr(line_start_), all.substr(gap_end_, end - gap_end_)};
    const std::size_t start = start_of(i);
    return {all.substr(start, end - start), {}};
}

}  // namespace kv
