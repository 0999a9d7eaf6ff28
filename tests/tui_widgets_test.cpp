// Widgets rendered into small buffers and compared line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/widgets.h"

using namespace kv::tui;

namespace {

using Lines = std::vector<std::string>;
using C = Constraint;

// Renders one widget into a fresh buffer of width × height and returns its rows. An area equal to
// Rect{}, default or passed, means the whole buffer.
template <class W>
Lines render(const W& w, std::uint16_t width, std::uint16_t height, Rect area = {}) {
    Buffer b(Rect{0, 0, width, height});
    if (area == Rect{}) area = b.area();
    w.render(area, b);
    return b.lines();
}

TEST(Block, BordersAndTitle) {
    struct Case {
        const char* name;
        Block block;
        std::uint16_t w, h;
        Lines want;
    };
    // Traced cases. At width 8 the inside is 6 columns, so "abcdefghij" is cut to "abcdef". At
    // width 5 only 3 columns lie inside: "ab" takes two, and 中 needs two more, so it is left out
    // and the border fills the gap. A 1 by 1 block shows only the bottom-right corner.
    const std::vector<Case> cases = {
        {"all with title", Block().borders(Borders::All).title(" query "), 12, 3,
         {"┌ query ───┐", "│          │", "└──────────┘"}},
        {"title cut before the corner", Block().borders(Borders::All).title("abcdefghij"), 8, 2,
         {"┌abcdef┐", "└──────┘"}},
        {"wide title character not split", Block().borders(Borders::All).title("ab中"), 5, 2,
         {"┌ab─┐", "└───┘"}},
        {"top and bottom only", Block().borders(Borders::Top | Borders::Bottom), 4, 3,
         {"────", "    ", "────"}},
        {"left only", Block().borders(Borders::Left), 3, 2, {"│  ", "│  "}},
        {"top and right", Block().borders(Borders::Top | Borders::Right).title("t"), 4, 2,
         {"─t─┐", "   │"}},
        {"title without a top border", Block().borders(Borders::Left).title("hi"), 4, 2, {"│hi ", "│   "}},
        {"no right border: cut at the edge", Block().borders(Borders::Top).title("abcdef"), 4, 1, {"─abc"}},
        {"one cell", Block().borders(Borders::All), 1, 1, {"┘"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.block, c.w, c.h), c.want);
    }
}

TEST(Block, InnerArea) {
    Rect a{2, 3, 10, 6};
    // Borders on all sides shrink {2,3,10,6} by one cell on each side, giving {3,4,8,4}.
    EXPECT_EQ(Block().borders(Borders::All).inner(a), (Rect{3, 4, 8, 4}));
    EXPECT_EQ(Block().inner(a), a);
    // A title takes the top row even without a top border, so the left column and that row are
    // both removed.
    EXPECT_EQ(Block().borders(Borders::Left).title("x").inner(a), (Rect{3, 4, 9, 5}));
    // A 1 by 1 area with all borders leaves an inner area of zero.
    EXPECT_EQ(Block().borders(Borders::All).inner(Rect{0, 0, 1, 1}).area(), 0u);
}

TEST(Block, StylesOfBorderAndTitle) {
    Buffer b(Rect{0, 0, 6, 3});
    // The title's span style wins over the border style only on the title cells 1 and 2. The
    // border cell after it and the far corner keep hint, and the untouched inside stays default.
    Block().borders(Borders::All).border_style(role::hint).title(Line{Span("ab", role::title)}).render(b.area(), b);
    EXPECT_EQ(b.cell(0, 0).style, role::hint);
    EXPECT_EQ(b.cell(1, 0).style, role::title);
    EXPECT_EQ(b.cell(3, 0).style, role::hint);
    EXPECT_EQ(b.cell(5, 2).style, role::hint);
    EXPECT_EQ(b.cell(2, 1).style, Style{});
}

TEST(Paragraph, AlignmentScrollAndCuts) {
    struct Case {
        const char* name;
        Paragraph p;
        std::uint16_t w, h;
        Lines want;
    };
    // Worked centring: "ab" in 7 columns leaves 5 spare, 2 before and 3 after. 中 is two columns
    // wide, so in 5 columns it gets 1 before and 2 after. Overlong lines keep their start whatever
    // the alignment.
    const std::vector<Case> cases = {
        {"left", Paragraph({"ab"}), 7, 1, {"ab     "}},
        // Odd spare columns: the extra one goes right of the line.
        {"centre", Paragraph({"ab"}).alignment(Alignment::Center), 7, 1, {"  ab   "}},
        {"centre even", Paragraph({"abc"}).alignment(Alignment::Center), 7, 1, {"  abc  "}},
        {"right", Paragraph({"ab"}).alignment(Alignment::Right), 7, 1, {"     ab"}},
        {"centre by display width", Paragraph({"中"}).alignment(Alignment::Center), 5, 1, {" 中  "}},
        {"spans form one line", Paragraph({Line{Span("a"), Span("bc", role::error)}}).alignment(Alignment::Right), 5,
         1, {"  abc"}},
        {"overlong keeps its start", Paragraph({"abcdefghij"}).alignment(Alignment::Center), 5, 1, {"abcde"}},
        {"overlong right", Paragraph({"abcdefghij"}).alignment(Alignment::Right), 5, 1, {"abcde"}},
        {"no wrapping, cut at the bottom", Paragraph({"one", "two", "three"}), 4, 2, {"one ", "two "}},
        {"scroll", Paragraph({"a", "b", "c", "d"}).scroll(1), 2, 2, {"b ", "c "}},
        {"scroll past the end", Paragraph({"a", "b"}).scroll(5), 2, 2, {"  ", "  "}},
        {"empty lines keep their rows", Paragraph({"a", "", "c"}), 2, 3, {"a ", "  ", "c "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.p, c.w, c.h), c.want);
    }
}

TEST(Paragraph, DrawsInsideItsAreaOnly) {
    Buffer b(Rect{0, 0, 6, 3});
    // Only the first line fits the one-row area. It is cut to the area's 3 columns at x 1, and
    // every other cell stays blank.
    Paragraph({"abcdefgh", "x", "y", "z"}).alignment(Alignment::Center).render(Rect{1, 1, 3, 1}, b);
    EXPECT_EQ(b.lines(), (Lines{"      ", " abc  ", "      "}));
}

TEST(Table, ColumnsHeaderAndRows) {
    // The fourth cell of the second row is ignored, and the third row does not fit under the
    // header in 3 rows.
    Table t({Row{"abcdef", "xy", "12345"}, Row{"中文字", "p", "q", "ignored"}, Row{"dropped"}},
            {C::length(3), C::min(2), C::length(2)});
    // Expected columns are 3, 5 and 2 wide at x 0, 4 and 10, with one spacing cell between.
    // "12345" is cut to "12", and 中文字 to 中, since 文 would cross the 3-column edge.
    t.header(Row{Line("A", role::hint), Line("B", role::hint), Line("C", role::hint)});
    // Width 12: 2 columns of spacing, the Min column takes the 3 spare ones.
    EXPECT_EQ(render(t, 12, 3), (Lines{"A   B     C ", "abc xy    12", "中  p     q "}));
}

TEST(Table, SpacingAndMissingCells) {
    Table t({Row{"a"}, Row{"b", "c"}}, {C::length(2), C::length(2)});
    t.column_spacing(3);
    // With spacing 3 the second column starts at x 5, and a row without a second cell leaves it
    // blank.
    EXPECT_EQ(render(t, 8, 3), (Lines{"a       ", "b    c  ", "        "}));
    // Too narrow: the last column loses its width first.
    EXPECT_EQ(render(t, 4, 2), (Lines{"a   ", "b   "}));
}

TEST(Table, HeaderOnlyWhenNoRowFits) {
    Table t({Row{"r"}}, {C::min(1)});
    t.header(Row{"h"});
    // The header takes the only row, so no data row is drawn.
    EXPECT_EQ(render(t, 2, 1), (Lines{"h "}));
}

TEST(Clear, EmptiesItsArea) {
    Buffer b(Rect{0, 0, 4, 2});
    b.set_string(0, 0, "abcd", role::error);
    b.set_string(0, 1, "efgh", role::notice);
    Clear{}.render(Rect{1, 0, 2, 2}, b);
    EXPECT_EQ(b.lines(), (Lines{"a  d", "e  h"}));
    // Cleared cells equal a default Cell, style included, while the cells outside keep their own
    // style.
    EXPECT_EQ(b.cell(1, 1), Cell{});
    EXPECT_EQ(b.cell(3, 1).style, role::notice);
}

}  // namespace
