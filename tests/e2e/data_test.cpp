// The data tab from schemas to rows and back, and the branches tab opening a
// branch as a database of its own.
#include "e2e/world.h"

#include "support/file_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace kvtest::e2e {
namespace {

TEST(E2eDataTab, SchemasTablesRowsAndBack) {
    const auto& pg = kvtest::cluster("main");
    auto user = canary_user();
    std::string schema = user.name + "_s";
    pg.sql("create schema " + schema + " authorization " + user.name + "; create table " + schema +
           ".fruit (id int, name text); insert into " + schema +
           ".fruit values (1, 'apple'), (2, 'pear'); alter table " + schema + ".fruit owner to " + user.name);
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", pg.url(user)});
    {
        Session s(scratch, o);
        ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
        s.keys({"4"});
        ASSERT_TRUE(s.wait_for(schema)) << s.screen();
        auto row = s.find(schema);
        s.click(row->first, row->second);  // selects and opens in one press
        ASSERT_TRUE(s.wait_for("schemas › " + schema)) << s.screen();
        ASSERT_TRUE(s.wait_for("fruit")) << s.screen();
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for("schemas › " + schema + " › fruit")) << s.screen();
        ASSERT_TRUE(s.wait_for("2 rows · ")) << s.screen();
        EXPECT_TRUE(s.wait_for(" 2    pear")) << s.screen();
        s.keys({"Escape"});
        ASSERT_TRUE(s.wait_gone(" › fruit")) << s.screen();
        EXPECT_TRUE(s.wait_for("schemas › " + schema)) << s.screen();
        s.keys({"Escape"});
        EXPECT_TRUE(s.wait_gone("schemas › ")) << s.screen();
        EXPECT_TRUE(s.wait_for("SCHEMA")) << s.screen();
    }
    pg.psql("drop schema " + schema + " cascade");
}

TEST(E2eBranchesTab, ListAndOpenABranch) {
    const auto& pg = kvtest::cluster("main");
    auto user = canary_user();
    std::string branch_url = pg.url(user, "application_name=kv_branch");
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    Session s(scratch, o);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"5"});  // opening the tab asks skivo for the list
    ASSERT_TRUE(s.wait_for("feature-x")) << s.screen();
    EXPECT_TRUE(s.wait_for("main (base)")) << s.screen();
    // The list came from the fake's fixture; getting the branch answers with a
    // connection string to the test cluster.
    scratch.skivo("stdout={\"branch\": {\"id\": \"br-main\", \"name\": \"main\", \"status\": \"ready\", "
                  "\"is_base\": true, \"connection_url\": \"" +
                  branch_url + "\"}}\n");
    // The ready one: a branch still being created has no connection yet.
    auto row = s.find("● main (base)");
    ASSERT_TRUE(row);
    s.click(row->first + 3, row->second);
    ASSERT_TRUE(s.wait_for("▸ shop/main")) << s.screen();
    s.keys({"3"});
    ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
    s.type("select current_setting('application_name') as app");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << s.screen();
    EXPECT_TRUE(s.wait_for(" kv_branch")) << s.screen();
}

// Two branches whose texts quote each other's passwords: each is redacted with
// every connection string the list returned, not only its own, and so is a
// later failure of the tool that quotes one.
TEST(E2eBranchesTab, BranchesQuotingEachOthersPasswordsShowNone) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    auto branch = [](std::string_view name, std::string_view parent, std::string_view url) {
        return "{\"id\": \"br-" + std::string(name) + "\", \"name\": \"" + std::string(name) +
               "\", \"status\": \"ready\", \"is_base\": false, \"parent_branch_id\": \"" + std::string(parent) +
               "\", \"postgres_version\": \"16\", \"connection_url\": \"" + std::string(url) + "\"}";
    };
    scratch.skivo("stdout={\"branches\": [" +
                  branch("alpha", "to BrBeta8pw!", "postgres://alpha:BrAlpha7pw@127.0.0.1:1/a") + ", " +
                  branch("beta", "to BrAlpha7pw", "postgres://beta:BrBeta8pw%21@127.0.0.1:1/b") + "]}\n");
    Session s(scratch, o);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"5"});
    ASSERT_TRUE(s.wait_for("beta")) << s.screen();
    ASSERT_TRUE(s.wait_for("to REDACTED")) << s.screen();
    EXPECT_EQ(s.screen().find("BrBeta8pw"), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find("BrAlpha7pw"), std::string::npos) << s.screen();

    // Opening a branch asks the tool again, which now fails quoting a password
    // the session knows from the list.
    scratch.skivo("stderr=skivo: auth to branch failed with BrAlpha7pw\nexit=1\n");
    auto row = s.find("beta");
    ASSERT_TRUE(row);
    s.click(row->first, row->second);
    ASSERT_TRUE(s.wait_for("failed with REDACTED")) << s.screen();
    EXPECT_EQ(s.screen().find("BrAlpha7pw"), std::string::npos) << s.screen();
}

// A long branch list still being parsed and redacted when the user quits:
// the program ends at once, the terminal restored, and does not wait for
// that work to finish.
TEST(E2eBranchesTab, QuitWhileALongListIsReadEndsAtOnce) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    // Every branch has a password of its own, each of which every branch's
    // texts are redacted with: far more work than a quit may wait for.
    const auto list = scratch.dir / "branches.json";
    {
        std::ofstream out(list, std::ios::binary);
        out << "{\"branches\": [";
        for (int i = 0; i < 20000; ++i) {
            const std::string n = std::to_string(i);
            out << (i ? ", " : "") << "{\"id\": \"br-" << n << "\", \"name\": \"b" << n
                << "\", \"status\": \"ready\", \"is_base\": false, \"parent_branch_id\": \"br-main\", "
                   "\"postgres_version\": \"16\", \"connection_url\": \"postgres://u:Pw"
                << n << "x@127.0.0.1:1/b" << n << "\"}";
        }
        out << "]}\n";
    }
    scratch.skivo("stdout_file=" + list.string() + "\n");
    Session s(scratch, o);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"5"});
    // The tool has written the whole list and the program has reaped it:
    // what is left is the program's own work on the list, which goes on
    // without a pause from there.
    auto tool_reaped = [&] {
        for (auto& e : fs::directory_iterator(scratch.skivo_dir)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with("record-")) continue;
            const pid_t pid = std::atoi(name.c_str() + 7);
            return kvtest::read_file(e.path()).find("end_ns=") != std::string::npos && ::kill(pid, 0) != 0 &&
                   errno == ESRCH;
        }
        return false;
    };
    ASSERT_TRUE(kvtest::eventually(tool_reaped));
    s.quit_with({"q"});
}

}  // namespace
}  // namespace kvtest::e2e
