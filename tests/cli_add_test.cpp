// `kavlin add` end to end: the built program, a fake health tool and a
// configuration file in a temporary directory; console output compared whole.
#include "support/eventually.h"
#include "support/file_util.h"
#include "config/config_file.h"
#include "proc/process.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const bool sigpipe_ignored = [] { std::signal(SIGPIPE, SIG_IGN); return true; }();

const std::string kUrl = "postgresql://app:s3cret@db.example/shop";
const std::string kCheck = "\xE2\x9C\x93";  // ✓
const std::string kNothing = "Nothing was saved.\n";

struct Outcome {
    int status = -1;
    std::string out, err;
};

struct AddFixture : ::testing::Test {
    kvtest::TempDir tmp{"kv-add"};
    fs::path dir = tmp.path(), config;
    std::string ruvok;

    void SetUp() override {
        config = dir / "config.toml";
        fs::create_symlink(FAKE_RUVOK, dir / "ruvok");
        ruvok = (dir / "ruvok").string();
    }

    void behave(const std::string& lines) { std::ofstream(dir / "behaviour") << lines; }
    void write_config(const std::string& text) { std::ofstream(config) << text; }

    // The fake's record of its one run; empty when it never ran.
    std::string record() const {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("record-")) return kvtest::read_file(e.path());
        return "";
    }

    // Runs `kavlin add ARGS` with only the listed connection variables set.
    // `during` runs while the program is alive.
    Outcome add(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> vars = {{"DATABASE_URL", kUrl}},
            std::function<void()> during = {}) {
        kv::proc::Command cmd;
        cmd.program = KAVLIN_BIN;
        cmd.args = {"add"};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        cmd.env_remove = {"DATABASE_URL", "RUVOK_DATABASE_URL", "RUVOK_SSH_TUNNEL", "SKIVO_BIN", "XDG_CONFIG_HOME"};
        cmd.env_set = {{"KAVLIN_CONFIG", config.string()}, {"RUVOK_BIN", ruvok}};
        for (auto& v : vars) cmd.env_set.push_back(v);
        asio::io_context ctx;
        auto child = kv::proc::spawn(ctx.get_executor(), cmd);
        EXPECT_TRUE(child);
        if (!child) return {};
        auto done = asio::co_spawn(ctx, kv::proc::drain_and_wait(*child, {}), asio::use_future);
        std::thread runner([&] { ctx.run(); });
        if (during) during();
        auto r = done.get();
        runner.join();
        EXPECT_TRUE(r);
        Outcome run;
        run.status = r->status.code.value_or(-1);
        run.out = r->out;
        run.err = r->err;
        return run;
    }

    std::vector<kv::DatabaseProfile> saved() const {
        auto c = kv::load_config(config.string());
        EXPECT_TRUE(c) << c.error().full();
        return c ? c->databases : std::vector<kv::DatabaseProfile>{};
    }
};

const std::string kOpenWith = "\nOpen with:\n\n  kavlin\n";

}  // namespace

TEST_F(AddFixture, FoundTestedAndSaved) {
    auto r = add({"shop"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kCheck + " Found DATABASE_URL\nTesting shop...\n\n" + kCheck + " PostgreSQL 16\n" + kCheck +
                         " Connection successful\n" + kCheck + " Read-only diagnostics available\n\nAdded shop\n" +
                         kOpenWith);
    EXPECT_EQ(r.status, 0);
    auto dbs = saved();
    ASSERT_EQ(dbs.size(), 1u);
    EXPECT_EQ(dbs[0].name, "shop");
    EXPECT_EQ(dbs[0].env, "DATABASE_URL");
    EXPECT_EQ(kvtest::read_file(config).find("s3cret"), std::string::npos);

    std::string rec = record();
    EXPECT_NE(rec.find("arg=inspect\narg=--json\narg=--profile=schema\narg=--no-store\narg=--fail-on=none\n"
                       "arg=--timeout=10s\n"),
              std::string::npos);
    EXPECT_NE(rec.find("env.DATABASE_URL=" + kUrl + "\n"), std::string::npos);
    EXPECT_NE(rec.find("unset.RUVOK_SSH_TUNNEL\n"), std::string::npos);
}

TEST_F(AddFixture, ChoosingTheVariable) {
    // Neither default variable: the file is not even read.
    write_config("this is [[[ not toml");
    auto r = add({"shop"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "No PostgreSQL connection found.\n\nSet DATABASE_URL:\n\n  export DATABASE_URL='postgresql://...'\n"
              "  kavlin add production\n\nOr reference another environment variable:\n\n"
              "  kavlin add production --env PROD_DATABASE_URL\n");
    EXPECT_EQ(kvtest::read_file(config), "this is [[[ not toml");
    fs::remove(config);

    r = add({"a"}, {{"DATABASE_URL", kUrl}, {"RUVOK_DATABASE_URL", "postgresql://other/db"}});
    EXPECT_TRUE(r.out.starts_with(kCheck + " Found DATABASE_URL\n")) << r.out;
    r = add({"b"}, {{"RUVOK_DATABASE_URL", kUrl}, {"DATABASE_URL", "   "}});
    EXPECT_TRUE(r.out.starts_with(kCheck + " Found RUVOK_DATABASE_URL\n")) << r.out;
    r = add({"c", "--env", "SHOP_URL"}, {{"SHOP_URL", kUrl}});
    EXPECT_TRUE(r.out.starts_with("Testing c...\n\n")) << r.out;
    EXPECT_EQ(r.status, 0);
    auto dbs = saved();
    ASSERT_EQ(dbs.size(), 3u);
    EXPECT_EQ(dbs[1].env, "RUVOK_DATABASE_URL");
    EXPECT_EQ(dbs[2].env, "SHOP_URL");

    r = add({"d", "--env", "UNSET_SHOP_URL"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Environment variable UNSET_SHOP_URL is not set.\n" + kNothing);
    EXPECT_EQ(r.out, "");
}

TEST_F(AddFixture, RefusedBeforeAnyConnection) {
    ASSERT_EQ(add({"shop"}).status, 0);
    std::size_t runs_before = 0;
    for (const auto& e : fs::directory_iterator(dir)) runs_before += e.path().filename().string().starts_with("record-");

    auto r = add({"shop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavlin: database \"shop\" already exists (kavlin list)\n" + kNothing);
    r = add({"x", "--env", "NOT_SET_AND bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("kavlin: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + kNothing)) << r.err;

    std::size_t runs_after = 0;
    for (const auto& e : fs::directory_iterator(dir)) runs_after += e.path().filename().string().starts_with("record-");
    EXPECT_EQ(runs_after, runs_before);

    write_config("[[[");
    r = add({"y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("kavlin: parsing " + config.string())) << r.err;
}

TEST_F(AddFixture, FailedTests) {
    struct Case { std::string behaviour, block; };
    const Case cases[] = {
        {"exit=3\nstderr=ruvok: could not connect to server\\n\n", "Connection failed:\ncould not connect to server\n\n"},
        {"exit=3\nstderr=ruvok: password authentication failed for postgresql://app:s3cret@db.example/shop\n",
         "Connection failed:\npassword authentication failed for REDACTED\n\n"},
        // Escape sequences, a zero-width space and a soft hyphen show as U+FFFD;
        // a wide emoji keeps its presentation selector.
        {"exit=3\nstderr=ruvok: \\x1B[31mred\\x1B[0m\\nsecond\\xE2\\x80\\x8Bline\\xC2\\xAD "
         "\\xF0\\x9F\\x98\\x80\\xEF\\xB8\\x8F\n",
         "Connection failed:\n\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m\nsecond\xEF\xBF\xBDline\xEF\xBF\xBD \U0001F600\uFE0F\n\n"},
        {"exit=64\n", "internal error (bad ruvok invocation)\n\n"},
        {"exit=9\nstderr=boom\n", "unexpected ruvok output: exit Some(9): boom\n\n"},
    };
    for (const auto& c : cases) {
        behave(c.behaviour);
        auto r = add({"shop"});
        EXPECT_EQ(r.status, 1) << c.behaviour;
        EXPECT_EQ(r.out, kCheck + " Found DATABASE_URL\nTesting shop...\n\n");
        EXPECT_EQ(r.err, "Unable to add shop.\n\n" + c.block + kNothing) << c.behaviour;
        EXPECT_FALSE(fs::exists(config));
    }

    ruvok = (dir / "no-such-ruvok").string();
    auto r = add({"shop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to add shop.\n\nruvok not found: " + ruvok +
                         ": No such file or directory (os error 2). Install: see the ruvok documentation "
                         "\xE2\x80\x94 or set RUVOK_BIN to its path\n\n" + kNothing);
}

TEST_F(AddFixture, WhatTheReportSays) {
    behave("stdout=[\"1\", null, [9000, \"PostgreSQL 9.6\", \"shop\", false]]\nexit=2\n");
    auto r = add({"old", "--ssh", "deploy@bastion:2222"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kCheck + " Found DATABASE_URL\nTesting old (via ssh deploy@bastion:2222)...\n\n" + kCheck +
                         " Connection successful\n\xC2\xB7 pg_monitor not granted \xE2\x80\x94 some checks will be "
                         "limited (ruvok init --verify)\n\nAdded old\n" + kOpenWith);
    EXPECT_NE(record().find("env.RUVOK_SSH_TUNNEL=deploy@bastion:2222\n"), std::string::npos);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].ssh, "deploy@bastion:2222");

    // Output that is no inspect context still means the tool connected.
    behave("stdout=not json\n");
    r = add({"odd"});
    EXPECT_EQ(r.out, kCheck + " Found DATABASE_URL\nTesting odd...\n\n" + kCheck + " Connection successful\n\nAdded odd\n" +
                         kOpenWith);
    EXPECT_EQ(saved().size(), 2u);

    // The jump host is echoed as typed, but for the white space around it
    // that is a control or a separator.
    r = add({"sep", "--ssh", "\u2028bastion\xC2\x85"});
    EXPECT_EQ(r.out, kCheck + " Found DATABASE_URL\nTesting sep (via ssh \xEF\xBF\xBD" "bastion\xEF\xBF\xBD)...\n\n" +
                         kCheck + " Connection successful\n\nAdded sep\n" + kOpenWith);
    EXPECT_EQ(saved().back().ssh, "bastion");
}

TEST_F(AddFixture, EditsDuringTheTestAreKept) {
    write_config("version = 1\n\n[[databases]]\nname = \"alpha\"\nenv = \"ALPHA_URL\"\n");
    behave("wait_for=go\n");
    auto r = add({"shop"}, {{"DATABASE_URL", kUrl}}, [&] {
        EXPECT_TRUE(kvtest::eventually([&] { return !record().empty(); }));
        // Another program edits the file while the test runs.
        write_config("version = 1\n\n[[databases]]\nname = \"alpha\"\nenv = \"ALPHA_URL\"\n\n"
                     "[[databases]]\nname = \"beta\"\nenv = \"BETA_URL\"\n");
        std::ofstream(dir / "go") << "";
    });
    EXPECT_EQ(r.status, 0) << r.err;
    auto dbs = saved();
    ASSERT_EQ(dbs.size(), 3u);
    EXPECT_EQ(dbs[0].name, "alpha");
    EXPECT_EQ(dbs[1].name, "beta");
    EXPECT_EQ(dbs[2].name, "shop");
}

TEST_F(AddFixture, OpenSkipsTheHint) {
    auto r = add({"shop", "--open"});
    EXPECT_TRUE(r.out.ends_with("\nAdded shop\n")) << r.out;
    EXPECT_EQ(r.out.find("Open with"), std::string::npos);
    EXPECT_EQ(saved().size(), 1u);
}
