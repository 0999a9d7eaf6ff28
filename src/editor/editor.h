// The SQL tab's text buffer: lines and a cursor counted in characters, so
// that editing never splits a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

class Editor {
public:
    Editor() = default;
    // The text `lines` with the cursor at `row`, `col`, brought within the
    // rules below: no lines give one empty line, a line break inside an entry
    // starts a new line, and a cursor beyond the text stands on its last line,
    // one beyond a line's end at that end.
    explicit Editor(std::vector<std::string> lines, std::size_t row = 0, std::size_t col = 0);

    // Never empty; no entry holds a line break.
    const std::vector<std::string>& lines() const { return lines_; }
    // The cursor: `row` indexes `lines`, `col` counts characters (Unicode
    // scalar values) and may equal the line's length, never more.
    std::size_t row() const { return row_; }
    std::size_t col() const { return col_; }

    void insert_char(char32_t c);
    void split_line();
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

    // Where the cursor stands in lines[row], in bytes.
    std::size_t cursor_byte() const;

    friend bool operator==(const Editor& a, const Editor& b) {
        return a.lines_ == b.lines_ && a.row_ == b.row_ && a.col_ == b.col_;
    }

private:
    std::vector<std::string> lines_{std::string{}};
    std::size_t row_ = 0;
    std::size_t col_ = 0;

    // What the last operation learned of the cursor's line, so that typing
    // into a long line never counts it from its start again. Trusted while
    // `row` and the line's size in bytes are as recorded, the cursor part
    // while `col` is too; anything else is counted afresh. Only the
    // operations change the text, each leaving this true of what it did.
    struct Memo {
        std::size_t row = static_cast<std::size_t>(-1);
        std::size_t line_bytes = 0;
        std::size_t line_chars = 0;
        bool has_cursor = false;
        std::size_t col = 0;
        std::size_t byte = 0;
    };
    mutable Memo memo_;

    std::size_t line_chars() const;
    void remember(std::size_t chars, std::size_t byte) const;
};

}  // namespace kv
