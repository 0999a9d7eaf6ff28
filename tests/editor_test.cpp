/*
 * Tests kv::Editor, a multi-line text editor whose cursor column counts UTF-8 characters while it
 * also tracks the matching byte offset. A table of single operations pins down each edge: wrapping
 * at line ends, clamping on vertical moves, splitting and joining lines, and an empty editor. A
 * seeded random run of edits checks the editor step by step against Counted, a model that works
 * out every byte offset again from the start of the line, even on bytes that are not UTF-8.
 * Further cases check that lines and a cursor given from outside are brought into range, and how
 * text() joins lines.
 */
#include "editor/editor.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using kv::Editor;
using Lines = std::vector<std::string>;

// Lets a case start from an exact cursor place instead of reaching it through moves.
Editor make(Lines lines, std::size_t row, std::size_t col) { return Editor(std::move(lines), row, col); }

// One table row: the starting editor, the operation run on a copy of it, and the lines, row and
// column expected afterwards.
struct Case {
    const char* name;
    Editor start;
    std::function<void(Editor&)> op;
    Lines lines;
    std::size_t row, col;
};

TEST(Editor, Operations) {
    // The two-byte form of é, so a character count and a byte count differ: "a" + e_acute is two
    // characters but three bytes.
    const std::string e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"type into empty", Editor{}, [](Editor& e) { EXPECT_TRUE(e.insert_char(U'a')); }, {"a"}, 0, 1},
        {"two-byte char counts one", make({"a"}, 0, 1), [](Editor& e) { EXPECT_TRUE(e.insert_char(U'\u00e9')); },
         {"a" + e_acute}, 0, 2},
        {"insert before a two-byte char", make({e_acute}, 0, 0), [](Editor& e) { EXPECT_TRUE(e.insert_char(U'x')); },
         {"x" + e_acute}, 0, 1},
        {"left then backspace keeps the multibyte char", make({"a" + e_acute}, 0, 2),
         [](Editor& e) { e.move_left(); e.backspace(); }, {e_acute}, 0, 0},
        {"delete a multibyte char", make({"a" + e_acute + "b"}, 0, 1), [](Editor& e) { e.delete_forward(); },
         {"ab"}, 0, 1},
        {"a typed line feed splits the line", make({"ab"}, 0, 1), [](Editor& e) { EXPECT_TRUE(e.insert_char(U'\n')); },
         {"a", "b"}, 1, 0},
        {"split at column 0", make({"abc"}, 0, 0), [](Editor& e) { EXPECT_TRUE(e.split_line()); }, {"", "abc"}, 1, 0},
        {"split at end", make({"abc"}, 0, 3), [](Editor& e) { EXPECT_TRUE(e.split_line()); }, {"abc", ""}, 1, 0},
        {"split inside after multibyte", make({e_acute + "z"}, 0, 1), [](Editor& e) { EXPECT_TRUE(e.split_line()); },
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
             // An empty editor holds one empty line, so each of these calls must leave {""} with
             // the cursor at 0,0.
             e.backspace(); e.delete_forward(); e.move_left(); e.move_right(); e.move_up(); e.move_down();
         },
         {""}, 0, 0},
    };
    for (const auto& c : cases) {
        // Each case edits a copy, so the const table stays untouched and one case cannot affect
        // the next.
        Editor e = c.start;
        c.op(e);
        EXPECT_EQ(e.lines(), c.lines) << c.name;
        EXPECT_EQ(e.row(), c.row) << c.name;
        EXPECT_EQ(e.col(), c.col) << c.name;
    }
}

// The editor as the operations are defined, every position counted from the
// start of its line: what the editor, which carries the cursor's place from
// one operation to the next, must agree with.
struct Counted {
    Lines lines;
    std::size_t row = 0, col = 0;

    // Characters on the cursor's line, so col ranges from 0 to this value.
    std::size_t chars() const { return kv::utf8::count(lines[row]); }
    // Byte offset of character c, found again from the line's start on every call; for "aé" and c
    // = 2 it gives 3.
    std::size_t at(std::size_t c) const { return kv::utf8::byte_offset(lines[row], c); }
    void insert(char32_t c) {
        std::string bytes;
        kv::utf8::append(bytes, c);
        lines[row].insert(at(col), bytes);
        ++col;
    }
    // The text from the cursor on becomes a new line below, and the cursor moves to that line's
    // start.
    void split() {
        std::string rest = lines[row].substr(at(col));
        lines[row].erase(at(col));
        lines.insert(lines.begin() + std::ptrdiff_t(row) + 1, rest);
        ++row;
        col = 0;
    }
    // At column 0 the line is appended to the previous one; ["a","b"] at 1,0 becomes ["ab"] at
    // 0,1.
    void backspace() {
        if (col > 0) {
            lines[row].erase(at(col - 1), at(col) - at(col - 1));
            --col;
        } else if (row > 0) {
            std::string moved = lines[row];
            lines.erase(lines.begin() + std::ptrdiff_t(row));
            --row;
            // Taken before the moved text is appended, so the cursor lands on the join rather than
            // at the new end.
            col = chars();
            lines[row] += moved;
        }
    }
    // Removes the character under the cursor, or at a line's end pulls the next line up; the
    // cursor does not move in either case.
    void del() {
        if (col < chars()) {
            lines[row].erase(at(col), at(col + 1) - at(col));
        } else if (row + 1 < lines.size()) {
            lines[row] += lines[row + 1];
            lines.erase(lines.begin() + std::ptrdiff_t(row) + 1);
        }
    }
    // Moving left or right past a line's edge wraps to the neighbouring line, and does nothing at
    // the very start or end of the text.
    void left() {
        if (col > 0) --col;
        else if (row > 0) --row, col = chars();
    }
    void right() {
        if (col < chars()) ++col;
        else if (row + 1 < lines.size()) ++row, col = 0;
    }
    // Vertical moves keep the clamped column, so a later move carries the shorter value; on the
    // first or last line nothing changes.
    void up() {
        if (row > 0) --row, col = std::min(col, chars());
    }
    void down() {
        if (row + 1 < lines.size()) ++row, col = std::min(col, chars());
    }
};

TEST(Editor, LongRunsOfEditsAgreeWithCountingFromTheStart) {
    // Multi-byte characters, and bytes that are not UTF-8 (a lone lead byte,
    // a stray continuation byte, a cut sequence), which taking a character
    // out may join into one.
    const Lines start = {"ab\xC3\xA9\xE4\xB8\xAD", "\xE4" "a\xB8\xAD\x80x\xF0\x9F", "", "\xC3" "b\xA9z"};
    // One-, two-, three- and four-byte characters, so inserts cover every UTF-8 length.
    const char32_t typed[] = {U'q', U'\u00e9', U'\u4e2d', U'\U0001F600'};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // A fixed seed makes each run repeatable, and the seed and step in each message let a
        // failing sequence be replayed.
        std::srand(seed);
        Editor e = make(start, 0, 0);
        Counted want{start};
        for (int step = 0; step < 400; ++step) {
            // Ops 0 and 1 both insert, which makes inserting twice as likely as any other op, so
            // the text tends to grow over a run.
            const int op = std::rand() % 11;
            switch (op) {
                case 0: case 1: {
                    const char32_t c = typed[std::rand() % 4];
                    EXPECT_TRUE(e.insert_char(c));
                    want.insert(c);
                    break;
                }
                case 2: EXPECT_TRUE(e.split_line()); want.split(); break;
                case 3: e.backspace(); want.backspace(); break;
                case 4: e.delete_forward(); want.del(); break;
                case 5: e.move_left(); want.left(); break;
                case 6: e.move_right(); want.right(); break;
                case 7: e.move_up(); want.up(); break;
                case 8: e.move_down(); want.down(); break;
                // Counted has no end or home methods; the model sets its column directly.
                case 9: e.move_end(); want.col = want.chars(); break;
                case 10: e.move_home(); want.col = 0; break;
            }
            // ASSERT stops at the first step where the two disagree, so one slip is not followed
            // by hundreds of later mismatches.
            ASSERT_EQ(e.lines(), want.lines) << "seed " << seed << ", step " << step << ", op " << op;
            ASSERT_EQ(e.row(), want.row) << "seed " << seed << ", step " << step << ", op " << op;
            ASSERT_EQ(e.col(), want.col) << "seed " << seed << ", step " << step << ", op " << op;
            // The editor keeps its byte offset from one operation to the next, and it must still
            // equal the model's freshly counted offset.
            ASSERT_EQ(e.cursor_byte(), want.at(want.col)) << "seed " << seed << ", step " << step << ", op " << op;
            // The first lines as a frame reads them, the cursor's split at the cursor.
            ASSERT_EQ(e.line_count(), want.lines.size());
            // At most six lines are checked per step, which keeps the cost of 16,000 steps
            // bounded.
            for (std::size_t i = 0; i < std::min<std::size_t>(want.lines.size(), 6); ++i) {
                // The two views joined give the whole line; on the cursor's row they split at the
                // cursor's byte.
                const auto [before, after] = e.line(i);
                ASSERT_EQ(std::string(before) + std::string(after), want.lines[i])
                    << "line " << i << ", seed " << seed << ", step " << step << ", op " << op;
                if (i == want.row) {
                    ASSERT_EQ(before.size(), want.at(want.col));
                }
            }
        }
    }
}

// A text given from outside is brought within the editor's rules, whatever
// the editor had worked out of the text it held before: the same row with a
// line of the same size in bytes but fewer characters must not keep a column
// past the line's end.
TEST(Editor, TextGivenFromOutsideKeepsTheCursorWithinIt) {
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        Lines lines;
        std::size_t row, col;
        Lines want_lines;
        std::size_t want_row, want_col, want_byte;
    };
    // For example, "row past the last line" clamps row 5 to row 1, then column 3 to 1 on the
    // one-character é, which sits at byte 2; "no lines" yields a single empty line.
    const Case cases[] = {
        {"same size in bytes, fewer characters", {e_acute + e_acute}, 0, 4, {e_acute + e_acute}, 0, 2, 4},
        {"column past the end", {"ab", "c"}, 0, 9, {"ab", "c"}, 0, 2, 2},
        {"row past the last line", {"ab", e_acute}, 5, 3, {"ab", e_acute}, 1, 1, 2},
        {"no lines", {}, 1, 1, {""}, 0, 0, 0},
        {"a line break inside an entry", {"a\nbc", "d"}, 1, 5, {"a", "bc", "d"}, 1, 2, 2},
    };
    for (const auto& c : cases) {
        // The cursor's line worked out first: four characters, the cursor at its end.
        Editor e = make({"abc"}, 0, 3);
        EXPECT_TRUE(e.insert_char(U'd'));
        ASSERT_EQ(e.cursor_byte(), 4u);
        e = Editor(c.lines, c.row, c.col);
        EXPECT_EQ(e.lines(), c.want_lines) << c.name;
        EXPECT_EQ(e.row(), c.want_row) << c.name;
        EXPECT_EQ(e.col(), c.want_col) << c.name;
        EXPECT_EQ(e.cursor_byte(), c.want_byte) << c.name;
        // Editing goes on from there as in a text typed in.
        e.move_right();
        EXPECT_TRUE(e.insert_char(U'!'));
        Editor typed = make(c.want_lines, c.want_row, c.want_col);
        typed.move_right();
        EXPECT_TRUE(typed.insert_char(U'!'));
        EXPECT_EQ(e, typed) << c.name;
    }
}

// Lines are joined with single line feeds and no break after the last, so a trailing empty line
// shows as a final "\n".
TEST(Editor, TextJoinsLinesWithoutTrailingBreak) {
    EXPECT_EQ(Editor{}.text(), "");
    EXPECT_EQ(make({"a", ""}, 0, 0).text(), "a\n");
    EXPECT_EQ(make({"select 1", "", "from x"}, 0, 0).text(), "select 1\n\nfrom x");
}

}  // namespace
