// The outcome tables of the health tool and the branching tool, run against
// the fake tools as real child processes.
#include "file_util.h"
#include "health/report.h"
#include "runner/health_tool.h"
#include "skivo/tool.h"
#include "util/process.h"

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

const std::string kUrl = "postgresql://app:s3cret@db.example/shop";

// Set up before main and before any thread: the variables our own environment
// holds that must never reach a tool, and one the tests resolve.
const bool environment_ready = [] {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("RUVOK_SSH_TUNNEL", "parent-tunnel", 1);
    ::setenv("RUVOK_DATABASE_URL", "postgresql://parent:parentpw@h/db", 1);
    ::setenv("DATABASE_URL", "postgresql://parent:parentpw@h/db", 1);
    ::setenv("KAVLIN_TOOLS_TEST_URL", kUrl.c_str(), 1);
    ::unsetenv("RUVOK_BIN");
    ::unsetenv("SKIVO_BIN");
    return true;
}();

// A directory holding a link to a fake tool, its orders and its records.
struct FakeDir {
    fs::path dir;
    explicit FakeDir(const char* fake = FAKE_RUVOK, const char* name = "ruvok") {
        std::string tmpl = (fs::temp_directory_path() / "kv-tools-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        fs::create_symlink(fake, dir / name);
        program = (dir / name).string();
    }
    ~FakeDir() { fs::remove_all(dir); }

    void behave(const std::string& lines) { std::ofstream(dir / "behaviour") << lines; }

    // Every run's record, as key -> values.
    std::vector<std::multimap<std::string, std::string>> records() const {
        std::vector<std::multimap<std::string, std::string>> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.path().filename().string().starts_with("record-")) continue;
            std::ifstream in(e.path());
            std::multimap<std::string, std::string> rec;
            std::string line;
            while (std::getline(in, line)) {
                auto eq = line.find('=');
                rec.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
            }
            out.push_back(std::move(rec));
        }
        return out;
    }
    std::multimap<std::string, std::string> only_record() const {
        auto r = records();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::multimap<std::string, std::string>{} : r.front();
    }

    std::string program;
};

std::vector<std::string> args_of(const std::multimap<std::string, std::string>& rec) {
    std::vector<std::string> out;
    auto [a, b] = rec.equal_range("arg");
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
}

template <class T>
T run_on_context(asio::awaitable<T> op) {
    asio::io_context ctx;
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
    });
    std::thread helper([&] { ctx.run(); });
    ctx.run();
    helper.join();
    return std::move(*result);
}

std::expected<kv::ToolOutput, kv::TaskError> run_tool(const std::string& program, kv::HealthCommand cmd = kv::HealthCommand::SchemaInspect{},
                                                      std::chrono::seconds timeout = 15s,
                                                      std::optional<std::string> ssh = std::nullopt,
                                                      kv::ConnectionSource source = kv::ConnectionSource::Url{kUrl}) {
    return run_on_context(kv::run_health_tool(timeout, program, std::move(source), std::move(cmd), std::move(ssh)));
}

bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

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
            EXPECT_EQ(r.error().detail, c.detail) << c.behaviour;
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
    EXPECT_EQ(r.error().detail, missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(kv::fmt_task_error(r.error()),
              "ruvok not found: " + missing +
                  ": No such file or directory (os error 2). Install: see the ruvok documentation \xE2\x80\x94 "
                  "or set RUVOK_BIN to its path");

    r = run_tool(plain.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::HealthToolNotFound);
    EXPECT_EQ(r.error().detail, plain.string() + ": Permission denied (os error 13)");

    r = run_tool("kavlin-test-no-such-ruvok-on-path");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::HealthToolNotFound);
}

TEST(HealthTool, TimeoutKillsAndReapsTheChild) {
    for (const char* behaviour : {"sleep=30\n", "close_pipes=1\nsleep=30\n"}) {
        FakeDir fake;
        fake.behave(behaviour);
        auto r = run_tool(fake.program, kv::HealthCommand::Inspect{}, 1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TaskErrorKind::TimedOut);
        EXPECT_EQ(r.error().detail, "no answer within 1s");
        auto rec = fake.only_record();
        int pid = std::stoi(rec.find("pid")->second);
        EXPECT_TRUE(gone(pid)) << behaviour;
    }
}

TEST(HealthTool, AbandonedRunKillsTheChild) {
    FakeDir fake;
    fake.behave("sleep=30\n");
    {
        asio::io_context ctx;
        // Named arguments: g++ 12 mishandles temporaries converted into coroutine parameters.
        kv::ConnectionSource source = kv::ConnectionSource::Url{kUrl};
        kv::HealthCommand command = kv::HealthCommand::Inspect{};
        asio::co_spawn(ctx, kv::run_health_tool(60s, fake.program, std::move(source), std::move(command), {}),
                       [](std::exception_ptr, auto) {});
        // Run until the fake has started, then drop everything unfinished.
        while (fake.records().empty()) ctx.run_for(20ms);
    }
    int pid = std::stoi(fake.only_record().find("pid")->second);
    kv::proc::kill_all_children();
    EXPECT_TRUE(gone(pid));
}

TEST(HealthTool, LargeStderrDoesNotStall) {
    FakeDir fake;
    fake.behave("stderr_bytes=4194304\nexit=3\n");
    auto r = run_tool(fake.program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(r.error().detail, std::string(kv::kToolStderrCap, 'e'));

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
        EXPECT_EQ(rec.find("env.DATABASE_URL")->second, kUrl);
        EXPECT_TRUE(rec.contains("unset.RUVOK_DATABASE_URL"));  // set in our own environment
        EXPECT_TRUE(rec.contains("unset.RUVOK_SSH_TUNNEL"));    // likewise
        EXPECT_EQ(rec.find("stdin")->second, "devnull");
    }

    FakeDir fake;
    ASSERT_TRUE(run_tool(fake.program, kv::HealthCommand::Why{}, 30s, "deploy@bastion:2222"));
    EXPECT_EQ(fake.only_record().find("env.RUVOK_SSH_TUNNEL")->second, "deploy@bastion:2222");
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
    EXPECT_EQ(fake.only_record().find("env.DATABASE_URL")->second, kUrl);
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
    EXPECT_EQ(rep->get<kv::ToolReport::Ask>()->answer, kvtest::read_file(kFixtures / "ruvok-ask.txt"));
}

// ---- the branching tool ----

namespace {

kv::BranchResult run_branch(const std::string& program, kv::BranchRequest req, std::chrono::seconds timeout = 20s) {
    return run_on_context(kv::run_branch_tool(program, std::move(req), timeout));
}

const std::expected<std::vector<kv::Branch>, kv::TaskError>& as_list(const kv::BranchResult& r) {
    return std::get<0>(r);
}
const std::expected<kv::Branch, kv::TaskError>& as_branch(const kv::BranchResult& r) { return std::get<1>(r); }

}  // namespace

TEST(BranchTool, NameCheckRefusesBeforeAnyChild) {
    const std::string long64(64, 'a');
    EXPECT_TRUE(kv::valid_branch_tool_name(long64));
    EXPECT_TRUE(kv::valid_branch_tool_name("Feature_x-1"));
    const std::string bad[] = {std::string(65, 'a'), "", "-x", "a b", "a.b", "a/b", "\xC3\xA9t\xC3\xA9", "a\nb"};
    for (const auto& name : bad) {
        EXPECT_FALSE(kv::valid_branch_tool_name(name)) << name;
        FakeDir fake(FAKE_SKIVO, "skivo");
        for (kv::BranchRequest req : {kv::BranchRequest(kv::BranchRequest::List{name}),
                                      kv::BranchRequest(kv::BranchRequest::Get{name, "main"}),
                                      kv::BranchRequest(kv::BranchRequest::Get{"shop", name})}) {
            auto r = run_branch(fake.program, req);
            const kv::TaskError& e =
                r.index() == 0 ? as_list(r).error() : as_branch(r).error();
            EXPECT_EQ(e.kind, TaskErrorKind::BadInvocation);
            EXPECT_EQ(e.detail, "refusing to run skivo with an unexpected project or branch name");
        }
        EXPECT_TRUE(fake.records().empty());
    }
}

TEST(BranchTool, ListAndGet) {
    FakeDir fake(FAKE_SKIVO, "skivo");
    auto list = run_branch(fake.program, kv::BranchRequest::List{"shop"});
    ASSERT_TRUE(as_list(list)) << kv::fmt_task_error(as_list(list).error());
    const auto& branches = *as_list(list);
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0].name, "main");
    EXPECT_TRUE(branches[0].is_base);
    EXPECT_EQ(branches[1].parent_branch_id, "br-main");
    EXPECT_EQ(branches[2].status, "failed");
    auto rec = fake.only_record();
    EXPECT_EQ(args_of(rec), (std::vector<std::string>{"branch", "list", "shop", "--json"}));
    EXPECT_TRUE(rec.contains("unset.DATABASE_URL"));
    EXPECT_TRUE(rec.contains("unset.RUVOK_DATABASE_URL"));
    EXPECT_EQ(rec.find("stdin")->second, "devnull");

    for (const char* fixture : {"skivo-branch-get-envelope.json", "skivo-branch-get-bare.json"}) {
        FakeDir get(FAKE_SKIVO, "skivo");
        get.behave(std::string("stdout_fixture=") + fixture + "\n");
        auto one = run_branch(get.program, kv::BranchRequest::Get{"shop", "feature-x"});
        ASSERT_TRUE(as_branch(one)) << fixture;
        EXPECT_EQ(as_branch(one)->name, "feature-x");
        EXPECT_EQ(as_branch(one)->connection_url, "postgresql://app:s3cret@branch-feature.example:5432/shop");
        EXPECT_EQ(args_of(get.only_record()),
                  (std::vector<std::string>{"branch", "get", "shop", "feature-x", "--json"}));
    }
}

TEST(BranchTool, FailureTable) {
    struct Case {
        std::string behaviour;
        bool list;
        TaskErrorKind kind;
        std::string detail_prefix;
    };
    const Case cases[] = {
        {"stdout=\nexit=1\n", true, TaskErrorKind::BranchToolFailed, "skivo failed"},
        {"stdout=\nstderr=\\n   \\r\\n  skivo: project shop not found  \\r\\nsecond line\\n\nexit=2\n", true,
         TaskErrorKind::BranchToolFailed, "project shop not found"},
        {"stdout=\nstderr=skivo: \\nnext\nexit=1\n", true, TaskErrorKind::BranchToolFailed, "skivo:"},
        {"stdout=\nstderr=token=abc password=hunter2\nexit=1\n", true, TaskErrorKind::BranchToolFailed,
         "token=abc password=REDACTED"},
        {"stdout=\nsignal=15\n", true, TaskErrorKind::BranchToolFailed, "skivo failed"},
        {"stdout=null\n", true, TaskErrorKind::UnexpectedOutput, "branch list: "},
        {"stdout=\n", true, TaskErrorKind::UnexpectedOutput, "branch list: "},
        {"stdout=[1]\n", false, TaskErrorKind::UnexpectedOutput, "branch: "},
        {"stdout=log line\n", false, TaskErrorKind::UnexpectedOutput, "branch: "},
    };
    for (const auto& c : cases) {
        FakeDir fake(FAKE_SKIVO, "skivo");
        fake.behave(c.behaviour);
        auto r = run_branch(fake.program, c.list ? kv::BranchRequest(kv::BranchRequest::List{"shop"})
                                                 : kv::BranchRequest(kv::BranchRequest::Get{"shop", "x"}));
        const kv::TaskError* e = nullptr;
        if (c.list) { ASSERT_FALSE(as_list(r)) << c.behaviour; e = &as_list(r).error(); }
        else { ASSERT_FALSE(as_branch(r)) << c.behaviour; e = &as_branch(r).error(); }
        EXPECT_EQ(e->kind, c.kind) << c.behaviour;
        EXPECT_TRUE(e->detail.starts_with(c.detail_prefix)) << c.behaviour << " -> " << e->detail;
        if (c.kind == TaskErrorKind::BranchToolFailed) {
            EXPECT_EQ(e->detail, c.detail_prefix);
        }
    }
}

TEST(BranchTool, MissingProgramTimeoutAndInvalidUtf8) {
    FakeDir dir(FAKE_SKIVO, "skivo");
    auto missing = (dir.dir / "nope").string();
    auto r = run_branch(missing, kv::BranchRequest::List{"shop"});
    ASSERT_FALSE(as_list(r));
    EXPECT_EQ(kv::fmt_task_error(as_list(r).error()),
              "skivo not found: " + missing + ": No such file or directory (os error 2)");

    FakeDir slow(FAKE_SKIVO, "skivo");
    slow.behave("stdout=\nsleep=30\n");
    r = run_branch(slow.program, kv::BranchRequest::List{"shop"}, 1s);
    ASSERT_FALSE(as_list(r));
    EXPECT_EQ(as_list(r).error().kind, TaskErrorKind::TimedOut);
    EXPECT_EQ(as_list(r).error().detail, "skivo gave no answer within 1s");
    EXPECT_TRUE(gone(std::stoi(slow.only_record().find("pid")->second)));

    FakeDir odd(FAKE_SKIVO, "skivo");
    odd.behave("stdout={\"name\":\"x\\xFF\"}\n");
    r = run_branch(odd.program, kv::BranchRequest::Get{"shop", "x"});
    ASSERT_TRUE(as_branch(r));
    EXPECT_EQ(as_branch(r)->name, "x\xEF\xBF\xBD");
}

TEST(BranchTool, TaskReturnsExactlyOneOutcome) {
    FakeDir fake(FAKE_SKIVO, "skivo");
    // Named requests: g++ 12 mishandles temporaries converted inside co_await.
    const kv::BranchRequest list = kv::BranchRequest::List{"shop"};
    const kv::BranchRequest get = kv::BranchRequest::Get{"shop", "-bad"};
    std::vector<kv::BranchOutcome> outcomes;
    run_on_context([&]() -> asio::awaitable<int> {
        outcomes.push_back(co_await kv::branches_task(fake.program, 4, list));
        outcomes.push_back(co_await kv::branches_task(fake.program, 5, get));
        co_return 0;
    }());
    ASSERT_EQ(outcomes.size(), 2u);
    const auto& listed = outcomes[0];
    EXPECT_EQ(listed.database, 4u);
    ASSERT_EQ(listed.result.index(), 0u);
    ASSERT_TRUE(as_list(listed.result));
    EXPECT_EQ(as_list(listed.result)->size(), 3u);
    const auto& opened = outcomes[1];
    EXPECT_EQ(opened.database, 5u);
    ASSERT_EQ(opened.result.index(), 1u);
    EXPECT_EQ(as_branch(opened.result).error().kind, TaskErrorKind::BadInvocation);
}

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
