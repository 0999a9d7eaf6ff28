// Getting around: the five tabs by their keys and the command bar.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

struct E2eNavigation : TwoDatabases {};

TEST_F(E2eNavigation, EveryTabByItsKey) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    struct Case {
        const char* key;
        const char* shows;
    };
    // The SQL tab last: its editor takes the digit keys until Esc hands the keys back.
    for (auto c : {Case{"2", " Inspect "}, Case{"4", "SCHEMA"}, Case{"5", "No skivo project set for shop."},
                   Case{"3", "F5 or Ctrl-Enter runs"}}) {
        s.keys({c.key});
        EXPECT_TRUE(s.wait_for(c.shows)) << "key " << c.key << "\n" << s.screen();
    }
    s.leave_editor();
    s.keys({"1"});
    EXPECT_TRUE(s.wait_for("r refresh   2 ruvok")) << s.screen();
}

TEST_F(E2eNavigation, CommandBarRunsAVerbAndShowsAnError) {
    // Wide enough for the whole error beside the first check's notice, which
    // would otherwise cut it short for the notice's five seconds.
    Options wide = options();
    wide.cols = 160;
    Session s(scratch, wide);
    ASSERT_TRUE(s.wait_for("shop > ")) << s.screen();
    s.keys({"/"});
    s.type("tables");
    ASSERT_TRUE(s.wait_for("shop > tables█")) << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for(" Tables ")) << "the ruvok tab's Tables view\n" << s.screen();
    EXPECT_TRUE(s.wait_for("TABLES")) << s.screen();

    s.keys({"/"});
    s.type("vacuum now");
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("unknown command `vacuum` — try: overview, ruvok, inspect, queries, indexes, tables, why"))
        << s.screen();
    // The bar stays open with its text; Esc closes it and clears the error.
    s.keys({"Escape"});
    EXPECT_TRUE(s.wait_gone("unknown command")) << s.screen();
    EXPECT_TRUE(s.running());
}

// A line wider than the screen shows its end, where the cursor is, and what
// the line does not take is said beside it: a typed key past the cap, and a
// paste longer than any input takes.
TEST_F(E2eNavigation, ALongCommandLineShowsItsEndAndWhatItRefuses) {
    constexpr std::size_t cap = 64 << 10;  // what the command line holds
    const std::string refused = "not taken: the command line would hold more than 64 KiB";
    Options quiet = options();
    quiet.args = {"--no-monitor"};  // no notice over the status line's end
    Session s(scratch, quiet);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"/"});
    s.paste(std::string(cap - 6, 'a') + "bcdef");
    ASSERT_TRUE(s.wait_for("shop > …aaaa")) << s.screen();
    ASSERT_TRUE(s.wait_for("abcdef█")) << s.screen();
    s.type("g");  // at the cap: taken
    ASSERT_TRUE(s.wait_for("bcdefg█")) << s.screen();
    s.type("h");  // past it
    ASSERT_TRUE(s.wait_for("bcdefg█   " + refused)) << s.screen();

    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone(refused)) << s.screen();
    s.keys({"/"});
    s.paste(std::string(cap + 1, 'z'));
    ASSERT_TRUE(s.wait_for("bcdefg█   " + refused)) << s.screen();
    EXPECT_EQ(s.screen().find("zz"), std::string::npos) << s.screen();
    EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace kvtest::e2e
