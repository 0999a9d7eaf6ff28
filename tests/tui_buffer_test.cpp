// The cell buffer: graphemes, widths, clipping and the halves of wide cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/buffer.h"
#include "util/utf8.h"

using namespace kv::tui;

namespace {

using Lines = std::vector<std::string>;

Buffer buffer(std::uint16_t w, std::uint16_t h = 1) { return Buffer(Rect{0, 0, w, h}); }

// The symbols and widths the renderer's walk makes of `text`, in order.
std::pair<std::vector<std::string>, std::vector<int>> clusters(std::string_view text) {
    GraphemeIter it(text);
    Grapheme g;
    std::vector<std::string> symbols;
    std::vector<int> widths;
    while (it.next(g)) {
        symbols.emplace_back(g.symbol);
        widths.push_back(g.width);
    }
    return {symbols, widths};
}

TEST(Graphemes, WidthsAndClusters) {
    struct Case {
        const char* text;
        std::vector<std::string> symbols;
        std::vector<int> widths;
    };
    const Case cases[] = {
        {"ab", {"a", "b"}, {1, 1}},
        {"中a", {"中", "a"}, {2, 1}},
        {"e\xcc\x81x", {"e\xcc\x81", "x"}, {1, 1}},                  // combining mark joins its base
        {"\xcc\x81x", {"\xcc\x81", "x"}, {0, 1}},                    // a mark with no base has no width
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"}, {2}},  // flag: one cluster
        {"\xed\x95\x9c", {"\xed\x95\x9c"}, {2}},                      // Hangul syllable
        {"a\tb", {"a", "\xef\xbf\xbd", "b"}, {1, 1, 1}},              // C0 control
        {"\x1b[31m", {"\xef\xbf\xbd", "[", "3", "1", "m"}, {1, 1, 1, 1, 1}},
        {"\x7f", {"\xef\xbf\xbd"}, {1}},                              // DEL
        {"\xc2\x9b", {"\xef\xbf\xbd"}, {1}},                          // C1 CSI
        {"\r\n", {"\xef\xbf\xbd", "\xef\xbf\xbd"}, {1, 1}},           // one mark per control, not per cluster
        {"a\xff" "b", {"a", "\xef\xbf\xbd", "b"}, {1, 1, 1}},         // invalid UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [symbols, widths] = clusters(c.text);
        EXPECT_EQ(symbols, c.symbols);
        EXPECT_EQ(widths, c.widths);
    }
}

std::vector<std::string> symbols_of(std::string_view text) {
    GraphemeIter it(text);
    Grapheme g;
    std::vector<std::string> symbols;
    while (it.next(g)) symbols.emplace_back(g.symbol);
    return symbols;
}

std::string utf8_of(char32_t c) {
    std::string s;
    kv::utf8::append(s, c);
    return s;
}

// What a terminal would apply (bidirectional controls) or draw as nothing, or
// draw as wide on one terminal and narrow on the next, takes one U+FFFD of
// its own, so every character the layout counts shows. Its neighbours in the
// code charts, marks and spaces are drawn as they came.
TEST(Graphemes, BidiControlsAndInvisibleCharactersAreReplaced) {
    const std::string fffd = "\xef\xbf\xbd";
    const char32_t replaced[] = {
        0x061c, 0x200e, 0x200f, 0x202a, 0x202e, 0x2066, 0x2069,          // bidirectional controls
        0x200b, 0x200c, 0x200d, 0x2060, 0xfeff,                          // zero-width space, joiners, BOM
        0x2061, 0x2064, 0x2065, 0x206a, 0x206f,                          // invisible operators, reserved, deprecated
        0x00ad, 0x034f, 0x17b4, 0x17b5, 0x180b, 0x180e, 0x180f,          // soft hyphen, grapheme joiner, vowels, Mongolian
        0x115f, 0x1160, 0x3164, 0xffa0,                                  // Hangul fillers
        0xfe00, 0xfe0e, 0xfe0f, 0xe0100, 0xe01ef,                        // variation selectors
        0xe0000, 0xe0001, 0xe0020, 0xe007f, 0xe0080, 0xe01f0, 0xe0fff,   // tags, reserved around them
        0xfff0, 0xfff8, 0xfff9, 0xfffb,                                  // reserved, interlinear annotation
        0x0600, 0x06dd, 0x110bd, 0x13430, 0x1bca0, 0x1d173, 0x1d17a,     // other format characters
        0x2028, 0x2029,                                                  // line and paragraph separators
    };
    for (char32_t c : replaced) {
        const std::string ch = utf8_of(c);
        SCOPED_TRACE(::testing::PrintToString(ch));
        EXPECT_EQ(symbols_of("a" + ch + "b"), (std::vector<std::string>{"a", fffd, "b"}));
        // Not joined to the cluster before it, nor hidden at the start of a text.
        EXPECT_EQ(symbols_of("e\xcc\x81" + ch), (std::vector<std::string>{"e\xcc\x81", fffd}));
        EXPECT_EQ(display_width(ch), 1u);
    }
    const char32_t kept[] = {
        0x00ac, 0x00ae, 0x0301, 0x034e, 0x0350, 0x20e3,          // neighbours, combining marks
        0x115e, 0x1161, 0x3163, 0x3165, 0xff9f, 0xffa1,          // Hangul letters beside the fillers
        0x17b3, 0x17b6, 0x180a, 0x1810, 0x061b,                  // beside the vowels, selectors, Arabic sign
        0x200a, 0x2010, 0x2027, 0x202f, 0x205f, 0x2070,          // spaces and punctuation among the controls
        0xfdff, 0xfe10, 0xfefe, 0xfffc, 0xfffd, 0xdffff, 0xe1000,
    };
    for (char32_t c : kept) {
        const std::string text = "a" + utf8_of(c) + "b";
        SCOPED_TRACE(::testing::PrintToString(text));
        std::string joined;
        for (const auto& s : symbols_of(text)) joined += s;
        EXPECT_EQ(joined, text);
    }
}

// A joiner or selector inside an emoji sequence is replaced too, breaking the
// sequence into what every terminal draws alike; only the emoji selector
// after an emoji already two columns wide stays, as every terminal agrees on
// that pair's width.
TEST(Graphemes, EmojiSequencesKeepOnlyASelectorThatChangesNoWidth) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* text;
        std::vector<std::string> symbols;
        std::vector<int> widths;
    };
    const Case cases[] = {
        {"\U0001F600\uFE0F", {"\U0001F600\uFE0F"}, {2}},                        // wide emoji, selector kept
        {"\u231A\uFE0Fx", {"\u231A\uFE0F", "x"}, {2, 1}},
        {"\U0001F600\uFE0F\uFE0F", {"\U0001F600\uFE0F", fffd}, {2, 1}},         // a second one is not
        {"\U0001F600\uFE0E", {"\U0001F600", fffd}, {2, 1}},                     // text selector
        {"\u2764\uFE0F", {"\u2764", fffd}, {1, 1}},                             // narrow base: widths differ
        {"\u4E2D\uFE0F", {"\u4E2D", fffd}, {2, 1}},                             // wide, but no emoji
        {"a\uFE0F", {"a", fffd}, {1, 1}},
        {"\uFE0F", {fffd}, {1}},
        {"\U0001F469\u200D\U0001F4BB", {"\U0001F469", fffd, "\U0001F4BB"}, {2, 1, 2}},
        {"\U0001F3F4\U000E0067\U000E007F", {"\U0001F3F4", fffd, fffd}, {2, 1, 1}},
        {"1\uFE0F\u20E3", {"1", fffd, "\u20E3"}, {1, 1, 0}},                    // the keycap's mark stays a mark
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        const auto [symbols, widths] = clusters(c.text);
        EXPECT_EQ(symbols, c.symbols);
        EXPECT_EQ(widths, c.widths);
    }
}

TEST(Graphemes, OverlongClusterKeepsWhatFits) {
    std::string text = "a";
    for (int i = 0; i < 40; ++i) text += "\xcc\x81";
    GraphemeIter it(text);
    Grapheme g;
    ASSERT_TRUE(it.next(g));
    EXPECT_LE(g.symbol.size(), GraphemeIter::max_symbol_bytes);
    EXPECT_EQ(g.symbol.substr(0, 1), "a");
    EXPECT_EQ(g.width, 1);
    EXPECT_FALSE(it.next(g));
}

TEST(Buffer, TextIsCutAtTheClipEdge) {
    struct Case {
        const char* text;
        std::uint16_t x, max;
        std::string line;
        std::uint16_t end;
    };
    const Case cases[] = {
        {"hello", 0, 0xffff, "hello ", 5},
        {"hello world", 0, 0xffff, "hello ", 6},  // buffer edge
        {"hello", 1, 3, " hel  ", 4},             // max width
        {"中文字", 0, 5, "中文  ", 4},             // the wide cluster that would straddle is not drawn
        {"ab中", 3, 0xffff, "   ab ", 5},         // nor at the buffer edge
        {"中文", 5, 0xffff, "      ", 5},
        {"", 2, 0xffff, "      ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Buffer b = buffer(6);
        EXPECT_EQ(b.set_string(c.x, 0, c.text, Style{}, c.max), c.end);
        EXPECT_EQ(b.lines(), Lines{c.line});
    }
}

TEST(Buffer, WideClusterTakesTwoCells) {
    Buffer b = buffer(4);
    b.set_string(1, 0, "中", role::error);
    EXPECT_EQ(b.cell(1, 0).width, 2);
    EXPECT_EQ(b.cell(2, 0).width, 0);
    EXPECT_EQ(b.cell(2, 0).symbol, "");
    EXPECT_EQ(b.cell(2, 0).style, role::error);
}

TEST(Buffer, OverwritingHalfAWideClusterBlanksTheOtherHalf) {
    struct Case {
        const char* name;
        std::uint16_t first_x;
        const char* first;
        std::uint16_t second_x;
        const char* second;
        std::string line;
    };
    const Case cases[] = {
        {"narrow over right half", 1, "中", 2, "x", "  x   "},
        {"narrow over left half", 1, "中", 1, "x", " x    "},
        {"wide over two halves", 0, "中文", 1, "字", " 字   "},
        {"wide over right half only", 1, "中", 2, "文", "  文  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = buffer(6);
        b.set_string(c.first_x, 0, c.first, Style{});
        b.set_string(c.second_x, 0, c.second, Style{});
        EXPECT_EQ(b.lines(), Lines{c.line});
        // No orphaned half is left anywhere.
        for (std::uint16_t x = 0; x < 6; ++x) {
            const Cell& cell = b.cell(x, 0);
            if (cell.width == 0) {
                EXPECT_TRUE(x > 0 && b.cell(x - 1, 0).width == 2) << x;
            }
            if (cell.width == 2) {
                EXPECT_EQ(b.cell(x + 1, 0).width, 0) << x;
            }
        }
    }
}

// A block drawn once and copied shows what drawing its text there shows,
// long clusters (kept in the stores) included; a wide cluster that the
// block's edges part, on either side, goes blank rather than keep half.
TEST(Buffer, CopiedBlockShowsWhatDrawingItShows) {
    const std::string e_marks = "e\xCC\x81\xCC\x82\xCC\x83";  // seven bytes, one cell: in the store
    const std::string o_marks = "o\xCC\x81\xCC\x82\xCC\x83";
    const std::string wide = "\xE4\xB8\xAD";
    struct Case {
        const char* name;
        std::string under;  // drawn first, at column 0 of the target
        std::string block;  // drawn into a block of 4 columns
        std::uint16_t at;
        std::string line;
    };
    const Case cases[] = {
        {"narrow text", "", "ab", 1, " ab     "},
        {"wide and long clusters", "", wide + e_marks, 2, "  " + wide + e_marks + "   "},
        {"both stores in use", o_marks, "x" + e_marks, 1, o_marks + "x" + e_marks + "     "},
        {"target's wide cut at the left edge", "a" + wide, "xy", 2, "a xy    "},
        {"target's wide cut at the right edge", "   " + wide, "xy", 0, "xy      "},
        {"block's wide cut by the target's edge", "", "ab" + wide, 5, "     ab "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer block(Rect{0, 0, 4, 1});
        block.set_string(0, 0, c.block, role::error);
        Buffer target = buffer(8);
        target.set_string(0, 0, c.under, Style{});
        target.copy_block(block, c.at, 0);
        EXPECT_EQ(target.lines(), Lines{c.line});
        EXPECT_EQ(target.clusters_measured(), clusters(c.under).first.size());  // the block's none
        for (std::uint16_t x = 0; x < 8; ++x) {
            const Cell& cell = target.cell(x, 0);
            if (cell.width == 0) {
                EXPECT_TRUE(x > 0 && target.cell(x - 1, 0).width == 2) << x;
            }
            if (cell.width == 2) {
                EXPECT_TRUE(x + 1 < 8 && target.cell(x + 1, 0).width == 0) << x;
            }
        }
    }
}

TEST(Buffer, ZeroWidthMarksJoinThePreviousCellOfTheSameWrite) {
    Buffer b = buffer(6);
    b.set_string(0, 0, "e", Style{});
    // A mark at the start of a write has no cell of its own to join: dropped,
    // and the cell drawn earlier stays as it was.
    b.set_string(1, 0, "\xcc\x81" "a\xcc\x88", Style{});
    EXPECT_EQ(b.cell(0, 0).symbol, "e");
    EXPECT_EQ(b.cell(1, 0).symbol, "a\xcc\x88");
    EXPECT_EQ(b.cell(2, 0).symbol, " ");
    // Across spans of one line, a mark joins the cell of the span before.
    Buffer c = buffer(6);
    c.set_line(0, 0, Line{Span("o"), Span("\xcc\x88", role::error)});
    EXPECT_EQ(c.cell(0, 0).symbol, "o\xcc\x88");
    EXPECT_EQ(c.cell(1, 0).symbol, " ");
}

TEST(Buffer, EveryStyleAndLongClustersReadBackAsWritten) {
    // Cells keep their style packed and their symbol inline or in the
    // buffer's store; every combination comes back as it went in.
    Buffer b = buffer(17 * 17, 16);
    for (std::uint16_t mods = 0; mods < 16; ++mods)
        for (int fg = -1; fg < 16; ++fg)
            for (int bg = -1; bg < 16; ++bg) {
                Style s;
                if (fg >= 0) s.fg = Color(fg);
                if (bg >= 0) s.bg = Color(bg);
                s.modifiers = std::uint8_t(mods);
                const auto x = std::uint16_t((fg + 1) * 17 + (bg + 1));
                b.set_string(x, mods, "s", s);
                ASSERT_EQ(b.cell(x, mods).style, s) << fg << " " << bg << " " << mods;
            }

    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";  // 8 bytes, wide
    const std::string accents = "u\xcc\x88\xcc\x81";                   // 5 bytes
    Buffer c = buffer(8);
    c.set_line(0, 0, Line{Span("a" + flag), Span("\xcc\x81\xcc\x81"), Span(accents + "\xf0\x9f\x98\x80")});
    EXPECT_EQ(c.cell(0, 0).symbol, "a");
    EXPECT_EQ(c.cell(1, 0).symbol, flag + "\xcc\x81\xcc\x81");  // marks of the next span join it
    EXPECT_EQ(c.cell(1, 0).width, 2);
    EXPECT_EQ(c.cell(3, 0).symbol, accents);
    EXPECT_EQ(c.cell(4, 0).symbol, "\xf0\x9f\x98\x80");  // four bytes: the longest kept inline
    // Overwriting a long cluster's cell with a short one, and back.
    c.set_string(3, 0, "x", Style{});
    EXPECT_EQ(c.cell(3, 0).symbol, "x");
    c.set_string(3, 0, accents, Style{});
    EXPECT_EQ(c.cell(3, 0), (Cell{accents, Style{}, 1}));
    c.reset();
    EXPECT_EQ(c.lines(), Lines{"        "});
}

TEST(Buffer, ComparingPackedCellsAgreesWithWhatTheyShow) {
    // Frames are compared cell by cell in their packed form (same_cell) and
    // row by row (same_row); either must say "same" exactly when the cells
    // read back equal, whichever way each symbol is stored.
    struct Draw {
        std::uint16_t x;
        std::string text;
        Style style;
    };
    struct Case {
        const char* name;
        std::vector<Draw> a, b;
    };
    const std::string accents = "u\xcc\x88\xcc\x81";   // 5 bytes: in the store
    const std::string other = "o\xcc\x88\xcc\x81";     // same length, other text
    const std::string marked = "e\xcc\x81";            // 3 bytes: inline
    const Style bold = Style{}.add(Modifier::Bold);
    const Case cases[] = {
        {"same inline text", {{0, "ab", {}}}, {{0, "ab", {}}}},
        {"other inline text", {{0, "a", {}}}, {{0, "b", {}}}},
        {"a symbol and the same with a mark", {{0, "e", {}}}, {{0, marked, {}}}},
        {"a colour as foreground or background",
         {{0, "a", Style{}.with_fg(Color::Red)}},
         {{0, "a", Style{}.with_bg(Color::Red)}}},
        {"other modifiers", {{0, "a", bold}}, {{0, "a", Style{}.add(Modifier::Italic)}}},
        {"a wide cluster or two narrow ones", {{0, "\xe4\xb8\xad", {}}}, {{0, "ab", {}}}},
        {"stored clusters at other offsets",
         {{1, accents, {}}, {0, other, {}}},
         {{0, other, {}}, {1, accents, {}}}},
        {"stored clusters at the same offset", {{0, accents, {}}}, {{0, other, {}}}},
        {"stored or inline", {{0, accents, {}}}, {{0, "u", {}}}},
        {"inline over a stored one, against a buffer with no store",
         {{0, accents, {}}, {0, "x", {}}},
         {{0, "x", {}}}},
        {"a style written over", {{0, "a", bold}, {0, "a", {}}}, {{0, "a", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer a = buffer(4), b = buffer(4);
        for (const auto& d : c.a) a.set_string(d.x, 0, d.text, d.style);
        for (const auto& d : c.b) b.set_string(d.x, 0, d.text, d.style);
        for (std::uint16_t x = 0; x < 4; ++x) {
            const bool shown_same = a.cell(x, 0) == b.cell(x, 0);
            EXPECT_EQ(a.same_cell(b, x, 0), shown_same) << "x " << x;
            EXPECT_EQ(b.same_cell(a, x, 0), shown_same) << "x " << x;
        }
        EXPECT_EQ(a.same_row(b, 0), a.cells() == b.cells());
        EXPECT_EQ(b.same_row(a, 0), a.cells() == b.cells());
    }
}

TEST(Buffer, LineStopsAtTheFirstCut) {
    Buffer b = buffer(5);
    // The wide cluster does not fit at column 4; the next span must not fill
    // that cell out of order.
    EXPECT_EQ(b.set_line(0, 0, Line{Span("abcd"), Span("中"), Span("z")}), 4);
    EXPECT_EQ(b.lines(), Lines{"abcd "});
}

TEST(Buffer, StylePatchAndClear) {
    Buffer b = buffer(6, 2);
    b.set_string(0, 0, "ab中", role::error);
    b.set_style(Rect{1, 0, 2, 1}, role::hovered);
    EXPECT_EQ(b.cell(0, 0).style, role::error);
    EXPECT_EQ(b.cell(1, 0).style, role::error.add(Modifier::Underlined));
    // The wide cluster and its right half carry the same style.
    EXPECT_EQ(b.cell(2, 0).style, role::error.add(Modifier::Underlined));
    EXPECT_EQ(b.cell(3, 0).style, role::error.add(Modifier::Underlined));

    b.set_string(0, 1, "xyz", role::title);
    b.clear(Rect{3, 0, 3, 2});  // cuts the wide cluster in half
    EXPECT_EQ(b.lines(), (Lines{"ab    ", "xyz   "}));
    EXPECT_EQ(b.cell(2, 0), Cell{});
    b.clear(Rect{0, 0, 100, 100});
    EXPECT_EQ(b.lines(), (Lines{"      ", "      "}));
}

TEST(Buffer, WritesOutsideTheBufferAreIgnored) {
    Buffer b(Rect{2, 1, 3, 1});
    EXPECT_EQ(b.set_string(0, 0, "abc", Style{}), 0);
    EXPECT_EQ(b.set_string(5, 1, "abc", Style{}), 5);
    EXPECT_EQ(b.set_string(1, 1, "abc", Style{}), 1);
    EXPECT_EQ(b.set_string(3, 1, "abc", Style{}), 5);
    EXPECT_EQ(b.lines(), Lines{" ab"});
    Buffer empty;
    EXPECT_EQ(empty.set_string(0, 0, "abc", Style{}), 0);
    empty.set_style(Rect{0, 0, 5, 5}, role::error);
    empty.clear(Rect{0, 0, 5, 5});
}

}  // namespace
