// The SQL tab against the real server: a result grid, the read-only boundary,
// refusals before the statement, the type-the-name confirmation, a huge result
// and a huge paste.
#include "e2e/world.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

// A role of its own with a schema it owns, so a permitted write has somewhere to go.
struct E2eSqlTab : ::testing::Test {
    Scratch scratch;
    kvtest::PgUser user = canary_user();
    std::string schema = user.name + "_s";
    const kvtest::PgCluster& pg = kvtest::cluster("main");

    void SetUp() override { pg.sql("create schema " + schema + " authorization " + user.name); }
    void TearDown() override { pg.psql("drop schema " + schema + " cascade"); }

    Options options(std::string_view extra = "", int cols = 120, int rows = 40) {
        scratch.config(config_with(database("shop", "SHOP_URL", extra)));
        Options o = options_with(pg_env(), cols, rows);
        o.env.push_back({"SHOP_URL", pg.url(user)});
        return o;
    }
    // Opens the SQL tab and types a statement.
    static void enter(const Session& s, std::string_view sql) {
        ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
        s.keys({"3"});
        ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
        s.type(sql);
    }
    bool table_exists(std::string_view name) const {
        return pg.sql("select count(*) from pg_tables where schemaname = '" + schema + "' and tablename = '" +
                      std::string(name) + "'") == "1";
    }
};

TEST_F(E2eSqlTab, F5ShowsTheGrid) {
    Session s(scratch, options());
    enter(s, "select g as n, 'row ' || g as label from generate_series(1, 3) g");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("3 rows · ")) << s.screen();
    std::string screen = s.screen();
    EXPECT_NE(screen.find(" n    label"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" int4 text"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" 2    row 2"), std::string::npos) << screen;
}

TEST_F(E2eSqlTab, ReadOnlyDatabaseRefusesAWriteWithTheServersError) {
    Session s(scratch, options());
    enter(s, "create table " + schema + ".t (x int)");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("postgres: cannot execute CREATE TABLE in a read-only transaction")) << s.screen();
    EXPECT_TRUE(s.wait_for("Fix the query and run it again.")) << s.screen();
    EXPECT_FALSE(table_exists("t"));
}

// Requests that fail before the statement runs name what refused them: the
// server in its own words, the connection string, the jump-host entry.
TEST(E2eSqlErrors, EachNamesWhatRefused) {
    const auto& main = kvtest::cluster("main");
    struct Case {
        std::string url, extra, error, guidance;
    };
    const Case cases[] = {
        {kvtest::cluster("standby").url(kvtest::fixture().scram), "writes = true\n",
         "postgres: cannot set transaction read-write mode during recovery", "Fix the query and run it again."},
        {main.url(canary_user(), "sslmode=verify-full"), "",
         "connection failed: invalid connection string: invalid sslmode", "kavlin could not reach this database."},
        {canary_url(), "ssh = \"-oProxyCommand=x\"\n",
         "connection failed: jump host: ssh host may not start with '-'", "kavlin could not reach this database."},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.config(config_with(database("shop", "SHOP_URL", c.extra)));
        Options o = options_with(pg_env());
        o.env.push_back({"SHOP_URL", c.url});
        Session s(scratch, o);
        ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
        s.keys({"3"});
        ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
        s.type("select 1");
        s.keys({"F5"});
        if (!s.wait_for(c.error)) {
            ADD_FAILURE() << c.error << "\n" << s.screen();
            continue;
        }
        EXPECT_TRUE(s.wait_for(c.guidance)) << s.screen();
        EXPECT_FALSE(s.find("ruvok output")) << s.screen();
        EXPECT_FALSE(s.find("ruvok invocation")) << s.screen();
    }
}

TEST_F(E2eSqlTab, ProdAsksForTheNameFirst) {
    Session s(scratch, options("stage = \"prod\"\nwrites = true\n"));
    enter(s, "create table " + schema + ".t (x int)");
    ASSERT_TRUE(s.wait_for("writes on · PROD asks first")) << s.screen();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("This writes to shop, a PROD database.")) << s.screen();
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_gone("This writes to shop")) << s.screen();
    EXPECT_FALSE(table_exists("t"));

    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Type its name to run it, or Esc to go back: shop")) << s.screen();
    s.type("Shop");  // the name is compared exactly
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for(" > Shop█")) << s.screen();
    EXPECT_FALSE(table_exists("t"));
    s.keys({"BSpace", "BSpace", "BSpace", "BSpace"});
    s.type("shop");
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_gone("This writes to shop")) << s.screen();
    ASSERT_TRUE(s.wait_gone("Running…")) << s.screen();
    EXPECT_TRUE(table_exists("t")) << s.screen();
}

TEST_F(E2eSqlTab, AMillionRowsKeepAThousand) {
    // Tall enough for the whole grid and the status line under it.
    Session s(scratch, options("", 100, 1040));
    enter(s, "select g from generate_series(1, 1000000) g");
    long before = rss_kib(s.pid());
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1000 rows · ", 2 * kvtest::kHangBound)) << s.screen();
    // A million rows kept as text would take hundreds of megabytes; the rows
    // past the first thousand must be dropped as they arrive.
    EXPECT_LT(rss_kib(s.pid()) - before, 64 * 1024) << "resident memory grew with the result";
    EXPECT_TRUE(s.wait_for("truncated — add a LIMIT to see the rest")) << s.screen();
    // The program still answers.
    s.leave_editor();
    s.keys({"1"});
    EXPECT_TRUE(s.wait_for("r refresh   2 ruvok")) << s.screen();
}

// The editor takes typed keys only: a pasted text is dropped there whole, and a
// megabyte of it neither stalls the program nor reaches the statement.
TEST_F(E2eSqlTab, AMegabytePasteIsDroppedByTheEditor) {
    Session s(scratch, options());
    enter(s, "select 1 as one");
    s.paste("'; drop table x; " + std::string(1 << 20, 'x'));
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << s.screen();
    EXPECT_NE(s.screen().find("│ select 1 as one "), std::string::npos) << s.screen();
    // The command bar takes a paste as typed text, up to what one line holds:
    // a megabyte is not taken at all, and says so.
    s.leave_editor();
    s.keys({"/"});
    s.paste(std::string(1 << 20, 'y'));
    EXPECT_TRUE(s.wait_for("not taken: the command line would hold more than 64 KiB")) << s.screen();
    s.paste(std::string(1 << 10, 'y'));
    EXPECT_TRUE(s.wait_for("shop > …yyyyyyyyyy")) << s.screen();  // wider than the screen: its end
    s.keys({"Escape"});
    EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace kvtest::e2e
