// The outcome tables of the health tool, run against the fake tool as a real
// child process.
#include "health/report.h"
#include "runner/health_tool.h"
#include "skivo/tool.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/file_util.h"
#include "support/process_util.h"
#include "proc/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::TaskErrorKind;

namespace {

const std::string& kUrl = kvtest::kToolTestUrl;

using kvtest::args_of;
using kvtest::FakeDir;
using kvtest::gone;
using kvtest::run_on_context;

std::expected<kv::ToolOutput, kv::TaskError> run_tool(const std::string& program, kv::HealthCommand cmd = kv::HealthCommand::SchemaInspect{},
                                                      std::chrono::seconds timeout = 15s,
                                                      std::optional<std::string> ssh = std::nullopt,
                                                      kv::ConnectionSource source = kv::ConnectionSource::Url{kUrl}) {
    return run_on_context(kv::run_health_tool(timeout, program, std::move(source), std::move(cmd), std::move(ssh)));
}

const fs::path kFixtures = fs::path(KAVLIN_SOURCE_DIR) / "tests/fakes/fixtures";

}  // namespace

TEST(HealthTool, ExitStatusTable) {
    struct Case {
        std::string behaviour;
        std::optional<TaskErrorKind> kind;  // none: success
        std::string detail;
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"exit=1\n", std::nullopt, ""},
        {"exit=2\nstderr=ruvok: 3 findings\\n\n", std::nullopt, ""},
        {"exit=3\nstderr=ruvok: could not connect to server\\n\n", TaskErrorKind::ConnectionFailed,
         "could not connect to server"},
        {"exit=3\nstderr=ruvok: connecting to postgresql://app:s3cret@db.example/shop failed\n",
         TaskErrorKind::ConnectionFailed, "connecting to REDACTED failed"},
        {"exit=64\n", TaskErrorKind::BadInvocation, ""},
        {"exit=64\nstderr=  ruvok: unknown flag --ash-hz\\n\n", TaskErrorKind::BadInvocation, "unknown flag --ash-hz"},
        {"exit=7\n", TaskErrorKind::UnexpectedOutput, "exit Some(7):"},
        {"exit=7\nstderr=ruvok: panicked\n", TaskErrorKind::UnexpectedOutput, "exit Some(7): panicked"},
        {"exit=255\nstderr=\\xFFbad\n", TaskErrorKind::UnexpectedOutput, "exit Some(255): \xEF\xBF\xBD" "bad"},
        {"signal=15\n", TaskErrorKind::UnexpectedOutput, "exit None:"},
        {"stderr=ruvok: dying\nsignal=9\n", TaskErrorKind::UnexpectedOutput, "exit None: dying"},
    };
    const std::string inspect = kvtest::read_file(kFixtures / "ruvok-inspect.json");
    for (const auto& c : cases) {
        FakeDir fake;
        fake.behave(c.behaviour);
        auto r = run_tool(fake.program);
        if (!c.kind) {
            ASSERT_TRUE(r) << c.behaviour << kv::fmt_task_error(r.error());
            EXPECT_EQ(r->text, inspect) << c.behaviour;
        } else {
            ASSERT_FALSE(r) << c.behaviour;
            EXPECT_EQ(r.error().kind, *c.kind) << c.behaviour;
            EXPECT_EQ(kv::task_error_detail(r.error()), c.detail) << c.behaviour;
        }
    }
}

TEST(HealthTool, InvalidUtf8OutputIsReplaced) {
    FakeDir fake;
    fake.behave("stdout={\"x\":\"\\xFF\\xC3\"}\n");
    auto r = run_tool(fake.program);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "{\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(HealthTool, StartFailures) {
    FakeDir dir;
    auto missing = (dir.dir / "no-such-ruvok").string();
    auto plain = dir.dir / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

    auto r = run_tool(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::HealthToolNotFound);
    EXPECT_EQ(kv::task_error_detail(r.error()), missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(kv::fmt_task_error(r.error()),
              "ruvok not found: " + missing +
                  ": No such file or directory (os error 2). Install: see the ruvok documentation \xE2\x80\x94 "
                  "or set RUVOK_BIN to its path");

    r = run_tool(plain.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::HealthToolNotFound);
    EXPECT_EQ(kv::task_error_detail(r.error()), plain.string() + ": Permission denied (os error 13)");

    r = run_tool("kavlin-test-no-such-ruvok-on-path");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::HealthToolNotFound);
}

TEST(HealthTool, TimeoutKillsAndReapsTheChild) {
    for (const char* behaviour : {"sleep=600\n", "close_pipes=1\nsleep=600\n"}) {
        // A loaded machine may not start the fake far enough to leave its
        // record within the time-out; a longer one is tried then, since the
        // pid to check comes from that record.
        for (std::chrono::seconds limit : {1s, 4s, 16s, 60s}) {
            FakeDir fake;
            fake.behave(behaviour);
            auto r = run_tool(fake.program, kv::HealthCommand::Inspect{}, limit);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, TaskErrorKind::TimedOut);
            EXPECT_EQ(kv::task_error_detail(r.error()), "no answer within " + std::to_string(limit.count()) + "s");
            auto records = fake.records();
            if (records.empty()) continue;
            ASSERT_EQ(records.size(), 1u);
            auto pid = records.front().find("pid");
            ASSERT_NE(pid, records.front().end());
            EXPECT_TRUE(gone(std::stoi(pid->second))) << behaviour;
            break;
        }
    }
}

TEST(HealthTool, AbandonedRunKillsTheChild) {
    FakeDir fake;
    fake.behave("sleep=600\n");
    {
        asio::io_context ctx;
        // Named arguments: g++ 12 mishandles temporaries converted into coroutine parameters.
        kv::ConnectionSource source = kv::ConnectionSource::Url{kUrl};
        kv::HealthCommand command = kv::HealthCommand::Inspect{};
        asio::co_spawn(ctx, kv::run_health_tool(60s, fake.program, std::move(source), std::move(command), {}),
                       [](std::exception_ptr, auto) {});
        // Run until the fake has started, then drop everything unfinished.
        ASSERT_TRUE(kvtest::eventually([&] {
            ctx.poll();
            return !fake.records().empty();
        }));
    }
    const auto pid = fake.only_pid();
    ASSERT_TRUE(pid);
    // The drop alone must end it: the fake would sleep for ten minutes.
    EXPECT_TRUE(kvtest::gone_within(*pid));
}

TEST(HealthTool, LargeStderrDoesNotStall) {
    FakeDir fake;
    fake.behave("stderr_bytes=4194304\nexit=3\n");
    auto r = run_tool(fake.program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(kv::task_error_detail(r.error()), std::string(kv::kToolStderrCap, 'e'));

    FakeDir ok;
    ok.behave("stderr_bytes=4194304\nstdout={}\n");
    auto r2 = run_tool(ok.program);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->text, "{}");
}

TEST(HealthTool, ArgumentsEnvironmentAndStdin) {
    struct Case {
        kv::HealthCommand cmd;
        std::vector<std::string> args;
        int timeout;
    };
    const Case cases[] = {
        {kv::HealthCommand::MonitorInspect{},
         {"inspect", "--json", "--ash-hz=0", "--interval=500ms", "--no-store", "--timeout=15s"}, 20},
        {kv::HealthCommand::Inspect{}, {"inspect", "--json", "--ash-hz=0", "--interval=1s", "--timeout=30s"}, 35},
        {kv::HealthCommand::Indexes{}, {"indexes", "--json", "--timeout=30s"}, 35},
        {kv::HealthCommand::Why{}, {"why", "--json"}, 30},
        {kv::HealthCommand::SchemaInspect{},
         {"inspect", "--json", "--profile=schema", "--no-store", "--fail-on=none", "--timeout=10s"}, 15},
        {kv::HealthCommand::Ask{"why is \"checkout\" slow? it's $HOME; rm -rf /"},
         {"ask", "--yes", "why is \"checkout\" slow? it's $HOME; rm -rf /"}, 120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cmd.timeout(), std::chrono::seconds(c.timeout));
        FakeDir fake;
        ASSERT_TRUE(run_tool(fake.program, c.cmd));
        auto rec = fake.only_record();
        EXPECT_EQ(args_of(rec), c.args);
        EXPECT_EQ(kvtest::value_of(rec, "env.DATABASE_URL"), kUrl);
        EXPECT_TRUE(rec.contains("unset.RUVOK_DATABASE_URL"));  // set in our own environment
        EXPECT_TRUE(rec.contains("unset.RUVOK_SSH_TUNNEL"));    // likewise
        EXPECT_EQ(kvtest::value_of(rec, "stdin"), "devnull");
    }

    FakeDir fake;
    ASSERT_TRUE(run_tool(fake.program, kv::HealthCommand::Why{}, 30s, "deploy@bastion:2222"));
    EXPECT_EQ(kvtest::value_of(fake.only_record(), "env.RUVOK_SSH_TUNNEL"), "deploy@bastion:2222");
}

TEST(HealthTool, RefusedBeforeAnyChild) {
    FakeDir fake;
    auto r = run_tool(fake.program, kv::HealthCommand::Inspect{}, 15s, std::nullopt,
                      kv::ConnectionSource::Env{"KAVLIN_TOOLS_TEST_UNSET_VARIABLE"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::EnvMissing);

    r = run_tool(fake.program, kv::HealthCommand::Inspect{}, 15s, std::nullopt,
                 kv::ConnectionSource::Url{std::string("postgresql://h/db\0-h evil", 25)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::BadInvocation);
    r = run_tool(fake.program, kv::HealthCommand::Inspect{}, 15s, std::string("bastion\0x", 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::BadInvocation);
    r = run_tool(fake.program, kv::HealthCommand::Ask{std::string("a\0b", 3)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::BadInvocation);

    EXPECT_TRUE(fake.records().empty());
}

TEST(HealthTool, EnvSourceIsResolved) {
    FakeDir fake;
    auto r = run_tool(fake.program, kv::HealthCommand::Inspect{}, 15s, std::nullopt,
                      kv::ConnectionSource::Env{"KAVLIN_TOOLS_TEST_URL"});
    ASSERT_TRUE(r) << kv::fmt_task_error(r.error());
    EXPECT_EQ(kvtest::value_of(fake.only_record(), "env.DATABASE_URL"), kUrl);
}

TEST(HealthTool, StripToolPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"ruvok: msg\n", "msg"},
        {"ruvok: ruvok: msg", "ruvok: msg"},
        {"Ruvok: msg", "Ruvok: msg"},
        {" \t\xE3\x80\x80ruvok: msg", "msg"},
        {"ruvok:msg", "ruvok:msg"},
        {"ruvok: ", "ruvok:"},  // trimmed first, so the prefix lacks its blank
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kv::strip_tool_prefix(in), out) << in;
}

TEST(HealthTool, ReportOfEachCommand) {
    FakeDir fake;
    auto out = run_tool(fake.program, kv::HealthCommand::Indexes{});
    ASSERT_TRUE(out);
    auto rep = kv::parse_tool_report(kv::HealthCommand::Indexes{}, out->text);
    ASSERT_TRUE(rep) << kv::fmt_task_error(rep.error());
    ASSERT_TRUE(rep->get<kv::ToolReport::Indexes>());
    EXPECT_EQ(rep->get<kv::ToolReport::Indexes>()->report->indexes.size(), 2u);

    out = run_tool(fake.program, kv::HealthCommand::Ask{"q"});
    ASSERT_TRUE(out);
    rep = kv::parse_tool_report(kv::HealthCommand::Ask{"q"}, out->text);
    ASSERT_TRUE(rep && rep->get<kv::ToolReport::Ask>());
    EXPECT_EQ(rep->get<kv::ToolReport::Ask>()->answer,
              kv::OutsideText::read(kvtest::read_file(kFixtures / "ruvok-ask.txt")));
}

// ---- the branching tool ----

TEST(ToolBinaries, ChosenFromTheEnvironment) {
    struct Case { std::optional<std::string> value; std::string ruvok, skivo; };
    const Case cases[] = {
        {std::nullopt, "ruvok", "skivo"},
        {"", "ruvok", "skivo"},
        {"\xFF/bin/tool", "ruvok", "skivo"},
        {" /opt/tool ", " /opt/tool ", " /opt/tool "},
        {"tool-on-path", "tool-on-path", "tool-on-path"},
    };
    for (const auto& c : cases) {
        // Test set-up only: nothing else runs in this process now.
        for (const char* name : {"RUVOK_BIN", "SKIVO_BIN"}) {
            if (c.value) ::setenv(name, c.value->c_str(), 1);
            else ::unsetenv(name);
        }
        EXPECT_EQ(kv::health_tool_binary(), c.ruvok);
        EXPECT_EQ(kv::branch_tool_binary(), c.skivo);
    }
    ::unsetenv("RUVOK_BIN");
    ::unsetenv("SKIVO_BIN");
}

TEST(ToolDeadline, FallsBackWhenUnrepresentable) {
    EXPECT_EQ(kv::tool_wait(std::chrono::seconds(35)), std::chrono::seconds(35));
    EXPECT_EQ(kv::tool_wait(std::chrono::seconds::max()), std::chrono::seconds(946'080'000));
}
