// The SQL tab's text buffer: lines and a cursor counted in characters, so
// that editing never splits a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

class Editor {
public:
    // Never empty; no entry holds a line break.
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

    friend bool operator==(const Editor&, const Editor&) = default;
};

}  // namespace kv
