// The Add Database dialog: Test, then Add saving the file; a pasted URL that is
// used for this run only.
#include "e2e/world.h"

#include "support/file_util.h"

#include <gtest/gtest.h>

namespace kvtest::e2e {
namespace {

struct E2eAddDialog : ::testing::Test {
    Scratch scratch;
    void SetUp() override { scratch.config(config_with(database("shop", "SHOP_URL"))); }
    Options options() {
        Options o = options_with(pg_env());
        o.env.push_back({"SHOP_URL", canary_url()});
        o.env.push_back({"EXTRA_URL", canary_url("kv_extra")});
        return o;
    }
    static void open(const Session& s) {
        ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
        s.keys({"a"});
        ASSERT_TRUE(s.wait_for(" Add Database ")) << s.screen();
    }
};

TEST_F(E2eAddDialog, TestThenAddSavesTheVariableName) {
    Session s(scratch, options());
    open(s);
    s.type("extra");
    s.keys({"Tab", "Right", "Right", "Right", "Tab"});  // stage: dev
    s.type("EXTRA_URL");
    ASSERT_TRUE(s.wait_for("EXTRA_URL█")) << s.screen();
    s.keys({"C-t"});
    ASSERT_TRUE(s.wait_for("✓ PostgreSQL 16 — connection successful")) << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_gone(" Add Database ")) << s.screen();
    EXPECT_TRUE(s.wait_for("▸ extra")) << s.screen();
    std::string saved = kvtest::read_file(scratch.config_path);
    EXPECT_NE(saved.find("name = \"extra\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("env = \"EXTRA_URL\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("stage = \"dev\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("postgres://"), std::string::npos) << saved;
}

TEST_F(E2eAddDialog, APastedUrlIsNotSaved) {
    std::string before = (config_with(database("shop", "SHOP_URL")));
    Session s(scratch, options());
    open(s);
    s.type("adhoc");
    s.keys({"Tab", "Tab"});
    s.paste(canary_url("kv_adhoc"));
    // Wider than the field: its end shows, where the cursor is.
    ASSERT_TRUE(s.wait_for("kv_adhoc█")) << s.screen();
    EXPECT_FALSE(s.find(kCanary)) << "the password is never shown\n" << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_gone(" Add Database ")) << s.screen();
    EXPECT_TRUE(s.wait_for("▸ adhoc")) << s.screen();
    EXPECT_EQ(kvtest::read_file(scratch.config_path), before);
}

// A '/' in the password: shown redacted, and refused before anything is
// added, since our own client reads the '/' as the end of the host.
TEST_F(E2eAddDialog, AStringOurClientCannotReadIsRefused) {
    Session s(scratch, options());
    open(s);
    s.type("slash");
    s.keys({"Tab", "Tab"});
    s.paste("postgresql://app:" + std::string(kCanary) + "/x@127.0.0.1:5432/db");
    ASSERT_TRUE(s.wait_for("postgresql://app:REDACTED@127.0.0.1:5432/db")) << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("invalid connection string: invalid port")) << s.screen();
    EXPECT_TRUE(s.wait_for(" Add Database ")) << s.screen();
    for (const auto& rec : scratch.ruvok_records()) EXPECT_EQ(rec.find("/x@127.0.0.1:5432"), std::string::npos);
    s.keys({"Escape"});
    EXPECT_TRUE(s.wait_gone(" Add Database ")) << s.screen();
    EXPECT_FALSE(s.find("slash")) << s.screen();
}

// A connection string pasted into the Name field, its password holding a
// blank as our own client reads it: redacted while it stands there, and after
// Enter, when the dialog refuses it as a connection string; as redacted in the
// NAME='URL' form of the Connection field.
TEST_F(E2eAddDialog, AConnectionStringInTheNameFieldShowsNoPassword) {
    const std::string url = "postgres://app:" + std::string(kCanary) + " x@127.0.0.1:5432/db";
    Session s(scratch, options());
    open(s);
    s.paste(url);
    ASSERT_TRUE(s.wait_for("postgres://app:REDACTED@127.0.0.1:5432/db█")) << s.screen();
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("that looks like a connection string")) << s.screen();
    EXPECT_TRUE(s.find("postgres://app:REDACTED@127.0.0.1:5432/db")) << s.screen();
    s.keys({"Tab", "Tab"});
    s.paste("SPACED_URL='" + url + "'");
    // Wider than the field: its end shows, where the cursor is.
    EXPECT_TRUE(s.wait_for("…ACED_URL='postgres://app:REDACTED@127.0.0.1:5432/db'█")) << s.screen();
    s.keys({"Escape"});
    EXPECT_TRUE(s.wait_gone(" Add Database ")) << s.screen();
}

TEST_F(E2eAddDialog, AMissingVariableIsAClearError) {
    Session s(scratch, options());
    open(s);
    s.type("nowhere");
    s.keys({"Tab", "Tab"});
    s.type("NOWHERE_URL");
    s.keys({"C-t"});
    ASSERT_TRUE(s.wait_for("NOWHERE_URL")) << s.screen();
    EXPECT_TRUE(s.wait_for("not set")) << s.screen();
    s.keys({"Escape"});
    EXPECT_TRUE(s.wait_gone(" Add Database ")) << s.screen();
}

}  // namespace
}  // namespace kvtest::e2e
