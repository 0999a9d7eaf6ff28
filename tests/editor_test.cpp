#include "editor/editor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kv::Editor;
using Lines = std::vector<std::string>;

Editor make(Lines lines, std::size_t row, std::size_t col) {
    Editor e;
    e.lines = std::move(lines);
    e.row = row;
    e.col = col;
    return e;
}

struct Case {
    const char* name;
    Editor start;
    std::function<void(Editor&)> op;
    Lines lines;
    std::size_t row, col;
};

TEST(Editor, Operations) {
    const std::string e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"type into empty", Editor{}, [](Editor& e) { e.insert_char(U'a'); }, {"a"}, 0, 1},
        {"two-byte char counts one", make({"a"}, 0, 1), [](Editor& e) { e.insert_char(U'\u00e9'); },
         {"a" + e_acute}, 0, 2},
        {"insert before a two-byte char", make({e_acute}, 0, 0), [](Editor& e) { e.insert_char(U'x'); },
         {"x" + e_acute}, 0, 1},
        {"left then backspace keeps the multibyte char", make({"a" + e_acute}, 0, 2),
         [](Editor& e) { e.move_left(); e.backspace(); }, {e_acute}, 0, 0},
        {"delete a multibyte char", make({"a" + e_acute + "b"}, 0, 1), [](Editor& e) { e.delete_forward(); },
         {"ab"}, 0, 1},
        {"split at column 0", make({"abc"}, 0, 0), [](Editor& e) { e.split_line(); }, {"", "abc"}, 1, 0},
        {"split at end", make({"abc"}, 0, 3), [](Editor& e) { e.split_line(); }, {"abc", ""}, 1, 0},
        {"split inside after multibyte", make({e_acute + "z"}, 0, 1), [](Editor& e) { e.split_line(); },
         {e_acute, "z"}, 1, 0},
        {"backspace joins at the join point", make({"a", "b"}, 1, 0), [](Editor& e) { e.backspace(); }, {"ab"},
         0, 1},
        {"delete joins, cursor stays", make({"a", "b"}, 0, 1), [](Editor& e) { e.delete_forward(); }, {"ab"}, 0,
         1},
        {"delete at end of last line", make({"a", "b"}, 1, 1), [](Editor& e) { e.delete_forward(); },
         {"a", "b"}, 1, 1},
        {"backspace at start", make({"a"}, 0, 0), [](Editor& e) { e.backspace(); }, {"a"}, 0, 0},
        {"left wraps to previous end", make({"ab", "c"}, 1, 0), [](Editor& e) { e.move_left(); },
         {"ab", "c"}, 0, 2},
        {"left at start", make({"ab"}, 0, 0), [](Editor& e) { e.move_left(); }, {"ab"}, 0, 0},
        {"right wraps to next start", make({"ab", "c"}, 0, 2), [](Editor& e) { e.move_right(); },
         {"ab", "c"}, 1, 0},
        {"right at end of last line", make({"ab"}, 0, 2), [](Editor& e) { e.move_right(); }, {"ab"}, 0, 2},
        {"up clamps the column", make({"abc", "abcdefgh"}, 1, 7), [](Editor& e) { e.move_up(); },
         {"abc", "abcdefgh"}, 0, 3},
        {"up on first line keeps column", make({"abc", "d"}, 0, 2), [](Editor& e) { e.move_up(); },
         {"abc", "d"}, 0, 2},
        {"down on last line keeps column", make({"d", "abc"}, 1, 2), [](Editor& e) { e.move_down(); },
         {"d", "abc"}, 1, 2},
        {"down carries the clamped column", make({"abcdef", "ab", "abcdef"}, 0, 5),
         [](Editor& e) { e.move_down(); e.move_down(); }, {"abcdef", "ab", "abcdef"}, 2, 2},
        {"down clamps to characters, not bytes", make({"abcd", e_acute + e_acute}, 0, 4),
         [](Editor& e) { e.move_down(); }, {"abcd", e_acute + e_acute}, 1, 2},
        {"end counts characters", make({e_acute + "x"}, 0, 0), [](Editor& e) { e.move_end(); },
         {e_acute + "x"}, 0, 2},
        {"new editor is inert", Editor{},
         [](Editor& e) {
             e.backspace(); e.delete_forward(); e.move_left(); e.move_right(); e.move_up(); e.move_down();
         },
         {""}, 0, 0},
    };
    for (const auto& c : cases) {
        Editor e = c.start;
        c.op(e);
        EXPECT_EQ(e.lines, c.lines) << c.name;
        EXPECT_EQ(e.row, c.row) << c.name;
        EXPECT_EQ(e.col, c.col) << c.name;
    }
}

TEST(Editor, TextJoinsLinesWithoutTrailingBreak) {
    EXPECT_EQ(Editor{}.text(), "");
    EXPECT_EQ(make({"a", ""}, 0, 0).text(), "a\n");
    EXPECT_EQ(make({"select 1", "", "from x"}, 0, 0).text(), "select 1\n\nfrom x");
}

}  // namespace
