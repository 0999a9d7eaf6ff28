/*
 * Checks how add_profile validates a new database entry before appending it to a Config. The case
 * table fixes which check wins when several inputs are bad: the name is checked for emptiness,
 * length, connection-string shape and characters first, then the ssh spec, then the environment
 * variable name, and last whether the name already exists. Every refusal must leave the config
 * equal to the copy taken before the call. The accepted calls show what the stored entry looks
 * like and where it goes.
 */
#include "config/add_profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace kv;

TEST(AddProfile, RefusesInCheckOrder) {
    const std::string url_name =
        "that looks like a connection string \xE2\x80\x94 the name is just a label (prod, staging). The URL goes "
        "into an environment variable referenced by --env";
    const std::string url_env =
        "that looks like a connection string \xE2\x80\x94 kavlin stores variable NAMES, never URLs. Export it first "
        "(export MY_DB_URL='postgresql://...'), then reference MY_DB_URL";
    const std::string name_chars = "database name may only contain letters, digits, '.', '_' and '-'";
    const std::string env_chars = "not a valid environment variable name (letters, digits and '_' only)";
    // Each row is built so that one check must win, e.g. the "-x" row also has an empty env, so
    // the ssh check has to run before the env check; names holding "://", "=" or "@" all count as
    // connection strings.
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
        // Every case starts from a config holding "existing", which the last row collides with,
        // and keeps a copy to compare against after the refusal.
        config.databases.push_back(DatabaseProfile{"existing", "X", std::nullopt, std::nullopt, false, std::nullopt});
        Config before = config;
        std::optional<std::string_view> ssh;
        // The string_view points into c.ssh, which lives until the loop body ends, after the call.
        if (c.ssh) ssh = *c.ssh;
        auto r = add_profile(config, c.name, c.env, std::nullopt, ssh);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().full(), c.want) << c.name;
        // A refusal must not leave a partly appended entry behind.
        EXPECT_EQ(config, before);
    }
}

TEST(AddProfile, AppendsTheEntry) {
    Config config;
    config.databases.push_back(DatabaseProfile{"Prod", "X", std::nullopt, "p", true, std::nullopt});
    // Exactly 64 bytes is accepted, so the length limit is inclusive.
    ASSERT_TRUE(add_profile(config, std::string(64, 'a'), "E", std::nullopt, std::nullopt).has_value());
    // "prod" is accepted beside "Prod", so the duplicate check is case-sensitive; env "1ST_URL"
    // shows a leading digit is allowed, and the ssh spec is stored with its spaces and tab
    // trimmed.
    ASSERT_TRUE(add_profile(config, "prod", "1ST_URL", Stage::Staging, std::string_view(" \tme@bastion:22 ")).has_value());
    ASSERT_TRUE(add_profile(config, "a.b-c_1", "_", std::nullopt, std::nullopt).has_value());
    // A name made only of '-' passes the character check, and env "_" is a valid variable name.
    ASSERT_TRUE(add_profile(config, "--", "E", std::nullopt, std::nullopt).has_value());
    ASSERT_EQ(config.databases.size(), 5u);
    EXPECT_EQ(config.databases[0].name, "Prod");
    // New entries get writes false and no skivo_project, and are appended after the existing ones
    // in call order, so this is the second added.
    EXPECT_EQ(config.databases[2],
              (DatabaseProfile{"prod", "1ST_URL", Stage::Staging, std::nullopt, false, std::string("me@bastion:22")}));
    EXPECT_EQ(config.databases[4], (DatabaseProfile{"--", "E", std::nullopt, std::nullopt, false, std::nullopt}));
}

}  // namespace
