// The background tasks the main loop starts, run by the program's runtime
// against the fake companion tools: permits, time-outs, exit codes, what each
// task hands the tool, the branching tool's events, and the order of SQL
// requests, and the database thread's server of them.
#include "health/records.h"
#include "main/runtime.h"
#include "main/tasks.h"
#include "sanitize/sanitize.h"
#include "support/app_builder.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/process_util.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::App;
using kv::AppEvent;
using kv::Effect;
using kv::HealthJob;
using kv::TaskErrorKind;

// Databases whose connection string the tests resolve from KAVLIN_TOOLS_TEST_URL.
App app_for(const std::string& ruvok, std::size_t n) {
    App app = kvtest::AppBuilder().databases(n).build();
    for (auto& db : app.databases) db.source = kv::ConnectionSource::Env{"KAVLIN_TOOLS_TEST_URL"};
    app.ruvok_bin = ruvok;
    return app;
}

Effect status_check(std::size_t db) {
    return Effect::RunHealthTool{HealthJob::StatusCheck, db, kv::HealthCommand::MonitorInspect{}};
}

struct Tasks : ::testing::Test {
    std::pair<kv::Sender<AppEvent>, kv::Receiver<AppEvent>> ch = kv::channel<AppEvent>();

    AppEvent next(std::chrono::seconds bound = 30s) {
        auto e = ch.second.recv_until(std::chrono::steady_clock::now() + bound);
        if (!e) throw std::runtime_error("no event within the bound");
        return std::move(*e);
    }
    AppEvent::NewDatabaseChecked next_checked() {
        auto e = next();
        auto* checked = e.get<AppEvent::NewDatabaseChecked>();
        if (!checked) throw std::runtime_error("not a NewDatabaseChecked");
        return std::move(*checked);
    }
    AppEvent::HealthDone next_health() {
        auto e = next(60s);
        auto* done = e.get<AppEvent::HealthDone>();
        if (!done) throw std::runtime_error("not a HealthDone");
        return std::move(*done);
    }
};

std::int64_t ns(const std::multimap<std::string, std::string>& rec, const std::string& key) {
    auto it = rec.find(key);
    return it == rec.end() ? -1 : std::stoll(it->second);
}

TEST_F(Tasks, OnePermitRunsTheChecksOneAfterAnother) {
    kvtest::FakeDir fake;
    fake.behave("sleep=1\n");
    App app = app_for(fake.program, 3);
    kv::Runtime runtime(ch.first, 1);
    for (std::size_t i = 0; i < 3; ++i) runtime.start(status_check(i), app);

    std::vector<std::size_t> answered;
    for (int i = 0; i < 3; ++i) {
        auto done = next_health();
        ASSERT_TRUE(done.result) << kv::fmt_task_error(done.result.error());
        EXPECT_TRUE(done.result->get<kv::ToolReport::Inspect>());
        answered.push_back(done.database);
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::size_t>{0, 1, 2}));

    auto records = fake.records();
    ASSERT_EQ(records.size(), 3u);
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return ns(a, "start_ns") < ns(b, "start_ns"); });
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        ASSERT_GT(ns(records[i], "end_ns"), 0);
        EXPECT_LE(ns(records[i], "end_ns"), ns(records[i + 1], "start_ns")) << "runs " << i << " and " << i + 1 << " overlap";
    }
}

TEST_F(Tasks, TwoPermitsLetTwoRunAtOnce) {
    // The counterpart of the test above, so it cannot pass by running everything in turn.
    // Each run waits for the test's word, given only once both have started.
    kvtest::FakeDir fake;
    fake.behave("wait_for=go\n");
    App app = app_for(fake.program, 2);
    kv::Runtime runtime(ch.first, 2);
    for (std::size_t i = 0; i < 2; ++i) runtime.start(status_check(i), app);
    EXPECT_TRUE(kvtest::eventually([&] { return fake.records().size() == 2; }));
    std::ofstream(fake.dir / "go").flush();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_health().result);
    auto r = fake.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_LT(std::max(ns(r[0], "start_ns"), ns(r[1], "start_ns")), std::min(ns(r[0], "end_ns"), ns(r[1], "end_ns")));
}

TEST_F(Tasks, AStatusCheckThatHangsTimesOutAfterTwentySeconds) {
    kvtest::FakeDir fake;
    fake.behave("sleep=600\n");
    App app = app_for(fake.program, 1);
    kv::Runtime runtime(ch.first, 3);
    runtime.start(status_check(0), app);
    auto done = next_health();
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error(), (kv::task_error(TaskErrorKind::TimedOut, "no answer within 20s")));
    const auto pid = fake.only_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(kvtest::gone_within(*pid));
}

TEST_F(Tasks, ExitCodesOneAndTwoCarryAReport) {
    for (int code : {1, 2}) {
        kvtest::FakeDir fake;
        fake.behave("exit=" + std::to_string(code) + "\n");
        App app = app_for(fake.program, 1);
        kv::Runtime runtime(ch.first, 1);
        runtime.start(Effect::RunHealthTool{HealthJob::FullInspect, 0, kv::HealthCommand::Inspect{}}, app);
        auto done = next_health();
        EXPECT_EQ(done.job, HealthJob::FullInspect);
        ASSERT_TRUE(done.result) << code << ": " << kv::fmt_task_error(done.result.error());
        EXPECT_TRUE(done.result->get<kv::ToolReport::Inspect>()) << code;
    }
}

TEST_F(Tasks, EachTaskGetsItsDatabasesSourceAndJumpHost) {
    kvtest::FakeDir fake;
    App app = app_for(fake.program, 2);
    app.databases[1].source = kv::ConnectionSource::Url{"postgresql://u:branchpw@branch.example/db"};
    app.databases[1].profile.ssh = "deploy@bastion:2222";
    kv::Runtime runtime(ch.first, 1);
    runtime.start(status_check(1), app);
    ASSERT_TRUE(next_health().result);
    auto rec = fake.only_record();
    EXPECT_EQ(kvtest::value_of(rec, "env.DATABASE_URL"), "postgresql://u:branchpw@branch.example/db");
    EXPECT_EQ(kvtest::value_of(rec, "env.RUVOK_SSH_TUNNEL"), "deploy@bastion:2222");
}

TEST_F(Tasks, TheNewDatabaseCheckComesBackWithItsCandidate) {
    kvtest::FakeDir fake;
    App app = app_for(fake.program, 0);
    const kv::DatabaseCandidate candidate{"shop", kv::ConnectionSource::Url{kvtest::kToolTestUrl}, "SHOP_URL",
                                          kv::Stage::Prod, true, 41};
    kv::Runtime runtime(ch.first, 1);
    runtime.start(Effect::CheckNewDatabase{candidate}, app);
    auto checked = next_checked();
    EXPECT_EQ(checked.candidate, candidate);
    ASSERT_TRUE(checked.result);
    EXPECT_TRUE(checked.result->get<kv::ToolReport::Inspect>());
    auto rec = fake.only_record();
    auto args = kvtest::args_of(rec);
    EXPECT_NE(std::find(args.begin(), args.end(), "--profile=schema"), args.end());
    EXPECT_EQ(kvtest::value_of(rec, "env.DATABASE_URL"), kvtest::kToolTestUrl);
    EXPECT_NE(rec.find("unset.RUVOK_SSH_TUNNEL"), rec.end());
}

// Every text of `report` that a screen may show, as it is shown.
template <class T>
std::vector<std::string> shown_texts(const T& report) {
    std::vector<std::string> out;
    kv::json::for_each_outside_text(report, [&](const kv::OutsideText& t) { out.push_back(kv::shown(t)); });
    return out;
}

// The report the screens get from a tool that prints `fixture` with the
// connection string it was given, `url`, in every text: the document as the
// tool sent it, each text of which a screen shows with "REDACTED" in the
// string's place.
void expect_shown_redacted(const kv::ToolReport& got, const kv::HealthCommand& command, const std::string& fixture,
                           const std::string& url) {
    auto sent = kv::parse_tool_report(command, kvtest::fixture_with(fixture, "@URL@", url));
    ASSERT_TRUE(sent) << kv::fmt_task_error(sent.error());
    auto want = kv::parse_tool_report(command, kvtest::fixture_with(fixture, "@URL@", "REDACTED"));
    ASSERT_TRUE(want) << kv::fmt_task_error(want.error());
    auto same = [&](const auto& got_value, const auto& sent_value, const auto& want_value) {
        EXPECT_EQ(got_value, sent_value) << fixture;
        EXPECT_EQ(shown_texts(got_value), shown_texts(want_value)) << fixture;
    };
    if (auto* w = want->get<kv::ToolReport::Inspect>()) {
        ASSERT_TRUE(got.get<kv::ToolReport::Inspect>()) << fixture;
        same(*got.get<kv::ToolReport::Inspect>()->context, *sent->get<kv::ToolReport::Inspect>()->context, *w->context);
    } else if (auto* w = want->get<kv::ToolReport::Indexes>()) {
        ASSERT_TRUE(got.get<kv::ToolReport::Indexes>()) << fixture;
        same(*got.get<kv::ToolReport::Indexes>()->report, *sent->get<kv::ToolReport::Indexes>()->report, *w->report);
    } else if (auto* w = want->get<kv::ToolReport::Why>()) {
        ASSERT_TRUE(got.get<kv::ToolReport::Why>()) << fixture;
        same(*got.get<kv::ToolReport::Why>()->report, *sent->get<kv::ToolReport::Why>()->report, *w->report);
    } else {
        ASSERT_TRUE(got.get<kv::ToolReport::Ask>()) << fixture;
        same(got.get<kv::ToolReport::Ask>()->answer, sent->get<kv::ToolReport::Ask>()->answer,
             want->get<kv::ToolReport::Ask>()->answer);
    }
}

TEST_F(Tasks, EveryTextTheToolEchoesIsShownRedacted) {
    kvtest::FakeDir fake;
    fake.behave("fixture_suffix=-echo\necho=@URL@\n");
    App app = app_for(fake.program, 1);
    kv::Runtime runtime(ch.first, 1);
    struct Case {
        HealthJob job;
        kv::HealthCommand command;
        const char* fixture;
    };
    const Case cases[] = {{HealthJob::StatusCheck, kv::HealthCommand::MonitorInspect{}, "ruvok-inspect-echo.json"},
                          {HealthJob::IndexesJob, kv::HealthCommand::Indexes{}, "ruvok-indexes-echo.json"},
                          {HealthJob::WhyJob, kv::HealthCommand::Why{}, "ruvok-why-echo.json"},
                          {HealthJob::AskJob, kv::HealthCommand::Ask{"why?"}, "ruvok-ask-echo.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        runtime.start(Effect::RunHealthTool{c.job, 0, c.command}, app);
        auto done = next_health();
        ASSERT_TRUE(done.result) << kv::fmt_task_error(done.result.error());
        expect_shown_redacted(*done.result, c.command, c.fixture, kvtest::kToolTestUrl);
    }

    // The dialog's test of a pasted string: the same, with that string as the secret.
    const kv::DatabaseCandidate candidate{"shop", kv::ConnectionSource::Url{"postgresql://app:Pw%2F1@db/shop"},
                                          std::nullopt, std::nullopt, false, 3};
    runtime.start(Effect::CheckNewDatabase{candidate}, app);
    auto checked = next_checked();
    ASSERT_TRUE(checked.result);
    expect_shown_redacted(*checked.result, kv::HealthCommand::SchemaInspect{}, "ruvok-inspect-echo.json",
                          "postgresql://app:Pw%2F1@db/shop");
}

TEST_F(Tasks, TheNewDatabaseCheckRefusesAStringOurClientCannotRead) {
    kvtest::FakeDir fake;
    App app = app_for(fake.program, 0);
    kv::Runtime runtime(ch.first, 1);
    // A '/' in the password ends the URL's authority: host "app", port "Canary".
    const kv::DatabaseCandidate candidate{"shop", kv::ConnectionSource::Url{"postgresql://app:Canary/Pw@host:5432/db"},
                                          std::nullopt, std::nullopt, true, 5};
    runtime.start(Effect::CheckNewDatabase{candidate}, app);
    auto checked = next_checked();
    EXPECT_EQ(checked.candidate, candidate);
    ASSERT_FALSE(checked.result);
    EXPECT_EQ(checked.result.error(),
              (kv::task_error(TaskErrorKind::BadInvocation,
                              "invalid connection string: invalid port (takes a number from 1 to 65535)")));
    // A barrier: a check that does run, after the refused one, so a tool run
    // of the refused candidate would have left its record by now.
    runtime.start(Effect::CheckNewDatabase{kv::DatabaseCandidate{"ok", kv::ConnectionSource::Url{kvtest::kToolTestUrl},
                                                                 std::nullopt, std::nullopt, false, 6}},
                  app);
    ASSERT_TRUE(next_checked().result);
    EXPECT_EQ(kvtest::value_of(fake.only_record(), "env.DATABASE_URL"), kvtest::kToolTestUrl);
}

TEST_F(Tasks, BranchToolAnswersBecomeTheirEventsAndSkivoBinIsReadAtEachStart) {
    kvtest::FakeDir fake(FAKE_SKIVO, "skivo");
    App app = app_for("unused", 2);
    kv::Runtime runtime(ch.first, 1);
    ::setenv("SKIVO_BIN", fake.program.c_str(), 1);

    runtime.start(Effect::RunBranchTool{1, kv::BranchRequest::List{"proj"}}, app);
    auto listed = next();
    ASSERT_TRUE(listed.get<AppEvent::BranchesListed>());
    EXPECT_EQ(listed.get<AppEvent::BranchesListed>()->database, 1u);
    ASSERT_TRUE(listed.get<AppEvent::BranchesListed>()->result);
    EXPECT_FALSE(listed.get<AppEvent::BranchesListed>()->result->empty());

    runtime.start(Effect::RunBranchTool{0, kv::BranchRequest::Get{"proj", "dev"}}, app);
    auto opened = next();
    ASSERT_TRUE(opened.get<AppEvent::BranchOpened>());
    EXPECT_EQ(opened.get<AppEvent::BranchOpened>()->database, 0u);
    ASSERT_TRUE(opened.get<AppEvent::BranchOpened>()->result);
    EXPECT_TRUE(opened.get<AppEvent::BranchOpened>()->result->connection_url);

    ::setenv("SKIVO_BIN", (fake.dir / "no-such-skivo").c_str(), 1);
    runtime.start(Effect::RunBranchTool{0, kv::BranchRequest::Get{"proj", "dev"}}, app);
    auto missing = next();
    ASSERT_TRUE(missing.get<AppEvent::BranchOpened>());
    ASSERT_FALSE(missing.get<AppEvent::BranchOpened>()->result);
    EXPECT_EQ(missing.get<AppEvent::BranchOpened>()->result.error().kind, TaskErrorKind::BranchToolNotFound);
    ::unsetenv("SKIVO_BIN");
    EXPECT_EQ(fake.records().size(), 2u);
}

TEST_F(Tasks, SqlRequestsAnswerInTheOrderTheyWereMade) {
    App app = kvtest::AppBuilder().databases({"a", "b"}).build();
    app.databases[0].source = kv::ConnectionSource::Env{"KAVLIN_TEST_SURELY_UNSET"};
    app.databases[1].source = kv::ConnectionSource::Env{"KAVLIN_TEST_SURELY_UNSET"};
    ::unsetenv("KAVLIN_TEST_SURELY_UNSET");
    // A pool as wide as the machine's, so an out-of-order start would show.
    kv::Runtime runtime(ch.first, 1, 8);
    constexpr int n = 300;
    for (int i = 0; i < n; ++i)
        runtime.start(Effect::RunSql{{std::size_t(i % 2), kv::WriteMode::ReadOnly,
                                      kv::db::DataPurpose::table_list("s" + std::to_string(i)), "select 1"}},
                      app);
    for (int i = 0; i < n; ++i) {
        auto e = next();
        auto* done = e.get<AppEvent::SqlDone>();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->database, std::size_t(i % 2));
        ASSERT_EQ(done->purpose.schema, "s" + std::to_string(i));
        ASSERT_FALSE(done->result);
        EXPECT_EQ(done->result.error().kind, TaskErrorKind::EnvMissing);
    }
}

// A stand-in for run_query: the statement says what it does. "throw now"
// throws before it has an awaitable to give, "throw later" once it runs;
// anything else answers with the statement as its one cell. Every run is
// counted on `ran`, so a test sees requests run without their results.
std::optional<kv::Sender<std::string>> ran;

boost::asio::awaitable<kv::db::SqlDone> answer(std::size_t database, kv::db::DataPurpose purpose, std::string sql) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (sql == "throw later") throw std::runtime_error("failed while running");
    kv::db::ResultTable t;
    t.columns = {"sql"};
    t.add_row({std::string_view(sql)});
    co_return kv::db::SqlDone{database, std::move(purpose), std::move(t)};
}

boost::asio::awaitable<kv::db::SqlDone> scripted_run(std::shared_ptr<kv::db::SessionCache>, std::size_t database,
                                                     kv::ConnectionSource, std::optional<std::string>, kv::WriteMode,
                                                     kv::db::DataPurpose purpose, std::string sql) {
    if (ran) ran->send(sql);
    if (sql == "throw now") throw std::runtime_error("failed before running");
    return answer(database, std::move(purpose), std::move(sql));
}

kv::QueryJob job(std::size_t database, std::string sql) {
    return {{database, kv::WriteMode::ReadOnly, kv::db::DataPurpose::table_list(sql), sql},
            kv::ConnectionSource::Env{"UNUSED"}, std::nullopt, nullptr};
}

// The database thread's server, running the scripted requests on a thread of its own.
struct QueryServer {
    boost::asio::io_context ctx;
    std::optional<kv::Inbox<kv::QueryJob>> inbox;
    std::future<void> ended;
    std::thread thread;

    explicit QueryServer(kv::Sender<AppEvent> events) {
        inbox.emplace(ctx.get_executor());
        ended = boost::asio::co_spawn(ctx, kv::serve_queries(inbox->reader(), std::move(events), &scripted_run),
                                      boost::asio::use_future);
        thread = std::thread([this] { ctx.run(); });
    }
    ~QueryServer() {
        inbox.reset();
        if (thread.joinable()) thread.join();
    }
};

TEST_F(Tasks, TheQueryServerAnswersEachRequestOnceAndOutlivesOneThatThrows) {
    QueryServer server(ch.first);
    const std::vector<std::string> sqls = {"first", "throw now", "second", "throw later", "third"};
    for (std::size_t i = 0; i < sqls.size(); ++i) server.inbox->push(job(i, sqls[i]));
    for (std::size_t i = 0; i < sqls.size(); ++i) {
        auto e = next();
        auto* done = e.get<AppEvent::SqlDone>();
        ASSERT_TRUE(done) << i;
        EXPECT_EQ(done->database, i);
        EXPECT_EQ(done->purpose, kv::db::DataPurpose::table_list(sqls[i]));
        if (sqls[i].starts_with("throw")) {
            ASSERT_FALSE(done->result) << sqls[i];
            EXPECT_EQ(done->result.error().kind, TaskErrorKind::Postgres);
            EXPECT_TRUE(kv::task_error_detail(done->result.error()).starts_with("internal error: failed "))
                << kv::task_error_detail(done->result.error());
        } else {
            ASSERT_TRUE(done->result) << sqls[i];
            ASSERT_EQ(done->result->row_count(), 1u);
            EXPECT_EQ(done->result->cell(0, 0), sqls[i]);
        }
    }
    // Nothing more came between: the request handed over last is the next event.
    server.inbox->push(job(9, "barrier"));
    auto e = next();
    ASSERT_TRUE(e.get<AppEvent::SqlDone>());
    EXPECT_EQ(e.get<AppEvent::SqlDone>()->database, 9u);

    server.inbox.reset();
    server.thread.join();
    server.ended.get();  // ended without an exception
}

TEST_F(Tasks, TheQueryServerGoesOnWhenNobodyReceivesAnyMore) {
    auto [tx, rx] = kv::channel<std::string>();
    ran.emplace(std::move(tx));
    {
        auto [events, gone] = kv::channel<AppEvent>();
        QueryServer server(std::move(events));
        { auto dropped = std::move(gone); }
        for (const char* sql : {"first", "throw now", "second"}) server.inbox->push(job(0, sql));
        for (const char* sql : {"first", "throw now", "second"}) {
            auto r = rx.recv_until(std::chrono::steady_clock::now() + 30s);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, sql);
        }
        server.inbox.reset();
        server.thread.join();
        server.ended.get();
    }
    ran.reset();
}

TEST_F(Tasks, ATaskThatFailsInsideStillSendsItsResult) {
    // No permit ever comes free, and the wait for one is cancelled under the task.
    boost::asio::io_context ctx;
    auto checks = std::make_shared<kv::FifoSemaphore>(0);
    boost::asio::cancellation_signal cancel;
    boost::asio::co_spawn(ctx,
                          kv::health_tool_task(kv::ConnectionSource::Env{"KAVLIN_TOOLS_TEST_URL"}, "ruvok",
                                               std::nullopt, kv::HealthCommand::Why{}, 4, HealthJob::WhyJob, ch.first,
                                               checks),
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    ctx.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    ctx.run();
    auto done = next_health();
    EXPECT_EQ(done.database, 4u);
    EXPECT_EQ(done.job, HealthJob::WhyJob);
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().kind, TaskErrorKind::UnexpectedOutput);
    EXPECT_TRUE(kv::task_error_detail(done.result.error()).starts_with("internal error: ")) << kv::task_error_detail(done.result.error());
}

}  // namespace
