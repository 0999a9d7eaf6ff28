// The update step for everything but keys and the mouse: the monitor's tick,
// task results, pastes, resize and quit. Each case is a starting state, a
// list of events (the fake clock moves one second after each), and what must
// come out: the effects, the notices posted, the bells rung and the fields.
#include "app/results.h"
#include "app/text_input.h"
#include "app/update.h"
#include "config/config_file.h"
#include "support/app_builder.h"
#include "support/file_util.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/result_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::App;
using kv::AppEvent;
using kv::Effect;
using kv::HealthJob;
using kv::MonitorState;
using kv::TaskError;
using kv::TaskErrorKind;

const std::string kDot = "\xC2\xB7";  // ·
const std::string kBCritical = "b is critical " + kDot + " [ to open";
const std::string kBUnavailable = "b is unavailable " + kDot + " [ to open";

struct F {
    std::string id, severity;
    bool suppressed = false;
};

AppEvent inspect(std::size_t db, std::vector<F> findings, HealthJob job = HealthJob::StatusCheck,
                 std::int64_t version = 160000) {
    auto context = std::make_unique<kv::Context>();
    context->server.version_num = version;
    for (auto& f : findings) {
        kv::Finding finding;
        finding.id = kv::OutsideKey::read(f.id);
        finding.severity = kv::OutsideKey::read(f.severity);
        finding.suppressed = f.suppressed;
        context->findings.push_back(finding);
    }
    return AppEvent::HealthDone{db, job, kv::ToolReport(kv::ToolReport::Inspect{std::move(context)})};
}

TaskError err(TaskErrorKind kind = TaskErrorKind::ConnectionFailed, std::string detail = "refused") {
    return TaskError{std::move(detail), kind};
}

AppEvent failed(std::size_t db, HealthJob job = HealthJob::StatusCheck) {
    return AppEvent::HealthDone{db, job, std::unexpected(err())};
}

Effect status_check(std::size_t db) {
    return Effect::RunHealthTool{HealthJob::StatusCheck, db, kv::HealthCommand::MonitorInspect{}};
}

kv::db::ResultTable table(std::vector<std::vector<std::string>> rows) {
    kv::db::ResultTable t;
    kvtest::set_rows(t, rows);
    return t;
}

AppEvent sql(std::size_t db, kv::db::DataPurpose purpose, std::expected<kv::db::ResultTable, TaskError> result) {
    return kv::db::SqlDone{db, std::move(purpose), std::move(result)};
}

kv::Branch branch_at(std::string name, std::optional<std::string> url = {}) {
    kv::Branch b;
    b.name = kv::OutsideText::read(name);
    b.connection_url = std::move(url);
    return b;
}

struct Case {
    const char* label;
    std::function<void(App&)> given;  // changes to the three-database start state
    std::vector<std::function<AppEvent()>> events;
    std::vector<Effect> effects;
    std::vector<std::string> notices;  // texts posted, in order
    int bells = 0;
    std::function<void(const App&, const kvtest::FakeClock&)> then = [](const App&, const kvtest::FakeClock&) {};
};

struct Outcome {
    std::vector<Effect> effects;
    std::vector<std::string> notices;
    int bells = 0;
};

// Applies the events the way the main loop does, consuming the bell request
// after each one as a cycle would.
Outcome run(App& app, kvtest::FakeClock& clock, const std::vector<std::function<AppEvent()>>& events) {
    Outcome r;
    for (const auto& make : events) {
        auto before = app.notice;
        for (auto& e : kv::update(app, make(), clock)) r.effects.push_back(std::move(e));
        if (app.notice != before) r.notices.push_back(app.notice->text);
        if (app.bell_pending) ++r.bells;
        app.bell_pending = false;
        clock.advance(1s);
    }
    return r;
}

class Update : public ::testing::TestWithParam<Case> {};

TEST_P(Update, Applies) {
    const Case& c = GetParam();
    App app = kvtest::AppBuilder().databases({"a", "b", "c"}).set([](App& a) { a.bell = true; }).build();
    if (c.given) c.given(app);
    kvtest::FakeClock clock;
    Outcome r = run(app, clock, c.events);
    EXPECT_EQ(r.effects, c.effects);
    EXPECT_EQ(r.notices, c.notices);
    EXPECT_EQ(r.bells, c.bells);
    c.then(app, clock);
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

// ---- the monitor's tick -------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Tick, Update,
    ::testing::Values(
        Case{"checks_every_database_in_order",
             {},
             {[] { return AppEvent::Tick{}; }},
             {status_check(0), status_check(1), status_check(2)},
             {},
             0,
             [](const App& app, const auto&) {
                 for (auto& db : app.databases) EXPECT_TRUE(db.in_flight.contains(HealthJob::StatusCheck));
             }},
        Case{"skips_a_check_in_flight",
             [](App& app) {
                 app.databases[1].in_flight.insert(HealthJob::StatusCheck);
                 app.databases[2].in_flight.insert(HealthJob::FullInspect);
             },
             {[] { return AppEvent::Tick{}; }},
             {status_check(0), status_check(2)},
             {}},
        Case{"second_tick_before_results_starts_nothing",
             {},
             {[] { return AppEvent::Tick{}; }, [] { return AppEvent::Tick{}; }},
             {status_check(0), status_check(1), status_check(2)},
             {}},
        Case{"result_frees_the_slot",
             {},
             {[] { return AppEvent::Tick{}; }, [] { return failed(1); }, [] { return AppEvent::Tick{}; }},
             {status_check(0), status_check(1), status_check(2), status_check(1)},
             {kBUnavailable},
             1},
        Case{"monitor_off_does_nothing",
             [](App& app) { app.monitor_enabled = false; },
             {[] { return AppEvent::Tick{}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 for (auto& db : app.databases) EXPECT_TRUE(db.in_flight.empty());
             }}),
    name_of);

// ---- health-tool results --------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    HealthDone, Update,
    ::testing::Values(
        Case{"other_database_turns_critical",
             [](App& app) { app.databases[1].in_flight.insert(HealthJob::StatusCheck); },
             {[] { return inspect(1, {{"z", "critical"}, {"a", "warn"}, {"m", "info", true}}); }},
             {},
             {kBCritical},
             1,
             [](const App& app, const kvtest::FakeClock& clock) {
                 const auto& db = app.databases[1];
                 EXPECT_EQ(db.monitor, MonitorState::Critical);
                 EXPECT_TRUE(db.attention);
                 EXPECT_TRUE(db.in_flight.empty());
                 EXPECT_EQ(db.last_check, clock.mono() - 1s);
                 EXPECT_EQ(db.last_ok_check, clock.mono() - 1s);
                 EXPECT_EQ(app.notice->expires_at, clock.mono() - 1s + 5s);
                 ASSERT_TRUE(db.context);
                 EXPECT_EQ(db.context->findings.size(), 3u);
                 // Sorted, suppressed left out; the first result is also the snapshot.
                 EXPECT_EQ(db.finding_ids, kvtest::keys({"a", "z"}));
                 EXPECT_EQ(db.previous_finding_ids, db.finding_ids);
             }},
        Case{"critical_twice_posts_once",
             {},
             {[] { return inspect(1, {{"x", "critical"}}); }, [] { return inspect(1, {{"x", "critical"}}); }},
             {},
             {kBCritical},
             1,
             [](const App& app, const auto&) { EXPECT_TRUE(app.databases[1].attention); }},
        Case{"critical_warn_critical_posts_again",
             {},
             {[] { return inspect(1, {{"x", "critical"}}); }, [] { return inspect(1, {{"y", "warn"}}); },
              [] { return inspect(1, {{"x", "critical"}}); }},
             {},
             {kBCritical, kBCritical},
             2},
        Case{"without_the_bell_setting_no_bell",
             [](App& app) { app.bell = false; },
             {[] { return inspect(1, {{"x", "critical"}}); }},
             {},
             {kBCritical},
             0},
        Case{"suppressed_critical_with_a_warn_gives_warn",
             {},
             {[] { return inspect(1, {{"x", "critical", true}, {"y", "warn"}}); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].monitor, MonitorState::Warn);
                 EXPECT_TRUE(app.databases[1].attention);
             }},
        Case{"other_spellings_weigh_nothing",
             {},
             {[] { return inspect(1, {{"x", "Critical"}, {"y", "warning"}, {"z", "critical "}}); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].monitor, MonitorState::Ok);
                 EXPECT_FALSE(app.databases[1].attention);
             }},
        Case{"open_database_turns_critical_silently",
             [](App& app) { app.current = 1; },
             {[] { return inspect(1, {{"x", "critical"}}); }, [] { return failed(1); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].monitor, MonitorState::Unavailable);
                 EXPECT_FALSE(app.databases[1].attention);
                 EXPECT_FALSE(app.notice);
             }},
        Case{"two_failures_one_unavailable_notice",
             {},
             {[] { return failed(1); }, [] { return failed(1, HealthJob::FullInspect); }},
             {},
             {kBUnavailable},
             1,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[1];
                 EXPECT_EQ(db.monitor, MonitorState::Unavailable);
                 EXPECT_TRUE(db.attention);
                 EXPECT_EQ(db.health_error, err());
                 EXPECT_FALSE(db.last_ok_check);
             }},
        Case{"failure_keeps_the_last_good_report",
             {},
             {[] { return inspect(1, {{"x", "warn"}}); }, [] { return failed(1); }},
             {},
             {kBUnavailable},
             1,
             [](const App& app, const auto&) {
                 EXPECT_TRUE(app.databases[1].context);
                 EXPECT_EQ(app.databases[1].finding_ids, kvtest::keys({"x"}));
             }},
        Case{"failed_report_job_leaves_the_monitor_alone",
             [](App& app) { app.databases[1].monitor = MonitorState::Warn; },
             {[] { return failed(1, HealthJob::IndexesJob); }, [] { return failed(1, HealthJob::WhyJob); },
              [] { return failed(1, HealthJob::AskJob); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].monitor, MonitorState::Warn);
                 EXPECT_FALSE(app.databases[1].attention);
                 EXPECT_EQ(app.databases[1].health_error, err());
             }},
        Case{"reports_are_cached_and_clear_the_error",
             [](App& app) {
                 app.databases[2].health_error = err();
                 app.databases[2].in_flight = {HealthJob::IndexesJob, HealthJob::WhyJob, HealthJob::AskJob};
             },
             {[] {
                  auto r = std::make_unique<kv::IndexesReport>();
                  r->note = kv::OutsideText::read("cold");
                  return AppEvent(AppEvent::HealthDone{2, HealthJob::IndexesJob,
                                                       kv::ToolReport(kv::ToolReport::Indexes{std::move(r)})});
              },
              [] {
                  auto r = std::make_unique<kv::WhyReport>();
                  r->snapshots = 4;
                  return AppEvent(
                      AppEvent::HealthDone{2, HealthJob::WhyJob, kv::ToolReport(kv::ToolReport::Why{std::move(r)})});
              },
              [] {
                  return AppEvent(AppEvent::HealthDone{2, HealthJob::AskJob,
                                                       kv::ToolReport(kv::ToolReport::Ask{
                                                           kv::OutsideText::read("because")})});
              }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[2];
                 EXPECT_EQ(db.indexes_report->note, kv::OutsideText::read("cold"));
                 EXPECT_EQ(db.why_report->snapshots, 4);
                 EXPECT_EQ(db.ask_answer, kv::OutsideText::read("because"));
                 EXPECT_FALSE(db.health_error);
                 EXPECT_TRUE(db.in_flight.empty());
                 EXPECT_EQ(db.monitor, MonitorState::Checking);
                 EXPECT_FALSE(db.last_ok_check);
             }},
        Case{"later_results_keep_the_snapshot_unless_the_tab_is_watched",
             {},
             {[] { return inspect(1, {{"a", "info"}}); }, [] { return inspect(1, {{"b", "info"}}); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].previous_finding_ids, kvtest::keys({"a"}));
                 EXPECT_EQ(app.databases[1].finding_ids, kvtest::keys({"b"}));
             }},
        Case{"watching_the_tab_snapshots_every_result",
             [](App& app) {
                 app.current = 1;
                 app.databases[1].tab = kv::Tab::HealthTool;
             },
             {[] { return inspect(1, {{"a", "info"}}); }, [] { return inspect(1, {{"b", "info"}}); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[1].previous_finding_ids, kvtest::keys({"b"}));
             }},
        Case{"index_out_of_range_is_dropped",
             {},
             {[] { return inspect(3, {{"x", "critical"}}); }, [] { return failed(9); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 for (auto& db : app.databases) EXPECT_EQ(db.monitor, MonitorState::Checking);
             }}),
    name_of);

// ---- SQL, data and branch results -------------------------------------------

using Purpose = kv::db::DataPurpose;

INSTANTIATE_TEST_SUITE_P(
    SqlDone, Update,
    ::testing::Values(
        Case{"sql_tab_result_and_failure",
             [](App& app) { app.databases[0].sql_busy = true; },
             {[] { return sql(0, Purpose::sql_tab(), table({{"1"}})); },
              [] { return sql(0, Purpose::sql_tab(), std::unexpected(err(TaskErrorKind::Postgres))); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[0];
                 EXPECT_FALSE(db.sql_busy);
                 EXPECT_EQ(db.sql_result, table({{"1"}}));
                 EXPECT_EQ(db.sql_error, err(TaskErrorKind::Postgres));
                 EXPECT_FALSE(db.data_error);
             }},
        Case{"empty_schema_list_selects_zero",
             [](App& app) {
                 app.databases[0].schema_selected = 3;
                 app.databases[0].data_busy = true;
                 app.databases[0].data_error = err();
             },
             {[] { return sql(0, Purpose::schema_list(), table({})); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[0];
                 EXPECT_EQ(db.schemas, std::vector<std::string>{});
                 EXPECT_EQ(db.schema_selected, 0u);
                 EXPECT_FALSE(db.data_busy);
                 EXPECT_FALSE(db.data_error);
             }},
        Case{"schema_list_takes_first_cells_and_clamps",
             [](App& app) { app.databases[0].schema_selected = 5; },
             {[] { return sql(0, Purpose::schema_list(), table({{"public", "3"}, {}, {"audit", "1"}})); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[0].schemas, (std::vector<std::string>{"public", "audit"}));
                 EXPECT_EQ(app.databases[0].schema_selected, 1u);
             }},
        Case{"table_list_fills_missing_cells",
             [](App& app) { app.databases[0].table_selected = 1; },
             {[] { return sql(0, Purpose::table_list("public"), table({{"t", "10"}, {"u", "20", "8 kB", "x"}})); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[0].tables,
                           (std::vector<kv::TableEntry>{{"t", "10", ""}, {"u", "20", "8 kB"}}));
                 EXPECT_EQ(app.databases[0].table_selected, 1u);
             }},
        Case{"a_table_list_cut_short_says_so_until_a_whole_one_arrives",
             [](App&) {},
             {[] {
                  auto cut = table({{"t", "10"}});
                  cut.truncated = true;
                  return sql(0, Purpose::table_list("public"), std::move(cut));
              }},
             {},
             {},
             0,
             [](const App& app, const auto&) { EXPECT_TRUE(app.databases[0].tables_truncated); }},
        Case{"a_whole_table_list_after_a_cut_one",
             [](App& app) { app.databases[0].tables_truncated = true; },
             {[] { return sql(0, Purpose::table_list("public"), table({{"t", "10"}})); }},
             {},
             {},
             0,
             [](const App& app, const auto&) { EXPECT_FALSE(app.databases[0].tables_truncated); }},
        Case{"rows_and_a_data_failure_stay_out_of_the_sql_tab",
             [](App& app) { app.databases[1].data_level = kv::DataLevel::Rows; },
             {[] { return sql(1, Purpose::table_rows("s", "t"), table({{"r"}})); },
              [] { return sql(1, Purpose::schema_list(), std::unexpected(err())); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[1];
                 EXPECT_EQ(db.data_rows, table({{"r"}}));
                 EXPECT_EQ(db.data_error, err());
                 EXPECT_EQ(db.data_level, kv::DataLevel::Rows);
                 EXPECT_FALSE(db.sql_result);
                 EXPECT_FALSE(db.sql_error);
             }},
        Case{"out_of_range_is_dropped",
             {},
             {[] { return sql(3, Purpose::sql_tab(), table({{"1"}})); }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 for (auto& db : app.databases) EXPECT_FALSE(db.sql_result);
             }}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Branches, Update,
    ::testing::Values(
        Case{"list_clamps_and_a_failure_keeps_it",
             [](App& app) {
                 app.databases[0].branches_loading = true;
                 app.databases[0].branch_selected = 4;
                 app.databases[0].branch_error = err();
             },
             {[] {
                  return AppEvent::BranchesListed{0, std::vector<kv::Branch>{branch_at("main"), branch_at("dev")}};
              },
              [] { return AppEvent::BranchesListed{0, std::unexpected(err(TaskErrorKind::BranchToolFailed))}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 const auto& db = app.databases[0];
                 EXPECT_FALSE(db.branches_loading);
                 EXPECT_EQ(db.branch_selected, 1u);
                 ASSERT_TRUE(db.branches);
                 EXPECT_EQ(db.branches->size(), 2u);
                 EXPECT_EQ(db.branch_error, err(TaskErrorKind::BranchToolFailed));
             }},
        Case{"empty_list_selects_zero",
             [](App& app) { app.databases[0].branch_selected = 2; },
             {[] { return AppEvent::BranchesListed{0, std::vector<kv::Branch>{}}; },
              [] { return AppEvent::BranchesListed{5, std::vector<kv::Branch>{branch_at("x")}}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) { EXPECT_EQ(app.databases[0].branch_selected, 0u); }},
        Case{"opened_without_url_is_an_error",
             {},
             {[] { return AppEvent::BranchOpened{1, branch_at("dev")}; },
              [] { return AppEvent::BranchOpened{7, branch_at("dev")}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases.size(), 3u);
                 EXPECT_EQ(app.databases[1].branch_error,
                           (TaskError{"returned no connection URL for that branch",
                                      TaskErrorKind::BranchToolFailed}));
             }},
        Case{"opened_with_url_becomes_a_database",
             [](App& app) { app.databases[1].branches_loading = true; },
             {[] { return AppEvent::BranchOpened{1, branch_at("dev", "postgres://br/db")}; },
              [] { return AppEvent::BranchOpened{2, std::unexpected(err(TaskErrorKind::BranchToolNotFound))}; }},
             {status_check(3)},
             {},
             0,
             [](const App& app, const auto&) {
                 ASSERT_EQ(app.databases.size(), 4u);
                 EXPECT_EQ(app.databases[3].profile.name, "b/dev");
                 EXPECT_EQ(app.current, 3u);
                 EXPECT_TRUE(app.databases[1].branches_loading);
                 EXPECT_EQ(app.databases[2].branch_error, err(TaskErrorKind::BranchToolNotFound));
             }}),
    name_of);

// ---- pastes, resize, quit ---------------------------------------------------

kv::AddDatabaseForm form_on(kv::AddFormField field) {
    kv::AddDatabaseForm f;
    f.name = kv::TextInput("n");
    f.connection = kv::TextInput("c");
    f.field = field;
    return f;
}

// Two lines, a tab, DEL, a C1 control (U+0085) and a non-breaking space at both ends.
const char* const kMessyPaste = "\xC2\xA0 se\nlect\t1\x7F\xC2\x85;\r\n \xC2\xA0";

INSTANTIATE_TEST_SUITE_P(
    Input, Update,
    ::testing::Values(
        Case{"paste_into_the_command_bar_runs_lines_together",
             [](App& app) {
                 app.mode = kv::UiMode::CommandBar;
                 app.command_input = kv::TextInput("ask ");
             },
             {[] { return AppEvent::Paste{kMessyPaste}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.command_input, "ask \xC2\xA0 select1; \xC2\xA0");
             }},
        Case{"paste_into_the_dialog_is_trimmed",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Connection);
             },
             {[] { return AppEvent::Paste{kMessyPaste}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.add_form->connection, "cselect1;");
                 EXPECT_EQ(app.add_form->name, "n");
             }},
        Case{"paste_into_the_name",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Name);
             },
             {[] { return AppEvent::Paste{" shop\n"}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) { EXPECT_EQ(app.add_form->name, "nshop"); }},
        Case{"a_paste_that_would_pass_the_cap_is_not_taken_at_all",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Connection);
             },
             {[] { return AppEvent::Paste{std::string(kv::kTextInputCap - 1, 'x')}; },
              [] { return AppEvent::Paste{"yz"}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.add_form->connection, "c" + std::string(kv::kTextInputCap - 1, 'x'));
                 EXPECT_EQ(app.add_form->status,
                           kv::AddFormStatus(kv::TaskError{"not taken: the field would hold more than 64 KiB",
                                                           TaskErrorKind::BadInvocation}));
             }},
        Case{"a_paste_that_would_pass_the_cap_of_the_command_bar",
             [](App& app) {
                 app.mode = kv::UiMode::CommandBar;
                 app.command_input = kv::TextInput("ask ");
             },
             {[] { return AppEvent::Paste{std::string(kv::kTextInputCap, 'x')}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.command_input, "ask ");
                 EXPECT_EQ(app.command_error, "not taken: the command line would hold more than 64 KiB");
             }},
        Case{"a_paste_too_long_to_keep_is_refused_in_the_command_bar",
             [](App& app) {
                 app.mode = kv::UiMode::CommandBar;
                 app.command_input = kv::TextInput("ask ");
             },
             {[] { return AppEvent::Paste{"", kv::kPasteCap + 1}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.command_input, "ask ");
                 EXPECT_EQ(app.command_error, "not taken: the command line would hold more than 64 KiB");
             }},
        Case{"a_paste_too_long_to_keep_is_refused_in_the_dialog",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Name);
             },
             {[] { return AppEvent::Paste{"", kv::kPasteCap + 1}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 auto want = form_on(kv::AddFormField::Name);
                 want.status = kv::AddFormStatus(kv::TaskError{"not taken: the field would hold more than 64 KiB",
                                                               TaskErrorKind::BadInvocation});
                 EXPECT_EQ(*app.add_form, want);
             }},
        Case{"a_paste_too_long_to_keep_on_the_stage_says_nothing",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Stage);
             },
             {[] { return AppEvent::Paste{"", kv::kPasteCap + 1}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(*app.add_form, form_on(kv::AddFormField::Stage));
                 EXPECT_FALSE(app.command_error);
             }},
        Case{"paste_on_the_stage_is_dropped",
             [](App& app) {
                 app.mode = kv::UiMode::AddDatabase;
                 app.add_form = form_on(kv::AddFormField::Stage);
             },
             {[] { return AppEvent::Paste{"prod"}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) { EXPECT_EQ(*app.add_form, form_on(kv::AddFormField::Stage)); }},
        Case{"paste_into_the_editor_is_dropped",
             [](App& app) { app.databases[0].tab = kv::Tab::Sql; },
             {[] { return AppEvent::Paste{"select 1"}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_EQ(app.databases[0].editor.lines(), std::vector<std::string>{""});
                 EXPECT_EQ(app.command_input, "");
             }},
        Case{"resize_changes_nothing_and_quit_quits",
             {},
             {[] { return AppEvent::Resize{100, 30}; }, [] { return AppEvent::Quit{}; }},
             {},
             {},
             0,
             [](const App& app, const auto&) {
                 EXPECT_TRUE(app.quit);
                 EXPECT_EQ(app.mode, kv::UiMode::Normal);
             }}),
    name_of);

// ---- the Add Database dialog's result ---------------------------------------

namespace fs = std::filesystem;

const std::string kPasted = "postgres://app:s3cret@db.example/shop";

kv::DatabaseCandidate env_candidate(std::uint64_t submission, bool add) {
    return {"shop", kv::ConnectionSource::Env{"SHOP_URL"}, std::nullopt, kv::Stage::Staging, add, submission};
}

AppEvent checked(kv::DatabaseCandidate candidate, std::int64_t version = 160004) {
    auto context = std::make_unique<kv::Context>();
    context->server.version_num = version;
    return AppEvent::NewDatabaseChecked{std::move(candidate),
                                        kv::ToolReport(kv::ToolReport::Inspect{std::move(context)})};
}

struct AddDialog : ::testing::Test {
    kvtest::TempDir tmp{"kv-app"};
    fs::path dir = tmp.path(), config;
    App app = kvtest::AppBuilder().databases({"a", "b"}).current(1).build();
    kvtest::FakeClock clock;

    void SetUp() override {
        config = dir / "config.toml";
        point_config_at(config);
        app.focus = kv::Focus::Sidebar;
        open_form(7);
    }
    void TearDown() override {
        ::unsetenv("KAVLIN_CONFIG");
    }
    void point_config_at(const fs::path& path) { ::setenv("KAVLIN_CONFIG", path.c_str(), 1); }

    // The dialog as submit leaves it: open, busy, waiting for `submission`.
    void open_form(std::uint64_t submission) {
        app.mode = kv::UiMode::AddDatabase;
        app.add_form = kv::AddDatabaseForm{};
        app.add_form->busy = true;
        app.add_form->submission = submission;
    }
    std::vector<Effect> apply(AppEvent e) { return kv::update(app, std::move(e), clock); }
    std::vector<kv::DatabaseProfile> saved() {
        auto c = kv::load_config(config.string());
        EXPECT_TRUE(c) << c.error().full();
        return c ? c->databases : std::vector<kv::DatabaseProfile>{};
    }
    // The dialog stayed open, no longer busy, and nothing was added.
    void expect_open_with_nothing_added() {
        ASSERT_TRUE(app.add_form);
        EXPECT_FALSE(app.add_form->busy);
        EXPECT_EQ(app.mode, kv::UiMode::AddDatabase);
        EXPECT_EQ(app.databases.size(), 2u);
        EXPECT_EQ(app.current, 1u);
    }
};

TEST_F(AddDialog, TestShowsTheServerVersion) {
    for (auto [version, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {160004, "PostgreSQL 16"}, {100000, "PostgreSQL 10"}, {9999, "connected"}, {0, "connected"}}) {
        open_form(7);
        EXPECT_TRUE(apply(checked(env_candidate(7, false), version)).empty());
        expect_open_with_nothing_added();
        EXPECT_EQ(app.add_form->status,
                  kv::AddFormStatus("\xE2\x9C\x93 " + text + " \xE2\x80\x94 connection successful"))
            << version;
    }
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(AddDialog, FailedCheckShowsTheError) {
    apply(AppEvent::NewDatabaseChecked{env_candidate(7, true), std::unexpected(err(TaskErrorKind::TimedOut))});
    expect_open_with_nothing_added();
    EXPECT_EQ(app.add_form->status, kv::AddFormStatus(err(TaskErrorKind::TimedOut)));
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(AddDialog, StaleResultsAreDropped) {
    // Closed meanwhile.
    app.add_form.reset();
    app.mode = kv::UiMode::Normal;
    EXPECT_TRUE(apply(checked(env_candidate(7, true))).empty());
    EXPECT_FALSE(app.add_form);

    // Closed and reopened, and a new submission is running.
    open_form(8);
    EXPECT_TRUE(apply(checked(env_candidate(7, true))).empty());
    EXPECT_TRUE(app.add_form->busy);
    EXPECT_FALSE(app.add_form->status);

    // Reopened and not submitted again.
    app.add_form->busy = false;
    app.add_form->submission = 7;
    EXPECT_TRUE(apply(checked(env_candidate(7, true))).empty());
    EXPECT_FALSE(app.add_form->status);

    EXPECT_EQ(app.databases.size(), 2u);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(AddDialog, AddByVariableSavesAndOpens) {
    std::ofstream(config) << "[[databases]]\nname = \"first\"\nenv = \"FIRST_URL\"\n";
    auto effects = apply(checked(env_candidate(7, true)));
    EXPECT_EQ(effects, std::vector<Effect>{status_check(2)});
    EXPECT_FALSE(app.add_form);
    EXPECT_EQ(app.mode, kv::UiMode::Normal);
    ASSERT_EQ(app.databases.size(), 3u);
    EXPECT_EQ(app.current, 2u);
    EXPECT_EQ(app.focus, kv::Focus::Sidebar);
    const auto& db = app.databases[2];
    EXPECT_EQ(db.profile, (kv::DatabaseProfile{"shop", "SHOP_URL", kv::Stage::Staging, {}, false, {}}));
    EXPECT_EQ(db.source, kv::ConnectionSource(kv::ConnectionSource::Env{"SHOP_URL"}));
    EXPECT_TRUE(db.in_flight.contains(HealthJob::StatusCheck));
    auto file = saved();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].name, "first");
    EXPECT_EQ(file[1], db.profile);
}

TEST_F(AddDialog, AddOfNameEqualsUrlSavesOnlyTheName) {
    kv::DatabaseCandidate c{"shop", kv::ConnectionSource::Url{kPasted}, "SHOP_URL", std::nullopt, true, 7};
    EXPECT_EQ(apply(checked(c)), std::vector<Effect>{status_check(2)});
    ASSERT_EQ(app.databases.size(), 3u);
    const auto& db = app.databases[2];
    EXPECT_EQ(db.source, kv::ConnectionSource(kv::ConnectionSource::Url{kPasted}));
    EXPECT_EQ(db.profile.env, "SHOP_URL");
    EXPECT_EQ(db.profile.stage, std::nullopt);
    auto file = saved();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0], (kv::DatabaseProfile{"shop", "SHOP_URL", {}, {}, false, {}}));
    EXPECT_EQ(kvtest::read_file(config).find("s3cret"), std::string::npos);
    EXPECT_EQ(kvtest::read_file(config).find("db.example"), std::string::npos);
}

TEST_F(AddDialog, AddOfBareUrlIsForThisRunOnly) {
    kv::DatabaseCandidate c{"shop", kv::ConnectionSource::Url{kPasted}, std::nullopt, kv::Stage::Dev, true, 7};
    EXPECT_EQ(apply(checked(c)), std::vector<Effect>{status_check(2)});
    ASSERT_EQ(app.databases.size(), 3u);
    EXPECT_EQ(app.databases[2].source, kv::ConnectionSource(kv::ConnectionSource::Url{kPasted}));
    EXPECT_EQ(app.databases[2].profile.env, "");
    EXPECT_EQ(app.databases[2].profile.stage, kv::Stage::Dev);
    EXPECT_FALSE(app.add_form);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(AddDialog, FailedSaveAddsNothing) {
    // A directory nobody may create files in, not even root.
    if (!fs::exists("/proc/self")) GTEST_SKIP() << "needs /proc";
    point_config_at("/proc/kavlin-test.toml");
    EXPECT_TRUE(apply(checked(env_candidate(7, true))).empty());
    expect_open_with_nothing_added();
    ASSERT_TRUE(app.add_form->status);
    const auto* e = std::get_if<TaskError>(&*app.add_form->status);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, TaskErrorKind::BadInvocation);
    EXPECT_NE(kv::task_error_detail(*e).find("/proc/"), std::string::npos) << kv::task_error_detail(*e);
}

TEST_F(AddDialog, RefusedOrUnreadableFileAddsNothing) {
    std::string existing = "[[databases]]\nname = \"shop\"\nenv = \"OLD_URL\"\n";
    std::ofstream(config) << existing;
    apply(checked(env_candidate(7, true)));
    expect_open_with_nothing_added();
    EXPECT_EQ(app.add_form->status, kv::AddFormStatus(TaskError{"database \"shop\" already exists (kavlin list)",
                                                                TaskErrorKind::BadInvocation}));
    EXPECT_EQ(kvtest::read_file(config), existing);

    std::ofstream(config) << "not [[ toml";
    open_form(9);
    kv::DatabaseCandidate c{"other", kv::ConnectionSource::Url{kPasted}, "OTHER_URL", std::nullopt, true, 9};
    apply(checked(c));
    expect_open_with_nothing_added();
    const auto* e = std::get_if<TaskError>(&*app.add_form->status);
    ASSERT_TRUE(e);
    EXPECT_TRUE(kv::task_error_detail(*e).starts_with("parsing " + config.string() + ": ")) << kv::task_error_detail(*e);
}

}  // namespace
