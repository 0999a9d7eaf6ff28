// The SQL tab's text buffer: lines and a cursor counted in characters, so
// that editing never splits a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

class Editor {
public:
    // Never empty; no entry holds a line break. Changed by the operations
    // below; set from outside only together with the cursor, on an editor
    // whose cursor line is then new or of another size (see Memo).
    std::vector<std::string> lines{std::string{}};
    // The cursor: `row` indexes `lines`, `col` counts characters (Unicode
    // scalar values) and may equal the line's length.
    std::size_t row = 0;
    std::size_t col = 0;

    void insert_char(char32_t c);
    void split_line();
    void backspace();
    void delete_forward();
    void move_left();
    void move_right();
    void move_up();
    void move_down();
    void move_end();

    // The lines joined with "\n".
    std::string text() const;

    // Where the cursor stands in lines[row], in bytes.
    std::size_t cursor_byte() const;

    friend bool operator==(const Editor& a, const Editor& b) {
        return a.lines == b.lines && a.row == b.row && a.col == b.col;
    }

private:
    // What the last operation learned of the cursor's line, so that typing
    // into a long line never counts it from its start again. Trusted while
    // `row` and the line's size in bytes are as recorded, the cursor part
    // while `col` is too; anything else is counted afresh.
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
