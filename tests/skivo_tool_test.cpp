// The outcome tables of the branching tool, run against the fake tool as a
// real child process.
#include "sanitize/sanitize.h"
#include "skivo/records.h"
#include "skivo/tool.h"
#include "support/fake_tool.h"
#include "support/process_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::TaskErrorKind;
using kvtest::args_of;
using kvtest::FakeDir;
using kvtest::gone;
using kvtest::run_on_context;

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
            EXPECT_EQ(e.kind, TaskErrorKind::BranchToolFailed);
            EXPECT_EQ(kv::task_error_detail(e), "refusing to run skivo with an unexpected project or branch name");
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
    EXPECT_EQ(branches[0].name, kv::OutsideText::read("main"));
    EXPECT_TRUE(branches[0].is_base);
    EXPECT_EQ(branches[1].parent_branch_id, kv::OutsideText::read("br-main"));
    EXPECT_EQ(branches[2].status, kv::OutsideText::read("failed"));
    auto rec = fake.only_record();
    EXPECT_EQ(args_of(rec), (std::vector<std::string>{"branch", "list", "shop", "--json"}));
    EXPECT_TRUE(rec.contains("unset.DATABASE_URL"));
    EXPECT_TRUE(rec.contains("unset.RUVOK_DATABASE_URL"));
    EXPECT_EQ(kvtest::value_of(rec, "stdin"), "devnull");

    for (const char* fixture : {"skivo-branch-get-envelope.json", "skivo-branch-get-bare.json"}) {
        FakeDir get(FAKE_SKIVO, "skivo");
        get.behave(std::string("stdout_fixture=") + fixture + "\n");
        auto one = run_branch(get.program, kv::BranchRequest::Get{"shop", "feature-x"});
        ASSERT_TRUE(as_branch(one)) << fixture;
        EXPECT_EQ(as_branch(one)->name, kv::OutsideText::read("feature-x"));
        EXPECT_EQ(as_branch(one)->connection_url, "postgresql://app:s3cret@branch-feature.example:5432/shop");
        EXPECT_EQ(args_of(get.only_record()),
                  (std::vector<std::string>{"branch", "get", "shop", "feature-x", "--json"}));
    }
}

// Every text of a branch but its connection string, as the screens take them.
std::vector<std::string> shown_texts(const kv::Branch& b) {
    std::vector<std::string> out;
    kv::json::for_each_outside_text(b, [&](const kv::OutsideText& t) { out.push_back(kv::shown(t)); });
    return out;
}

// A tool that echoes a branch's connection string in every field: the
// screens get every field but that string itself redacted.
TEST(BranchTool, EveryTextButTheConnectionStringIsRedactedWhenShown) {
    const std::string url = "postgresql://app:s3cret@branch.example/shop";
    FakeDir fake(FAKE_SKIVO, "skivo");
    fake.behave("fixture_suffix=-echo\necho=@URL@\necho_value=" + url + "\n");
    auto want_list = kv::parse_branch_list(kvtest::fixture_with("skivo-branch-list-echo.json", "@URL@", "REDACTED"));
    auto want_branch =
        kv::parse_branch_answer(kvtest::fixture_with("skivo-branch-get-envelope-echo.json", "@URL@", "REDACTED"));
    ASSERT_TRUE(want_list && want_branch);

    auto list = run_branch(fake.program, kv::BranchRequest::List{"shop"});
    ASSERT_TRUE(as_list(list)) << kv::fmt_task_error(as_list(list).error());
    ASSERT_EQ(as_list(list)->size(), want_list->size());
    for (std::size_t i = 0; i < want_list->size(); ++i) {
        EXPECT_EQ(shown_texts((*as_list(list))[i]), shown_texts((*want_list)[i])) << i;
        EXPECT_EQ((*as_list(list))[i].connection_url, url) << "held as it came, to connect with";
    }
    auto got = run_branch(fake.program, kv::BranchRequest::Get{"shop", "feature-x"});
    ASSERT_TRUE(as_branch(got)) << kv::fmt_task_error(as_branch(got).error());
    EXPECT_EQ(shown_texts(*as_branch(got)), shown_texts(*want_branch));
    EXPECT_EQ(as_branch(got)->connection_url, url);

    // A branch without a connection string still loses a password it shows.
    kv::Branch bare;
    bare.status = kv::OutsideText::read("see postgres://u:pw@h/db", kv::kBranchTextBytes);
    EXPECT_EQ(kv::shown(bare.status), "see postgres://u:REDACTED@h/db");
}

// A branch's texts are held as they came and hidden when shown, with every
// password the session knows by then: another branch's in the same list, and
// one that a later answer brings.
TEST(BranchTool, ABranchQuotingAnotherBranchesPasswordIsHiddenOnceBothAreKnown) {
    FakeDir fake(FAKE_SKIVO, "skivo");
    fake.behave(R"(stdout={"branches": [{"id": "a", "name": "alpha", "status": "copied from Beta6pw-list, )"
                R"(then Gamma6pw-late", "connection_url": "postgresql://app:Alpha6pw-list@a.example/shop"}, )"
                R"({"id": "b", "name": "beta", "status": "login Alpha6pw-list", )"
                R"("connection_url": "postgresql://app:Beta6pw-list@b.example/shop"}]})"
                "\n");
    auto list = run_branch(fake.program, kv::BranchRequest::List{"shop"});
    ASSERT_TRUE(as_list(list)) << kv::fmt_task_error(as_list(list).error());
    const kv::Branch& alpha = (*as_list(list))[0];
    const kv::Branch& beta = (*as_list(list))[1];
    EXPECT_EQ(kv::shown(beta.status), "login REDACTED");
    EXPECT_EQ(kv::shown(alpha.status), "copied from REDACTED, then Gamma6pw-late");

    FakeDir get(FAKE_SKIVO, "skivo");
    get.behave(R"(stdout={"name": "gamma", "connection_url": "postgresql://app:Gamma6pw-late@g.example/shop"})"
               "\n");
    ASSERT_TRUE(as_branch(run_branch(get.program, kv::BranchRequest::Get{"shop", "gamma"})));
    EXPECT_EQ(kv::shown(alpha.status), "copied from REDACTED, then REDACTED");
}

// Every failure of the tool, its own words or output it cannot be read by,
// names skivo.
TEST(BranchTool, FailureTable) {
    struct Case {
        std::string behaviour;
        bool list;
        std::string detail;  // the whole detail, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"stdout=\nexit=1\n", true, "skivo failed"},
        {"stdout=\nstderr=\\n   \\r\\n  skivo: project shop not found  \\r\\nsecond line\\n\nexit=2\n", true,
         "project shop not found"},
        {"stdout=\nstderr=skivo: \\nnext\nexit=1\n", true, "skivo:"},
        {"stdout=\nstderr=token=abc password=hunter2\nexit=1\n", true, "token=abc password=REDACTED"},
        {"stdout=\nsignal=15\n", true, "skivo failed"},
        {"stdout=null\n", true, "branch list: "},
        {"stdout=\n", true, "branch list: "},
        {"stdout=[1]\n", false, "branch: "},
        {"stdout=log line\n", false, "branch: "},
    };
    for (const auto& c : cases) {
        FakeDir fake(FAKE_SKIVO, "skivo");
        fake.behave(c.behaviour);
        auto r = run_branch(fake.program, c.list ? kv::BranchRequest(kv::BranchRequest::List{"shop"})
                                                 : kv::BranchRequest(kv::BranchRequest::Get{"shop", "x"}));
        const kv::TaskError* e = nullptr;
        if (c.list) { ASSERT_FALSE(as_list(r)) << c.behaviour; e = &as_list(r).error(); }
        else { ASSERT_FALSE(as_branch(r)) << c.behaviour; e = &as_branch(r).error(); }
        EXPECT_EQ(e->kind, TaskErrorKind::BranchToolFailed) << c.behaviour;
        if (c.detail.ends_with(": ")) {
            EXPECT_TRUE(kv::task_error_detail(*e).starts_with(c.detail)) << c.behaviour << " -> " << kv::task_error_detail(*e);
            EXPECT_TRUE(kv::task_error_detail(*e).ends_with("(is skivo older than kavlin?)")) << kv::task_error_detail(*e);
        } else {
            EXPECT_EQ(kv::task_error_detail(*e), c.detail) << c.behaviour;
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

    // Whether the timed-out child is gone can be told only of one that got
    // as far as writing its record (its pid) before the time-out; on a busy
    // machine one may not, and the run is tried again with a longer one.
    bool started = false;
    for (std::chrono::seconds limit = 1s; !started && limit <= 16s; limit *= 2) {
        FakeDir slow(FAKE_SKIVO, "skivo");
        slow.behave("stdout=\nsleep=600\n");
        r = run_branch(slow.program, kv::BranchRequest::List{"shop"}, limit);
        ASSERT_FALSE(as_list(r));
        EXPECT_EQ(as_list(r).error().kind, TaskErrorKind::TimedOut);
        EXPECT_EQ(kv::task_error_detail(as_list(r).error()), "skivo gave no answer within " + std::to_string(limit.count()) + "s");
        const auto records = slow.records();
        ASSERT_LE(records.size(), 1u);
        if (records.empty()) continue;
        started = true;
        const auto pid = records.front().find("pid");
        ASSERT_NE(pid, records.front().end());
        EXPECT_TRUE(gone(std::stoi(pid->second)));
    }
    EXPECT_TRUE(started) << "the fake never got to write its record before the time-out";

    FakeDir odd(FAKE_SKIVO, "skivo");
    odd.behave("stdout={\"name\":\"x\\xFF\"}\n");
    r = run_branch(odd.program, kv::BranchRequest::Get{"shop", "x"});
    ASSERT_TRUE(as_branch(r));
    EXPECT_EQ(as_branch(r)->name, kv::OutsideText::read("x\xEF\xBF\xBD"));
}

TEST(BranchTool, TaskReturnsExactlyOneOutcome) {
    FakeDir fake(FAKE_SKIVO, "skivo");
    // Named requests: g++ 12 mishandles temporaries converted inside co_await.
    const kv::BranchRequest list = kv::BranchRequest::List{"shop"};
    const kv::BranchRequest get = kv::BranchRequest::Get{"shop", "-bad"};
    std::vector<kv::BranchOutcome> outcomes;
    run_on_context([&]() -> asio::awaitable<int> {
        auto first = co_await kv::branches_task(fake.program, 4, list);
        outcomes.push_back(std::move(first));
        auto second = co_await kv::branches_task(fake.program, 5, get);
        outcomes.push_back(std::move(second));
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
    EXPECT_EQ(as_branch(opened.result).error().kind, TaskErrorKind::BranchToolFailed);
}

