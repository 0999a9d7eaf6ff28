// Getting around: the five tabs by their keys, the help overlay, the palette and
// the command bar.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

struct Navigation : ::testing::Test {
    Scratch scratch;
    void SetUp() override {
        scratch.config(config_with(database("shop", "SHOP_URL") + database("billing", "BILLING_URL")));
    }
    Options options() {
        Options o = options_with(pg_env());
        o.env.push_back({"SHOP_URL", canary_url()});
        o.env.push_back({"BILLING_URL", canary_url()});
        return o;
    }
};

TEST_F(Navigation, EveryTabByItsKey) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    struct Case {
        const char* key;
        const char* shows;
    };
    for (auto c : {Case{"2", " Inspect "}, Case{"3", "F5 or Ctrl-Enter runs"}, Case{"4", "schemas"},
                   Case{"5", "No skivo project set for shop."}, Case{"1", "DATABASE HEALTH"}}) {
        s.keys({c.key});
        EXPECT_TRUE(s.wait_for(c.shows)) << "tab " << c.key << "\n" << s.screen();
    }
}

TEST_F(Navigation, HelpOverlayClosesOnAnyKey) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"?"});
    ASSERT_TRUE(s.wait_for("help — any key closes")) << s.screen();
    std::string screen = s.screen();
    EXPECT_NE(screen.find("Tab / S-Tab        focus sidebar / main pane"), std::string::npos) << screen;
    EXPECT_NE(screen.find("C-k / :            command palette"), std::string::npos) << screen;
    s.keys({"x"});
    EXPECT_TRUE(s.wait_gone("help — any key closes")) << s.screen();
    EXPECT_TRUE(s.running());
}

TEST_F(Navigation, PaletteFiltersAndRunsARow) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("▸ shop")) << s.screen();
    s.keys({"C-k"});
    ASSERT_TRUE(s.wait_for(" commands ")) << s.screen();
    EXPECT_TRUE(s.wait_for(" switch to billing ")) << s.screen();
    s.type("bill");
    ASSERT_TRUE(s.wait_gone(" quit ")) << "the filter keeps rows that do not match\n" << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_gone(" commands ")) << s.screen();
    EXPECT_TRUE(s.wait_for("▸ billing")) << s.screen();
}

TEST_F(Navigation, CommandBarRunsAVerbAndShowsAnError) {
    Session s(scratch, options());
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

}  // namespace
}  // namespace kvtest::e2e
