// The overlays: help and the command palette.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

struct E2eOverlays : ::testing::Test {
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

TEST_F(E2eOverlays, HelpOverlayClosesOnAnyKey) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.type("?");
    ASSERT_TRUE(s.wait_for("help — any key closes")) << s.screen();
    std::string screen = s.screen();
    EXPECT_NE(screen.find("Tab / S-Tab        focus sidebar / main pane"), std::string::npos) << screen;
    EXPECT_NE(screen.find("C-k / :            command palette"), std::string::npos) << screen;
    s.keys({"x"});
    EXPECT_TRUE(s.wait_gone("help — any key closes")) << s.screen();
    EXPECT_TRUE(s.running());
}

TEST_F(E2eOverlays, PaletteFiltersAndRunsARow) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("▸ shop")) << s.screen();
    s.keys({"C-k"});
    ASSERT_TRUE(s.wait_for("┌ commands ")) << s.screen();
    EXPECT_TRUE(s.wait_for(" switch to billing")) << s.screen();
    s.type("bill");
    ASSERT_TRUE(s.wait_gone(" quit ")) << "the filter keeps rows that do not match\n" << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_gone("switch to billing")) << s.screen();
    EXPECT_TRUE(s.wait_for("▸ billing")) << s.screen();
}

}  // namespace
}  // namespace kvtest::e2e
