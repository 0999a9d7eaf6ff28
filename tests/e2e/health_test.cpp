// The health-check tool's tab through the fake tool, and the tool misbehaving:
// hanging past its time-out, printing something that is not its JSON.
#include "e2e/world.h"

#include <gtest/gtest.h>

#include <array>

namespace kvtest::e2e {
namespace {

Options shop_options() {
    Options o = options_with(pg_env());
    o.env.push_back({"SHOP_URL", canary_url()});
    return o;
}

// From Inspect, Right through Queries, Indexes, Tables and Why, each showing its text.
void right_through_views(const Session& s, const std::array<const char*, 4>& shows) {
    const char* const views[] = {"Queries", "Indexes", "Tables", "Why"};
    for (std::size_t i = 0; i < shows.size(); ++i) {
        s.keys({"Right"});
        EXPECT_TRUE(s.wait_for(shows[i])) << views[i] << "\n" << s.screen();
    }
}

TEST(E2eHealthTab, EveryViewThroughTheTool) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, shop_options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"2"});
    ASSERT_TRUE(s.wait_for("Blocked sessions")) << "Inspect\n" << s.screen();
    right_through_views(s, {"select * from orders where id = $1", "orders_note_idx", "stock", "checkout slower"});
    s.keys({"/"});
    s.type("ask why did checkout get slower?");
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("ASK  grounded on ruvok's findings")) << s.screen();
    EXPECT_TRUE(s.wait_for("The slowest query is the checkout lookup.")) << s.screen();
    bool asked = false;
    for (auto& rec : scratch.ruvok_records())
        asked = asked || rec.find("arg=ask\n") != std::string::npos;
    EXPECT_TRUE(asked);
}

// Tools that repeat the connection string they were given in every text of
// every document: no screen and no byte written shows its password (each
// look at the screen checks, and so does the exit).
TEST(E2eHealthTab, ToolsEchoingTheConnectionStringShowNoPassword) {
    std::string branch_url = kvtest::cluster("main").url(canary_user(), "application_name=kv_branch");
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    scratch.ruvok("fixture_suffix=-echo\necho=@URL@\n");
    scratch.skivo("fixture_suffix=-echo\necho=@URL@\necho_value=" + branch_url + "\n");
    Session s(scratch, shop_options());
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    EXPECT_TRUE(s.wait_for("title REDACTED")) << "Overview\n" << s.screen();
    s.keys({"2"});
    ASSERT_TRUE(s.wait_for("evidence REDACTED")) << "Inspect\n" << s.screen();
    EXPECT_TRUE(s.wait_for("remediation REDACTED")) << s.screen();
    right_through_views(s, {"select 'query REDACTED'", "note REDACTED", "REDACTED.table REDACTED", "hop REDACTED"});
    s.keys({"/"});
    // Pasted, as a connection string is: typed keys may arrive in several
    // reads, and a URL cut before its '@' has no password to know yet.
    s.type("ask is ");
    s.paste(branch_url);
    s.type(" slow?");
    ASSERT_TRUE(s.wait_for(":REDACTED@")) << s.screen();
    s.keys({"Enter"});
    EXPECT_TRUE(s.wait_for("The answer: REDACTED")) << "Ask\n" << s.screen();

    s.keys({"5"});  // opening the tab asks skivo for the list
    ASSERT_TRUE(s.wait_for("name REDACTED")) << "Branches\n" << s.screen();
    auto row = s.find("feature-x");
    ASSERT_TRUE(row);
    s.click(row->first, row->second);
    ASSERT_TRUE(s.wait_for("▸ shop/feature-x")) << s.screen();
    // The opened branch is checked with its own connection string, which the
    // health tool then echoes.
    s.keys({"2"});
    EXPECT_TRUE(s.wait_for("evidence REDACTED")) << "the branch's Inspect\n" << s.screen();
    bool branch_checked = false;
    for (auto& rec : scratch.ruvok_records()) branch_checked |= rec.find("kv_branch") != std::string::npos;
    EXPECT_TRUE(branch_checked);
    s.quit_with({"q"});
}

// Tools that print the bare password of the connection string they were
// given (a branch's, its own), as written and percent-decoded, alone, after
// "password", in JSON and as user:password@host: none of it shows.
TEST(E2eHealthTab, ToolsEchoingThePasswordShowNone) {
    const auto& pg = kvtest::cluster("main");
    // A '+' is written "%2B" in a URL: the two forms differ.
    auto url = [&](std::string_view tag) {
        static int n = 0;
        auto user = pg.create_user(kvtest::Auth::Scram, "e2e",
                                   std::string(kCanary) + "+" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        return pg.url(user, "application_name=" + std::string(tag));
    };
    const std::string forms = "echo=@URL@\necho_password=@PW@\necho_password_decoded=@PWD@\nfixture_suffix=-pw\n";
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    scratch.ruvok(forms);
    scratch.skivo(forms + "echo_value=" + url("kv_branch") + "\n");
    Options options = options_with(pg_env());
    options.env.push_back({"SHOP_URL", url("kv_e2e")});
    Session s(scratch, options);
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    EXPECT_TRUE(s.wait_for("title REDACTED")) << "Overview\n" << s.screen();
    s.keys({"2"});
    ASSERT_TRUE(s.wait_for("password: REDACTED")) << "Inspect\n" << s.screen();
    for (const char* shown : {"app:REDACTED@db.example", "{\"password\": \"REDACTED\"}", "decoded REDACTED",
                              "remediation REDACTED"})
        EXPECT_TRUE(s.wait_for(shown)) << s.screen();
    s.keys({"5"});
    ASSERT_TRUE(s.wait_for("feature-x")) << "Branches\n" << s.screen();
    for (const char* shown : {"{\"password\": \"REDACTED\"}", "u:REDACTED@h", "password: REDACTED"})
        EXPECT_TRUE(s.wait_for(shown)) << s.screen();
    s.quit_with({"q"});
}

// A finding that quotes a branch's password before the session knows the
// branch: once the branch list has brought the branch's connection string, the
// finding already held shows it hidden, with no new run of the health tool.
TEST(E2eHealthTab, AFindingHidesAPasswordLearnedAfterItArrived) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "skivo_project = \"shop\"\n")));
    scratch.ruvok(R"(stdout={"server": {"version_num": 160002}, "findings": [{"id": "blocking_chains", )"
                  R"("severity": "warn", "title": "Locks pile up on branch login Late9pw-zz", "detail": "d"}]})");
    scratch.skivo(R"(stdout={"branches": [{"id": "br-nightly", "name": "nightly", "status": "ready", )"
                  R"("connection_url": "postgres://login:Late9pw-zz@branch.example/app"}]})");
    Session s(scratch, shop_options());
    // The status check's report is held before the tab opens, so opening it
    // runs nothing more.
    ASSERT_TRUE(s.wait_for("Locks pile up on branch login Late9pw-zz")) << "Overview\n" << s.screen();
    s.keys({"2"});
    ASSERT_TRUE(s.wait_for("INSPECT  1 findings")) << "Inspect\n" << s.screen();
    ASSERT_TRUE(s.wait_for("Locks pile up on branch login Late9pw-zz")) << "Inspect\n" << s.screen();
    const std::size_t runs = scratch.ruvok_records().size();

    s.keys({"5"});  // opening the tab asks skivo for the list
    ASSERT_TRUE(s.wait_for("nightly")) << "Branches\n" << s.screen();
    s.keys({"2"});
    EXPECT_TRUE(s.wait_for("Locks pile up on branch login REDACTED")) << "Inspect\n" << s.screen();
    EXPECT_EQ(s.screen().find("Late9pw"), std::string::npos) << s.screen();
    EXPECT_EQ(scratch.ruvok_records().size(), runs) << "the health tool ran again";
    s.quit_with({"q"});
}

TEST(E2eHealthTab, MalformedOutputIsAnErrorNotACrash) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    scratch.ruvok("stdout={\"server\": [1, 2\n");
    Session s(scratch, shop_options());
    ASSERT_TRUE(s.wait_for("Unavailable · unexpected ruvok output: inspect context: ")) << s.screen();
    EXPECT_TRUE(s.wait_for("○ shop")) << s.screen();
    s.keys({"2"});
    EXPECT_TRUE(s.wait_for(" Inspect ")) << s.screen();
    // The tool ran and the server may well be fine: no word of connecting.
    EXPECT_TRUE(s.wait_for("The health check failed.")) << s.screen();
    EXPECT_FALSE(s.find("Could not connect")) << s.screen();
    EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace kvtest::e2e
