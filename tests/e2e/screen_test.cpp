// The main screen: three databases and their glyphs, notices and bell, sizes,
// clicks, and quitting with the terminal left as it was.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

// shop is healthy, billing critical (the fake's default report), archive cannot
// be reached.
struct E2eThreeDatabases : ::testing::Test {
    Scratch scratch;
    void SetUp() override {
        scratch.config(config_with(database("shop", "SHOP_URL") + database("billing", "BILLING_URL") +
                                       database("archive", "ARCHIVE_URL"),
                                   "bell = true\n"));
        scratch.ruvok("route.kv_healthy=healthy\nroute.kv_gone=gone\n");
        scratch.ruvok_file("healthy", "stdout_fixture=ruvok-inspect-healthy.json\n");
        scratch.ruvok_file("gone", "stdout=\nstderr=could not connect to server\nsleep=1\nexit=3\n");
    }
    Options options(int cols = 120, int rows = 40) {
        Options o = options_with(pg_env(), cols, rows);
        o.env.push_back({"SHOP_URL", canary_url("kv_healthy")});
        o.env.push_back({"BILLING_URL", canary_url("kv_critical")});
        o.env.push_back({"ARCHIVE_URL", canary_url("kv_gone")});
        return o;
    }
};

TEST_F(E2eThreeDatabases, GlyphsNoticeAndBell) {
    // A later notice replaces the one shown, so archive's check fails only once
    // billing's notice has been seen: on a loaded machine a head start of a
    // second was not enough to keep them in that order.
    scratch.ruvok_file("gone", "stdout=\nstderr=could not connect to server\nwait_for=archive-go\nexit=3\n");
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("billing is critical · [ to open")) << s.screen();
    scratch.ruvok_file("archive-go", "");
    EXPECT_TRUE(s.wait_output("\a")) << "no bell for the critical database";
    ASSERT_TRUE(s.wait_for("archive is unavailable · [ to open")) << s.screen();
    ASSERT_TRUE(s.wait_for("● shop")) << s.screen();
    std::string screen = s.screen();
    EXPECT_NE(screen.find("! billing"), std::string::npos) << screen;
    EXPECT_NE(screen.find("○ archive"), std::string::npos) << screen;
    EXPECT_NE(screen.find("could not connect"), std::string::npos) << "archive's detail line\n" << screen;
    std::string styled = s.screen(true);
    EXPECT_NE(styled.find("\x1b[31m!"), std::string::npos) << "billing's glyph is not red\n" << styled;
    EXPECT_NE(styled.find("\x1b[32m●"), std::string::npos) << "shop's glyph is not green\n" << styled;
    // The open database posts no notice of its own.
    EXPECT_EQ(s.output().find("shop is"), std::string::npos);
}

TEST_F(E2eThreeDatabases, TooSmallAndBack) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for(" DATABASES")) << s.screen();
    s.resize(79, 30);
    ASSERT_TRUE(s.wait_for("Terminal too small.")) << s.screen();
    EXPECT_TRUE(s.wait_for("80 × 24")) << s.screen();
    s.resize(99, 30);  // wide enough, but the sidebar gives way to the one-row strip
    ASSERT_TRUE(s.wait_for("+ Add DB")) << s.screen();
    EXPECT_EQ(s.screen().find("Terminal too small."), std::string::npos);
    s.resize(120, 40);
    ASSERT_TRUE(s.wait_for(" DATABASES")) << s.screen();
}

TEST_F(E2eThreeDatabases, QuitWithQ) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for(" DATABASES")) << s.screen();
    s.quit_with({"q"});
}

TEST_F(E2eThreeDatabases, QuitWithControlCWhileTyping) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for(" DATABASES")) << s.screen();
    s.keys({"3"});
    ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
    s.type("select q");  // q types in the editor rather than quitting
    ASSERT_TRUE(s.wait_for("select q")) << s.screen();
    EXPECT_TRUE(s.running());
    s.quit_with({"C-c"});
}

TEST_F(E2eThreeDatabases, ClickASidebarRowAndATab) {
    Session s(scratch, options());
    ASSERT_TRUE(s.wait_for("▸ shop")) << s.screen();
    auto row = s.find("archive");
    ASSERT_TRUE(row) << s.screen();
    s.click(row->first, row->second);
    ASSERT_TRUE(s.wait_for("▸ archive")) << s.screen();
    auto tab = s.find("3 SQL");
    ASSERT_TRUE(tab) << s.screen();
    s.click(tab->first, tab->second);
    EXPECT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
}

TEST_F(E2eThreeDatabases, NarrowTerminalShowsTheStrip) {
    Session s(scratch, options(80, 24));
    ASSERT_TRUE(s.wait_for("+ Add DB")) << s.screen();
    auto entry = s.find(" billing ");
    ASSERT_TRUE(entry) << s.screen();
    s.click(entry->first + 1, entry->second);
    EXPECT_TRUE(s.wait_for("▸ billing")) << s.screen();
}

// Zero-width spaces in a name and in a server's value each show as one
// U+FFFD, so neither hides in what it shows: the stage badges stay in line,
// and so do the grid's columns after the value.
TEST(E2eScreen, InvisibleCharactersShowAndKeepColumnsInLine) {
    const std::string zwsp = "\xE2\x80\x8B", fffd = "\xEF\xBF\xBD", gap = "\xE2\x94\x82";
    const std::string prod = "stage = \"prod\"\n";
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", prod) +
                               database("ab" + zwsp + zwsp + zwsp + zwsp + "cd", "ABCD_URL", prod)));
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    o.args = {"--no-monitor"};
    Session s(scratch, o);
    const std::string shown = "ab" + fffd + fffd + fffd + fffd + "cd";
    // Both names fill the 16 columns before the badge.
    ASSERT_TRUE(s.wait_for(shown + "        PROD " + gap)) << s.screen();
    EXPECT_TRUE(s.wait_for("shop            PROD " + gap)) << s.screen();

    s.keys({"3"});
    ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
    s.type("select 'ab' || repeat(chr(8203), 4) || 'cd' as v, 'x' as w");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for(shown + " x")) << s.screen();
    const auto header = s.find(" v        w"), row = s.find(" " + shown + " x");
    ASSERT_TRUE(header && row) << s.screen();
    EXPECT_EQ(row->first, header->first) << s.screen();
}

TEST(E2eStart, NoDatabasesShowsHowToAddOne) {
    Scratch scratch;
    Session s(scratch, {});
    ASSERT_TRUE(s.wait_for("No databases added yet.")) << s.screen();
    EXPECT_TRUE(s.wait_for("kavlin add production --env PROD_DATABASE_URL")) << s.screen();
    s.quit_with({"q"});
}

}  // namespace
}  // namespace kvtest::e2e
