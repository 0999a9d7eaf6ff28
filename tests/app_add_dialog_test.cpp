#include "app/add_dialog.h"

#include "app_input_util.h"

#include <gtest/gtest.h>

// The test's environment (set in its CMake registration) holds
//   KV_DIALOG_URL=postgres://u:pw@h/db   and   KV_DIALOG_BLANK="   ".

namespace {

using kv::ConnectionSource;
using kv::DatabaseCandidate;
using kv::TaskErrorKind;
using kvtest::app_with;

struct Submitted {
    std::optional<DatabaseCandidate> candidate;  // when an effect is returned
    std::optional<kv::TaskError> status;         // otherwise
};

// Running databases "running" (env RUNNING_URL) and the session-only
// "pasted"; the file lists "in_file".
Submitted submit(std::string name, std::string connection, kv::AddSubmit mode = kv::AddSubmit::Add,
               std::optional<kv::Stage> stage = std::nullopt) {
    kv::App app = app_with({"running"});
    app.databases.push_back(kv::add_database_state("pasted", "postgres://h/p"));
    app.next_submission = 7;
    app.add_form = kv::AddDatabaseForm{};
    app.add_form->name = kv::TextInput(std::move(name));
    app.add_form->connection = kv::TextInput(std::move(connection));
    app.add_form->stage = stage;
    app.add_form->status = std::string("old");
    kv::Config file;
    file.databases.push_back({"in_file", "IN_FILE_URL", std::nullopt, std::nullopt, false, std::nullopt});
    auto effects = kv::submit_add_database(app, mode, [&] { return file; });
    Submitted out;
    if (!effects.empty()) {
        EXPECT_EQ(effects.size(), 1u);
        out.candidate = effects[0].get<kv::Effect::CheckNewDatabase>()->candidate;
        EXPECT_TRUE(app.add_form->busy);
        EXPECT_FALSE(app.add_form->status);
        EXPECT_EQ(app.add_form->submission, 7u);
        EXPECT_EQ(app.next_submission, 8u);
    } else {
        EXPECT_FALSE(app.add_form->busy);
        EXPECT_EQ(app.next_submission, 7u);
        if (app.add_form->status && std::holds_alternative<kv::TaskError>(*app.add_form->status))
            out.status = std::get<kv::TaskError>(*app.add_form->status);
    }
    return out;
}

DatabaseCandidate url(std::string name, std::string connection, std::optional<std::string> env = std::nullopt) {
    return {std::move(name), ConnectionSource::Url{std::move(connection)}, std::move(env), std::nullopt, true, 7};
}

kv::TaskError bad(std::string message) { return {std::move(message), TaskErrorKind::BadInvocation}; }

TEST(SubmitAddDatabase, PastedConnections) {
    const std::string u = "postgres://u:pw@h:5432/db";
    const std::string chars_message = "database name may only contain letters, digits, '.', '_' and '-'";
    struct Case { const char* what; std::string name, connection; Submitted outcome; };
    const Case cases[] = {
        {"a bare URL", "  new  ", "  " + u + " ", {url("new", u), {}}},
        {"export with single quotes", "new", "export PROD_URL='" + u + "'", {url("new", u, "PROD_URL"), {}}},
        {"spaces round = and double quotes", "new", " PROD_URL = \"" + u + "\" ", {url("new", u, "PROD_URL"), {}}},
        {"quotes with blanks inside", "new", "X=' " + u + " '", {url("new", u, "X"), {}}},
        {"Export with a capital is no assignment", "new", "Export PROD_URL=" + u,
         {url("new", "Export PROD_URL=" + u), {}}},
        {"a URL with a query parameter", "new", u + "?sslmode=require", {url("new", u + "?sslmode=require"), {}}},
        {"key=value settings", "new", "host=h dbname=d", {url("new", "host=h dbname=d"), {}}},
        {"a value without ://", "new", "X='host=h'", {url("new", "X='host=h'"), {}}},
        {"mismatched quotes stay", "new", "X='" + u + "\"", {url("new", "'" + u + "\"", "X"), {}}},
        {"a name only in the file passes", "in_file", u, {url("in_file", u), {}}},
        {"empty name", "  ", u, {{}, bad("database name is empty")}},
        {"65 letters get the character message", std::string(65, 'a'), u, {{}, bad(chars_message)}},
        {"64 letters pass", std::string(64, 'a'), u, {url(std::string(64, 'a'), u), {}}},
        {"a blank inside the name", "my db", u, {{}, bad(chars_message)}},
        {"a running name", "running", u, {{}, bad("database \"running\" already exists")}},
        {"a session-only name", "pasted", u, {{}, bad("database \"pasted\" already exists")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Submitted got = submit(c.name, c.connection);
        EXPECT_EQ(got.candidate, c.outcome.candidate);
        EXPECT_EQ(got.status, c.outcome.status);
    }
}

TEST(SubmitAddDatabase, VariableNames) {
    const DatabaseCandidate ok{"new", ConnectionSource::Env{"KV_DIALOG_URL"}, std::nullopt, kv::Stage::Dev, false, 7};
    EXPECT_EQ(submit(" new ", " KV_DIALOG_URL ", kv::AddSubmit::Test, kv::Stage::Dev).candidate, ok);

    const std::string missing =
        " is not set \xE2\x80\x94 export it in the shell that launches kavlin, then restart.";
    struct Case { const char* what; std::string name, connection; kv::TaskError status; };
    const Case cases[] = {
        {"empty source goes the variable way", "new", "", bad("environment variable name is empty")},
        {"unset", "new", "KV_DIALOG_UNSET", {"Environment variable KV_DIALOG_UNSET" + missing, TaskErrorKind::EnvMissing}},
        {"set but blank", "new", "KV_DIALOG_BLANK", {"Environment variable KV_DIALOG_BLANK" + missing, TaskErrorKind::EnvMissing}},
        {"a name in the file", "in_file", "KV_DIALOG_URL", bad("database \"in_file\" already exists (kavlin list)")},
        {"a running name", "running", "KV_DIALOG_URL", bad("database \"running\" already exists (kavlin list)")},
        {"a hyphen in the variable", "new", "KV-URL",
         bad("not a valid environment variable name (letters, digits and '_' only)")},
        {"65 letters get the length message", std::string(65, 'a'), "KV_DIALOG_URL",
         bad("database name is longer than 64 characters")},
        {"a name with @ gets the label explanation", "me@host", "KV_DIALOG_URL",
         bad("that looks like a connection string \xE2\x80\x94 the name is just a label (prod, staging). The URL "
             "goes into an environment variable referenced by --env")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Submitted got = submit(c.name, c.connection);
        EXPECT_FALSE(got.candidate);
        EXPECT_EQ(got.status, c.status);
    }

    // A session-only database has no variable name, so its name is free here.
    const Submitted pasted_name = submit("pasted", "KV_DIALOG_URL");
    ASSERT_TRUE(pasted_name.candidate);
    EXPECT_EQ(pasted_name.candidate->name, "pasted");
}

TEST(SubmitAddDatabase, RefusedSubmissionsNeverShowThePastedSecret) {
    for (const std::string& name : std::vector<std::string>{"", "bad name", "running", std::string(70, 'x')}) {
        const Submitted got = submit(name, "DB_URL='postgres://admin:hunter2@db.example/prod'");
        ASSERT_TRUE(got.status) << name;
        EXPECT_EQ(kv::task_error_detail(*got.status).find("hunter2"), std::string::npos) << kv::task_error_detail(*got.status);
        EXPECT_EQ(kv::task_error_detail(*got.status).find("db.example"), std::string::npos) << kv::task_error_detail(*got.status);
    }
}

TEST(SubmitAddDatabase, NothingWhenClosedOrBusy) {
    kv::App app = app_with({"a"});
    bool loaded = false;
    auto file = [&] { loaded = true; return kv::Config{}; };
    EXPECT_TRUE(kv::submit_add_database(app, kv::AddSubmit::Add, file).empty());
    app.add_form = kv::AddDatabaseForm{};
    app.add_form->name = kv::TextInput("n");
    app.add_form->connection = kv::TextInput("KV_DIALOG_URL");
    app.add_form->busy = true;
    app.add_form->status = std::string("testing");
    EXPECT_TRUE(kv::submit_add_database(app, kv::AddSubmit::Add, file).empty());
    EXPECT_EQ(app.add_form->status, kv::AddFormStatus(std::string("testing")));
    EXPECT_FALSE(loaded);
}

}  // namespace
