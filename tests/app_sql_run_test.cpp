#include "app/sql_run.h"

#include "app_input_util.h"

#include <gtest/gtest.h>

namespace {

using kv::WriteMode;
using kvtest::app_with;
using kvtest::Effects;

TEST(ContainsWriteVerb, Table) {
    struct Case { const char* sql; bool write; };
    const Case cases[] = {
        {"select * from t for update", true},
        {"SELECT updated_at FROM t", false},
        {"select insert2 from t", false},
        {"InSeRt into t values (1)", true},
        {"select 'delete' from t", false},
        {"select \"drop\" from t", false},
        {"-- drop table t", false},
        {"-- drop table t\nselect 1", false},
        {"--\ndrop table t", true},
        {"select 1 /* drop */", false},
        {"select 1 /* x */ drop table t", true},
        {"select 1 /*/ drop */", false},            // a slash right after "/*" does not close it
        {"select 1 /* drop", false},                // unterminated block comment
        {"select 'it''s' , 'a''delete''b'", false},  // adjacent quoted runs are just runs
        {"select 'x; drop table t", false},         // an unterminated quote hides the rest
        {"select 1-1; drop table t", true},         // a lone "-" is copied
        {"select 4/2; truncate t", true},
        {"select 1-/* c */-1; vacuum", true},
        {"select deleteé from t", true},            // a non-ASCII letter ends the word
        {"select x_delete from t", false},
        {"select $$ x $$; grant all on t to u", true},
        {"select $$ it's $$; drop table t", false},  // dollar quotes are not read: the ' opens a run
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::contains_write_verb(c.sql), c.write) << c.sql;
}

kv::App one_database(bool writes, std::optional<kv::Stage> stage, std::string name, std::vector<std::string> lines) {
    kv::App app = app_with({name});
    auto& db = app.databases[0];
    db.profile.writes = writes;
    db.profile.stage = stage;
    db.editor = kv::Editor(std::move(lines));
    return app;
}

TEST(RequestRunSql, RefusalsAndModes) {
    const auto tab = kv::db::DataPurpose::sql_tab();
    struct Case {
        const char* what;
        kv::App app;
        Effects effects;
        bool busy;
        bool confirm_open;
    };
    Case cases[] = {
        {"no database", kv::App{}, {}, false, false},
        {"blank text", one_database(false, {}, "a", {"  ", "\t", ""}), {}, false, false},
        {"read only sends a delete as is", one_database(false, {}, "a", {"delete from t"}),
         {kvtest::sql(0, WriteMode::ReadOnly, tab, "delete from t")}, true, false},
        {"staging with writes", one_database(true, kv::Stage::Staging, "a", {"drop table t"}),
         {kvtest::sql(0, WriteMode::WritesOn, tab, "drop table t")}, true, false},
        {"inferred prod asks first", one_database(true, {}, "My-PROD-db", {"delete from t"}), {}, false, true},
        {"prod without a write verb runs read-write",
         one_database(true, kv::Stage::Prod, "a", {"  select 1 -- note", "", "  "}),
         {kvtest::sql(0, WriteMode::AskFirst, tab, "  select 1 -- note\n\n  ")}, true, false},
    };
    for (auto& c : cases) {
        auto effects = kv::request_run_sql(c.app);
        EXPECT_EQ(effects, c.effects) << c.what;
        if (c.app.databases.empty()) continue;
        const auto& db = c.app.databases[0];
        EXPECT_EQ(db.sql_busy, c.busy) << c.what;
        EXPECT_EQ(db.confirm_input.has_value(), c.confirm_open) << c.what;
    }
}

TEST(RequestRunSql, BusyAndErrors) {
    kv::App app = one_database(false, {}, "a", {"select 1"});
    app.databases[0].sql_error = kv::TaskError{"boom", kv::TaskErrorKind::Postgres};
    EXPECT_EQ(kv::request_run_sql(app).size(), 1u);
    EXPECT_FALSE(app.databases[0].sql_error);
    EXPECT_TRUE(kv::request_run_sql(app).empty()) << "a second run while the first is busy";

    // Opening the confirmation leaves busy and the last error alone.
    kv::App guarded = one_database(true, kv::Stage::Prod, "a", {"drop table t"});
    guarded.databases[0].sql_error = kv::TaskError{"old", kv::TaskErrorKind::Postgres};
    EXPECT_TRUE(kv::request_run_sql(guarded).empty());
    EXPECT_EQ(guarded.databases[0].confirm_input, "");
    EXPECT_TRUE(guarded.databases[0].sql_error);
}

TEST(RequestRunSql, AskingAgainWhileTheConfirmationIsOpenChangesNothing) {
    kv::App app = one_database(true, kv::Stage::Prod, "a", {"drop table t"});
    EXPECT_TRUE(kv::request_run_sql(app).empty());
    app.databases[0].confirm_input = kv::TextInput("a");
    EXPECT_TRUE(kv::request_run_sql(app).empty());
    EXPECT_EQ(app.databases[0].confirm_input, "a");
    EXPECT_FALSE(app.databases[0].sql_busy);
}

}  // namespace
