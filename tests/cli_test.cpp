#include "cli/args.h"
#include "config/add_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kv;
using Words = std::vector<std::string>;

CliCommand usage(std::string m) { return CliCommand::Usage{std::move(m)}; }
CliCommand run(std::optional<uint64_t> interval, bool no_monitor) { return CliCommand::Run{interval, no_monitor}; }
CliCommand add(AddOptions o) { return CliCommand::Add{std::move(o)}; }

TEST(CommandLine, Grammar) {
    const std::string interval_error = "--interval needs a duration like 30s or 2m";
    const std::string stage_error = "--stage must be one of prod, staging, dev, local";
    struct Case {
        Words words;
        CliCommand want;
    } cases[] = {
        {{}, run(std::nullopt, false)},
        {{"--version", "junk", "--bogus"}, CliCommand::Version{}},
        {{"-v"}, CliCommand::Version{}},
        {{"--default-config", "x"}, CliCommand::DefaultConfig{}},
        {{"--no-monitor", "--default-config", "--not-valid"}, CliCommand::DefaultConfig{}},
        {{"--no-monitor", "--bogus", "--default-config"}, usage("unknown argument --bogus")},
        {{"--no-monitor", "--version"}, usage("unknown argument --version")},
        {{"--no-monitor", "list"}, usage("unknown argument list")},
        {{"--no-monitor", "--no-monitor"}, run(std::nullopt, true)},
        {{"--interval", "30s", "--no-monitor"}, run(30, true)},
        {{"--interval", "3"}, run(3, false)},
        {{"--interval", "1m", "--interval", "2h"}, run(7200, false)},
        {{"--interval", "1m", "--interval"}, usage(interval_error)},
        {{"--interval"}, usage(interval_error)},
        {{"--interval", "0"}, usage(interval_error)},
        {{"--interval", "0s"}, usage(interval_error)},
        {{"--interval", "2M"}, usage(interval_error)},
        {{"--interval", "30 s"}, usage(interval_error)},
        {{"--interval", "5124095576030432h"}, usage(interval_error)},
        {{"--interval", "18446744073709551615"}, run(18446744073709551615ull, false)},
        {{"--interval", "--no-monitor"}, usage(interval_error)},
        {{"--interval=30s"}, usage("unknown argument --interval=30s")},
        {{""}, usage("unknown argument ")},
        {{"--help"}, usage("unknown argument --help")},
        {{"List"}, usage("unknown argument List")},
        {{"list"}, CliCommand::List{}},
        {{"list", "x"}, usage("unexpected argument x")},
        {{"remove"}, usage("remove needs a database name")},
        {{"remove", ""}, CliCommand::Remove{""}},
        {{"remove", "--x"}, CliCommand::Remove{"--x"}},
        {{"remove", "a", "b", "c"}, usage("unexpected argument b")},
        {{"add"}, usage("add needs a database name")},
        {{"add", "prod"}, add({"prod", std::nullopt, std::nullopt, false, std::nullopt})},
        {{"add", ""}, add({"", std::nullopt, std::nullopt, false, std::nullopt})},
        {{"add", "--open", "db", "--env", "A", "--env", "B", "--ssh", " me@h ", "--stage", " PROD "},
         add({"db", "B", " me@h ", true, Stage::Prod})},
        {{"add", "db", "--env", "--open"}, add({"db", "--open", std::nullopt, false, std::nullopt})},
        {{"add", "db", "--stage", "staging", "--stage", "dev"}, add({"db", std::nullopt, std::nullopt, false, Stage::Dev})},
        {{"add", "db", "--env"}, usage("--env needs a value")},
        {{"add", "db", "--ssh"}, usage("--ssh needs a jump host ([user@]host[:port])")},
        {{"add", "db", "--stage"}, usage(stage_error)},
        {{"add", "db", "--stage", "production"}, usage(stage_error)},
        {{"add", "db", "-x"}, usage("unknown flag -x")},
        {{"add", "db", "-"}, usage("unknown flag -")},
        {{"add", "db", "--env=X"}, usage("unknown flag --env=X")},
        {{"add", "a", "b"}, usage("unexpected argument b")},
        {{"add", "a", ""}, usage("unexpected argument ")},
        {{"add", "--open", "--env", "X"}, usage("add needs a database name")},
        {{"add", "-x", "b", "c"}, usage("unknown flag -x")},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        EXPECT_EQ(parse_command_line(c.words), c.want) << label;
    }
}

TEST(CommandLine, Interval) {
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"30s", 30},
        {"2m", 120},
        {"1h", 3600},
        {"45", 45},
        {" \t+2m\xE3\x80\x80", 120},
        {"007", 7},
        {"0", 0},
        {"+0m", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"5124095576030431h", 18446744073709551600ull},
        {"5124095576030432h", std::nullopt},
        {"307445734561825861m", std::nullopt},
        {"2M", std::nullopt},
        {"1.5h", std::nullopt},
        {"h", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"+s", std::nullopt},
        {"-s", std::nullopt},
        {"++5", std::nullopt},
        {"30 s", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"5d", std::nullopt},
        {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit is not a digit here
    };
    for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.want) << "[" << c.text << "]";
}

TEST(CommandLine, Stage) {
    EXPECT_EQ(parse_stage(" PROD\t"), Stage::Prod);
    EXPECT_EQ(parse_stage("Staging"), Stage::Staging);
    EXPECT_EQ(parse_stage("dev"), Stage::Dev);
    EXPECT_EQ(parse_stage("LOCAL"), Stage::Local);
    EXPECT_EQ(parse_stage("production"), std::nullopt);
    EXPECT_EQ(parse_stage(""), std::nullopt);
    EXPECT_EQ(parse_stage("pr od"), std::nullopt);
}

TEST(AddProfile, RefusesInCheckOrder) {
    const std::string url_name =
        "that looks like a connection string \xE2\x80\x94 the name is just a label (prod, staging). The URL goes "
        "into an environment variable referenced by --env";
    const std::string url_env =
        "that looks like a connection string \xE2\x80\x94 kavlin stores variable NAMES, never URLs. Export it first "
        "(export MY_DB_URL='postgresql://...'), then reference MY_DB_URL";
    const std::string name_chars = "database name may only contain letters, digits, '.', '_' and '-'";
    const std::string env_chars = "not a valid environment variable name (letters, digits and '_' only)";
    struct Case {
        std::string name;
        std::string env;
        std::optional<std::string> ssh;
        std::string want;
    } cases[] = {
        {"", "", std::string("://"), "database name is empty"},
        {std::string(65, 'a'), "E", std::nullopt, "database name is longer than 64 characters"},
        {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\xC3\xA9"; return s; }(), "E", std::nullopt,
         "database name is longer than 64 characters"},  // 33 characters but 66 bytes
        {"postgres://u:p@h/db", "E", std::nullopt, url_name},
        {"a=b", "E", std::nullopt, url_name},
        {"me@host", "E", std::nullopt, url_name},
        {"my db", "E", std::nullopt, name_chars},
        {"caf\xC3\xA9", "E", std::nullopt, name_chars},
        {"my db", "E", std::string("bad host"), name_chars},
        {"db", "", std::string("-x"), "--ssh: ssh host may not start with '-'"},
        {"db", "E", std::string("  "), "--ssh: ssh spec is empty \xE2\x80\x94 want [user@]host[:port]"},
        {"db", "", std::nullopt, "environment variable name is empty"},
        {"db", "DATABASE_URL=postgres://h/db", std::nullopt, url_env},
        {"db", "postgres://h/db", std::nullopt, url_env},
        {"db", "MY-URL", std::nullopt, env_chars},
        {"db", "MY URL", std::nullopt, env_chars},
        {"db", "\xC3\x89", std::nullopt, env_chars},
        {"existing", "E", std::nullopt, "database \"existing\" already exists (kavlin list)"},
    };
    for (const auto& c : cases) {
        Config config;
        config.databases.push_back(DatabaseProfile{"existing", "X", std::nullopt, std::nullopt, false, std::nullopt});
        Config before = config;
        std::optional<std::string_view> ssh;
        if (c.ssh) ssh = *c.ssh;
        auto r = add_profile(config, c.name, c.env, std::nullopt, ssh);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().full(), c.want) << c.name;
        EXPECT_EQ(config, before);
    }
}

TEST(AddProfile, AppendsTheEntry) {
    Config config;
    config.databases.push_back(DatabaseProfile{"Prod", "X", std::nullopt, "p", true, std::nullopt});
    ASSERT_TRUE(add_profile(config, std::string(64, 'a'), "E", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(add_profile(config, "prod", "1ST_URL", Stage::Staging, std::string_view(" \tme@bastion:22 ")).has_value());
    ASSERT_TRUE(add_profile(config, "a.b-c_1", "_", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(add_profile(config, "--", "E", std::nullopt, std::nullopt).has_value());
    ASSERT_EQ(config.databases.size(), 5u);
    EXPECT_EQ(config.databases[0].name, "Prod");
    EXPECT_EQ(config.databases[2],
              (DatabaseProfile{"prod", "1ST_URL", Stage::Staging, std::nullopt, false, std::string("me@bastion:22")}));
    EXPECT_EQ(config.databases[4], (DatabaseProfile{"--", "E", std::nullopt, std::nullopt, false, std::nullopt}));
}

}  // namespace
