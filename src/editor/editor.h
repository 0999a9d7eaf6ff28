// The SQL tab's text buffer: lines and a cursor counted in characters, so
// that editing never splits a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The most text the editor holds, in bytes, line breaks included: far beyond
// any statement typed or pasted by hand, and small enough that a burst of
// keys sent by a script cannot make the program large.
inline constexpr std::size_t kEditorCap = std::size_t(4) << 20;

// The text is kept as one gap buffer whose gap stands at the cursor: typing,
// deleting and moving along a line touch only the bytes at the cursor, so a
// key costs the same in a text of 4 MiB as in one of 4 KiB, and the text
// takes its own bytes and at most as many again, with no cost per line.
class Editor {
public:
    Editor() = default;
    // The text `lines` with the cursor at `row`, `col`, brought within the
    // rules below: no lines give one empty line, a line break inside an entry
    // starts a new line, and a cursor beyond the text stands on its last line,
    // one beyond a line's end at that end. A text past the cap leaves the
    // editor empty, as none of it would be taken.
    explicit Editor(std::vector<std::string> lines, std::size_t row = 0, std::size_t col = 0);

    // At least one; no line holds a line break.
    std::size_t line_count() const { return line_count_; }
    // Whether the text is one empty line.
    bool empty() const { return size() == 0; }
    // Bytes of text, line breaks included.
    std::size_t size() const { return buf_.size() - (gap_end_ - gap_start_); }

    // Line `i` (< line_count()): whole in `before` for every line but the
    // cursor's, which is split where the cursor stands. The views are valid
    // until the editor changes.
    struct LineText {
        std::string_view before;
        std::string_view after;
    };
    LineText line(std::size_t i) const;
    // Every line as its own string (a copy of the whole text).
    std::vector<std::string> lines() const;

    // The cursor: `row` indexes the lines, `col` counts characters (Unicode
    // scalar values) and may equal the line's length, never more.
    std::size_t row() const { return row_; }
    std::size_t col() const { return col_; }

    // A character or a line break that would take the text past kEditorCap
    // is not taken: false, and nothing changes.
    [[nodiscard]] bool insert_char(char32_t c);
    [[nodiscard]] bool split_line();
    void backspace();
    void delete_forward();
    void move_left();
    void move_right();
    void move_up();
    void move_down();
    void move_home();
    void move_end();

    // The lines joined with "\n".
    std::string text() const;

    // Where the cursor stands in its line, in bytes.
    std::size_t cursor_byte() const { return gap_start_ - line_start_; }

    friend bool operator==(const Editor& a, const Editor& b) {
        return a.row_ == b.row_ && a.col_ == b.col_ && a.line_count_ == b.line_count_ &&
               a.before() == b.before() && a.after() == b.after();
    }

private:
    // buf_ holds the text before the cursor at [0, gap_start_) and the text
    // after it at [gap_end_, buf_.size()); the bytes between are spare.
    std::string buf_;
    std::size_t gap_start_ = 0;
    std::size_t gap_end_ = 0;
    std::size_t line_start_ = 0;  // where the cursor's line starts in buf_
    std::size_t line_count_ = 1;
    std::size_t row_ = 0;
    std::size_t col_ = 0;

    std::string_view before() const { return std::string_view(buf_).substr(0, gap_start_); }
    std::string_view after() const { return std::string_view(buf_).substr(gap_end_); }

    // Room for `bytes` more in the gap, growing the buffer (at most to the
    // cap) when it has less.
    void reserve_gap(std::size_t bytes);
    // Moves the gap to `to`, a place in the text counted without the gap.
    void move_gap(std::size_t to);
    // The text's place (without the gap) where the cursor's line ends.
    std::size_t line_end() const;
    // Characters from the cursor's line start to the cursor.
    std::size_t count_before_cursor() const;
    // Puts the gap where character `col_` of the cursor's line starts.
    void place_cursor();
    // After text was taken out at the cursor: bytes that are not UTF-8 on
    // either side may now read as one character, and the cursor then goes
    // where counting from the line's start puts it.
    void settle_join();

    // Where the first lines shown end, so that drawing them does not search
    // the text for line breaks with every key. An end is a place in buf_ for
    // a line above the cursor's and a distance from buf_'s end for the
    // cursor's line and below, so neither typing nor moving along the line
    // changes one; a change of row or of line breaks starts it afresh.
    struct LineEnds {
        std::size_t version = static_cast<std::size_t>(-1);
        std::vector<std::size_t> ends;
    };
    mutable LineEnds ends_;
    std::size_t version_ = 0;  // changes with the row or the line breaks
    void lines_changed() { ++version_; }
};

}  // namespace kv
