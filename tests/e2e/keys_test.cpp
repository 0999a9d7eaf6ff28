// One sitting at the keyboard: tabs, the SQL editor and its run key, the
// palette, the command bar and the Add Database dialog, each opened and closed.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

TEST(E2eKeyboard, TabsEditorPaletteCommandBarAndDialog) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Options options = options_with(pg_env());
    options.env.push_back({"SHOP_URL", canary_url()});
    Session s(scratch, options);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();

    // The SQL tab: typed text goes to the editor ("q" included), F5 runs it.
    s.keys({"3"});
    ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
    s.type("select 40 + 2 as answer -- q");
    ASSERT_TRUE(s.wait_for("select 40 + 2 as answer -- q")) << s.screen();
    s.keys({"F5"});
    // The grid under the editor: the column's name, its type, the one value
    // (the editor's text holds "answer" too, and the header's age may hold "42").
    ASSERT_TRUE(s.wait_for("1 row · ")) << s.screen();
    EXPECT_TRUE(grid_shows(s, "answer", "int4", "42")) << s.screen();
    EXPECT_TRUE(s.running());

    // Control+K reaches the palette from inside the editor; Esc closes it.
    s.keys({"C-k"});
    ASSERT_TRUE(s.wait_for(" switch to shop ")) << s.screen();
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone(" switch to shop ")) << s.screen();

    // Esc leaves the editor (the sidebar marks the open database); then "/"
    // is the command bar, not a typed slash. A key right behind Esc would read
    // as Alt with that key, so the marker is awaited first.
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_for("\xE2\x96\xB8! shop")) << s.screen();
    s.keys({"/"});
    s.type("overview");
    ASSERT_TRUE(s.wait_for("shop > overview")) << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("cache hit")) << s.screen();

    // The Add Database dialog opens on "a" and closes on Esc.
    s.keys({"a"});
    ASSERT_TRUE(s.wait_for(" Add Database ")) << s.screen();
    s.type("x");
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone(" Add Database ")) << s.screen();

    s.keys({"2"});
    ASSERT_TRUE(s.wait_for(" Inspect ")) << s.screen();
    s.quit_with({"q"});
}

}  // namespace
}  // namespace kvtest::e2e
