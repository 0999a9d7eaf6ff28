// The overlays: help, the command palette and the Add Database dialog,
// opened by key and by click, and closed again.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

struct E2eOverlays : TwoDatabases {};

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

TEST_F(E2eOverlays, PaletteByClickAndTheAddDialog) {
    Session s(scratch, options());
    // The sidebar's glyph changes once the first check is back (the fake tool's
    // report has a critical finding).
    ASSERT_TRUE(s.wait_for("! shop")) << s.screen();

    s.type(":");
    ASSERT_TRUE(s.wait_for("┌ commands ")) << s.screen();
    EXPECT_TRUE(s.wait_for(" switch to shop ")) << s.screen();
    s.type("zzz");
    ASSERT_TRUE(s.wait_for("> zzz█")) << s.screen();
    EXPECT_TRUE(s.wait_gone(" switch to shop ")) << s.screen();
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone("┌ commands ")) << s.screen();

    // A click on the header's hint opens the palette as well.
    auto hint = s.find("^K commands");
    ASSERT_TRUE(hint) << s.screen();
    s.click(hint->first + 3, hint->second);
    ASSERT_TRUE(s.wait_for("┌ commands ")) << s.screen();
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone("┌ commands ")) << s.screen();

    s.type("a");
    ASSERT_TRUE(s.wait_for("┌ Add Database ")) << s.screen();
    EXPECT_TRUE(s.wait_for("█production")) << s.screen();
    s.type("orders");
    ASSERT_TRUE(s.wait_for("orders█")) << s.screen();
    auto cancel = s.find("[ Cancel ]");
    ASSERT_TRUE(cancel) << s.screen();
    s.click(cancel->first + 2, cancel->second);
    ASSERT_TRUE(s.wait_gone("┌ Add Database ")) << s.screen();
    s.quit_with({"q"});
}

TEST(Start, HelpWithoutDatabases) {
    Scratch scratch;
    Session s(scratch, {});
    ASSERT_TRUE(s.wait_for("No databases added yet.")) << s.screen();
    s.keys({"?"});
    // The frame comes back behind the overlay, so the key that closes it has somewhere to go.
    ASSERT_TRUE(s.wait_for("help — any key closes")) << s.screen();
    EXPECT_TRUE(s.wait_for("kavlin >")) << s.screen();
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_for("No databases added yet.")) << s.screen();
    s.quit_with({"q"});
}

}  // namespace
}  // namespace kvtest::e2e
