// Layout: bands filled with a, b, c... and compared as one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/layout.h"

using namespace kv::tui;

namespace {

using C = Constraint;

// Each band filled with its letter; cells no band covers stay ".".
std::string fill(std::uint16_t width, std::vector<Constraint> cs, std::uint16_t spacing = 0) {
    // Every cell starts as '.', so spacing gaps and cells lost to a shortfall show in the expected
    // strings; width 0 gives "".
    std::string line(width, '.');
    // A one-row area at the origin makes each band's x a direct index into line.
    auto bands = split(Rect{0, 0, width, 1}, Direction::Horizontal, cs, spacing);
    // One band per constraint is expected even when bands end up zero wide, as in the case where
    // spacing is wider than the area.
    EXPECT_EQ(bands.size(), cs.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_LE(bands[i].right(), width);
        // Band i paints 'a' + i, so a zero-wide band paints nothing and its letter is simply
        // absent from the result.
        for (std::uint16_t x = bands[i].x; x < bands[i].right(); ++x) line[x] = char('a' + i);
    }
    return line;
}

TEST(Layout, SplitsOverATableOfWidths) {
    struct Case {
        const char* name;
        std::uint16_t width;
        std::vector<Constraint> cs;
        std::uint16_t spacing;
        std::string want;
    };
    // Traced cases. In "min takes the rest", lengths 3 and 1 use 4 of 10 columns and the Min(2)
    // band gets the other 6. In "odd rest", 11 minus 2 leaves 9 for the two Min bands, split 5 and
    // 4. In "shortfall spares an earlier min", the single column goes to the Length(3) band and
    // the Min(0) band before it stays at zero.
    const std::vector<Case> cases = {
        {"lengths fit", 10, {C::length(3), C::length(4)}, 0, "aaabbbb..."},
        {"min takes the rest", 10, {C::length(3), C::min(2), C::length(1)}, 0, "aaabbbbbbc"},
        {"min at its minimum", 6, {C::length(3), C::min(2), C::length(1)}, 0, "aaabbc"},
        {"rest shared by two mins", 10, {C::min(1), C::length(2), C::min(1)}, 0, "aaaabbcccc"},
        {"odd rest to the first min", 11, {C::min(1), C::length(2), C::min(1)}, 0, "aaaaabbcccc"},
        {"shortfall from the last", 8, {C::length(3), C::length(3), C::length(3)}, 0, "aaabbbcc"},
        {"shortfall empties the last", 5, {C::length(3), C::length(3), C::length(3)}, 0, "aaabb"},
        {"shortfall reaches a min", 4, {C::length(3), C::min(2), C::length(1)}, 0, "aaab"},
        {"nothing at all", 0, {C::length(3), C::min(2)}, 0, ""},
        {"shortfall spares an earlier min", 1, {C::min(0), C::length(3)}, 0, "b"},
        {"spacing between", 12, {C::length(3), C::length(3), C::min(2)}, 1, "aaa.bbb.cccc"},
        {"spacing with shortfall", 8, {C::length(4), C::length(4)}, 1, "aaaa.bbb"},
        {"spacing wider than the area", 2, {C::length(1), C::length(1), C::length(1)}, 2, ".."},
        {"sidebar frame", 100, {C::length(25), C::length(1), C::min(0)}, 0,
         std::string(25, 'a') + "b" + std::string(74, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fill(c.width, c.cs, c.spacing), c.want);
    }
}

TEST(Layout, VerticalSplitAndOffsetArea) {
    // Min(0) takes the 8 rows left of 10 after the two one-row bands, and every band keeps the
    // area's x of 5 and its y offset of 3.
    auto rows = vertical(Rect{5, 3, 20, 10}, {C::length(1), C::min(0), C::length(1)});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Rect{5, 3, 20, 1}));
    EXPECT_EQ(rows[1], (Rect{5, 4, 20, 8}));
    EXPECT_EQ(rows[2], (Rect{5, 12, 20, 1}));
}

TEST(Layout, ArithmeticSaturatesNearTheEdge) {
    // The area reaches past 65535: only 5 columns exist, 2 go to spacing and
    // the last bands give up the shortfall.
    Rect area{65530, 0, 100, 1};
    auto cols = horizontal(area, {C::length(3), C::length(3), C::min(0)}, 1);
    ASSERT_EQ(cols.size(), 3u);
    // The first band gets its 3 columns at 65530. One spacing cell puts the second band at 65534,
    // and the last column goes to spacing, so the second and third bands are zero wide and the
    // third sits at 65535.
    EXPECT_EQ(cols[0], (Rect{65530, 0, 3, 1}));
    EXPECT_EQ(cols[1], (Rect{65534, 0, 0, 1}));
    EXPECT_EQ(cols[2], (Rect{65535, 0, 0, 1}));
    // An empty constraint list yields no bands.
    EXPECT_TRUE(split(area, Direction::Horizontal, {}, 0).empty());
}

TEST(Layout, CentringABand) {
    struct Case {
        std::uint16_t have, want_len;
        std::uint16_t start, len;
    };
    // Odd spare space puts the extra cell after the band.
    const Case cases[] = {{10, 4, 3, 4}, {11, 4, 3, 4}, {4, 4, 0, 4}, {3, 4, 0, 3}, {10, 0, 5, 0}};
    // Example: have 11 and want 4 leaves 7 spare, 3 before and 4 after. A want above have (4 in 3)
    // is clamped to the whole extent from 0. Want 0 sits at 5 with no length.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.have << "/" << c.want_len);
        // The same table is checked in both directions, from offset origins, so the start must be
        // added to the area's y or x.
        Rect v = center_vertically(Rect{0, 2, 7, c.have}, c.want_len);
        EXPECT_EQ(v, (Rect{0, std::uint16_t(2 + c.start), 7, c.len}));
        Rect h = center_horizontally(Rect{1, 0, c.have, 7}, c.want_len);
        EXPECT_EQ(h, (Rect{std::uint16_t(1 + c.start), 0, c.len, 7}));
    }
    // A height larger than the area (43 in 24) is clamped to the full height at y 0, while 50 of
    // 80 columns starts at 15.
    EXPECT_EQ(centered(Rect{0, 0, 80, 24}, 50, 43), (Rect{15, 0, 50, 24}));
    EXPECT_EQ(centered(Rect{0, 0, 80, 24}, 56, 17), (Rect{12, 3, 56, 17}));
}

}  // namespace
