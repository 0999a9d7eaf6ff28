/*
 * Checks the action functions that turn user input into state changes on an App and into a list of
 * Effects to carry out. Each test builds an App with app_with, fills a database's fields as though
 * results had arrived, calls one action, then compares the Effects it returned and the fields it
 * changed. The rules checked are these: nothing happens without an open database; a job or list
 * request is not repeated while one runs or its result is loaded, except on refresh; refresh
 * clears and reloads; selections and scrolling stay within their bounds.
 */
#include "app/data.h"
#include "app/actions.h"

#include "app_input_util.h"

#include <gtest/gtest.h>

#include "db/data_queries.h"

namespace {

using kv::HealthJob;
using kv::HealthView;
using kv::Tab;
using kv::WriteMode;
using kvtest::app_with;
using kvtest::Effects;
using kvtest::health;

// The effect expected whenever the Data tab asks for its schema list: read-only SQL for database
// 0, purpose schema_list, and the SCHEMA_LIST_SQL text.
const kv::Effect schema_list = kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::schema_list(),
                                           std::string(kv::db::SCHEMA_LIST_SQL));

TEST(Actions, NothingWithoutAnOpenDatabase) {
    kv::App app;
    // current points at a database that does not exist, so every action must return no effects.
    app.current = 3;
    EXPECT_TRUE(kv::switch_tab(app, Tab::Data).empty());
    EXPECT_TRUE(kv::refresh_current_tab(app).empty());
    EXPECT_TRUE(kv::cycle_health_view(app, 1).empty());
    EXPECT_TRUE(kv::run_command(app, {kv::Command::Ask, "why"}).empty());
    EXPECT_TRUE(kv::submit_data_query(app, kv::db::DataPurpose::schema_list(), "select 1").empty());
    EXPECT_TRUE(kv::open_data_selection(app).empty());
    // These return nothing; calling them only shows that they run with no database.
    kv::scroll_view(app, 1);
    kv::move_selection(app, 1);
    kv::data_back(app);
}

TEST(Actions, DataTabLoadsOnceAndRefreshReloadsEverything) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    // The first visit to the Data tab requests the schema list and marks the tab busy.
    EXPECT_EQ(kv::switch_tab(app, Tab::Data), Effects{schema_list});
    EXPECT_TRUE(db.data_busy);

    // These fields mimic arrived results, so the next visit requests nothing and keeps the level.
    db.schemas = std::vector<std::string>{"public", "sales"};
    db.tables = std::vector<kv::TableEntry>{{"t", "1", "8 kB"}};
    db.data_level = kv::DataLevel::Tables;
    db.schema_selected = 1;
    EXPECT_TRUE(kv::switch_tab(app, Tab::Data).empty()) << "a loaded list is not reloaded";
    EXPECT_EQ(db.data_level, kv::DataLevel::Tables);

    // data_rows is set so the refresh can be seen clearing it.
    db.data_rows = kv::db::ResultTable{};
    EXPECT_EQ(kv::refresh_current_tab(app), Effects{schema_list});
    EXPECT_FALSE(db.schemas);
    EXPECT_FALSE(db.tables);
    EXPECT_FALSE(db.data_rows);
    EXPECT_EQ(db.data_level, kv::DataLevel::Schemas);
    // schema_selected stays at 1 even though the schema list is gone.
    EXPECT_EQ(db.schema_selected, 1u) << "the result clamps the selection, not the refresh";
    // A second refresh asks again even though data_busy is still set.
    EXPECT_EQ(kv::refresh_current_tab(app), Effects{schema_list}) << "a refresh does not wait for a running one";
}

TEST(Actions, HealthViewsStartTheirJobOnce) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    db.finding_ids = kvtest::keys({"f1"});
    db.context = kv::Context{};  // left by the monitor's status check

    // Switching to the health tool starts no job, but it copies the current finding ids into
    // previous_finding_ids.
    EXPECT_TRUE(kv::switch_tab(app, Tab::HealthTool).empty());
    EXPECT_EQ(db.previous_finding_ids, db.finding_ids);
    // Refresh starts the full inspect for database 0, and the same call made again adds nothing
    // while that job is in flight.
    EXPECT_EQ(kv::refresh_current_tab(app), Effects{health(HealthJob::FullInspect, 0)});
    EXPECT_TRUE(kv::refresh_current_tab(app).empty()) << "the same job is in flight";

    // With in_flight cleared and a report present, scheduling the Indexes view does nothing, yet
    // refresh still starts its job.
    EXPECT_EQ(kv::schedule_view_job(app, HealthView::Indexes), Effects{health(HealthJob::IndexesJob, 0)});
    db.in_flight.clear();
    db.indexes_report = kv::IndexesReport{};
    EXPECT_TRUE(kv::schedule_view_job(app, HealthView::Indexes).empty());
    EXPECT_EQ(kv::refresh_current_tab(app), Effects{health(HealthJob::IndexesJob, 0)});

    // The Ask view has no job to refresh. With the SQL tab showing, refresh runs the job of the
    // current view, here Why.
    db.view = HealthView::Ask;
    EXPECT_TRUE(kv::refresh_current_tab(app).empty());
    db.tab = Tab::Sql;
    db.view = HealthView::Why;
    EXPECT_EQ(kv::refresh_current_tab(app), Effects{health(HealthJob::WhyJob, 0)}) << "the SQL tab refreshes the view";
}

TEST(Actions, CycleHealthView) {
    struct Case { HealthView from; int step; HealthView to; };
    // Stepping back from Inspect wraps to Why, and forward from Why wraps to Inspect. Ask goes to
    // Inspect in either direction.
    const Case cases[] = {
        {HealthView::Inspect, -1, HealthView::Why},     {HealthView::Why, +1, HealthView::Inspect},
        {HealthView::Queries, +1, HealthView::Indexes}, {HealthView::Ask, -1, HealthView::Inspect},
        {HealthView::Ask, +1, HealthView::Inspect},
    };
    for (const auto& c : cases) {
        kv::App app = app_with({"a"});
        app.databases[0].view = c.from;
        kv::cycle_health_view(app, c.step);
        EXPECT_EQ(app.databases[0].view, c.to) << int(c.from) << " " << c.step;
    }
}

TEST(Actions, RunCommand) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    db.finding_ids = kvtest::keys({"f1"});

    // The why command switches tab and view, records the previous findings and starts the Why job.
    EXPECT_EQ(kv::run_command(app, {kv::Command::Why, {}}), Effects{health(HealthJob::WhyJob, 0)});
    EXPECT_EQ(db.tab, Tab::HealthTool);
    EXPECT_EQ(db.view, HealthView::Why);
    EXPECT_EQ(db.previous_finding_ids, db.finding_ids);

    // The overview command changes only the tab. Ruvok moves to the health tool but starts nothing
    // while Why runs.
    EXPECT_TRUE(kv::run_command(app, {kv::Command::Overview, {}}).empty());
    EXPECT_EQ(db.tab, Tab::Overview);
    EXPECT_EQ(db.view, HealthView::Why);
    EXPECT_TRUE(kv::run_command(app, {kv::Command::Ruvok, {}}).empty()) << "why is in flight";
    EXPECT_EQ(db.tab, Tab::HealthTool);

    db.ask_answer = kv::OutsideText::read("old answer");
    // A new question clears the old answer and starts an AskJob carrying the question text.
    EXPECT_EQ(kv::run_command(app, {kv::Command::Ask, "why slow"}), Effects{health(HealthJob::AskJob, 0, "why slow")});
    EXPECT_EQ(db.view, HealthView::Ask);
    EXPECT_FALSE(db.ask_answer);
    db.ask_answer = kv::OutsideText::read("partial");
    db.tab = Tab::Sql;
    // A second question while the first runs starts nothing and keeps the partial answer, but it
    // still switches the tab.
    EXPECT_TRUE(kv::run_command(app, {kv::Command::Ask, "another"}).empty());
    EXPECT_EQ(db.ask_answer, kv::OutsideText::read("partial")) << "a running question keeps its answer slot";
    EXPECT_EQ(db.tab, Tab::HealthTool);
}

TEST(Actions, Branches) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    // Without a project, neither listing nor opening a branch produces effects, even with an empty
    // list.
    EXPECT_TRUE(kv::switch_tab(app, Tab::Branches).empty()) << "no project";
    db.branches = std::vector<kv::Branch>{};
    EXPECT_TRUE(kv::open_selected_branch(app).empty());

    db.profile.skivo_project = "shop";
    db.branches.reset();
    db.branch_error = kv::TaskError{"x", kv::TaskErrorKind::BranchToolFailed};
    const kv::Effect list = kv::Effect::RunBranchTool{0, kv::BranchRequest::List{"shop"}};
    // With a project, the list request clears branch_error and sets branches_loading.
    EXPECT_EQ(kv::switch_tab(app, Tab::Branches), Effects{list});
    EXPECT_TRUE(db.branches_loading);
    EXPECT_FALSE(db.branch_error);
    EXPECT_TRUE(kv::refresh_current_tab(app).empty()) << "a list request is running";

    auto branch = [](std::string name, std::string status) {
        kv::Branch b;
        b.name = kv::OutsideText::read(name);
        b.status = kv::OutsideText::read(status);
        return b;
    };
    db.branches = std::vector<kv::Branch>{branch("f", "failed"), branch("c", "creating"),
                                          branch("p", "provisioning"), branch("F", "Failed"), branch("r", "ready")};
    // Branches whose status is "failed", "creating" or "provisioning" do not open.
    for (std::size_t i = 0; i < 3; ++i) {
        db.branch_selected = i;
        EXPECT_TRUE(kv::open_selected_branch(app).empty()) << i;
    }
    // Status "Failed" differs in case from "failed", so this branch opens with a Get request.
    db.branch_selected = 3;
    const kv::Effect get = kv::Effect::RunBranchTool{0, kv::BranchRequest::Get{"shop", "F"}};
    EXPECT_EQ(kv::open_selected_branch(app), Effects{get});
    EXPECT_TRUE(db.branches_loading) << "a get neither tests nor sets the flag";
    // An index past the five-entry list opens nothing.
    db.branch_selected = 5;
    EXPECT_TRUE(kv::open_selected_branch(app).empty());
}

TEST(Actions, ScrollSaturatesAndTheOverviewScrollsTheInspectEntry) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    db.tab = Tab::HealthTool;
    db.view = HealthView::Queries;
    // Scrolling above the top stays at 0, and 65534 plus two steps stops at 65535.
    kv::scroll_view(app, -1);
    EXPECT_EQ(db.scroll_of(HealthView::Queries), 0);
    db.scroll[HealthView::Queries] = 65534;
    kv::scroll_view(app, 1);
    kv::scroll_view(app, 1);
    EXPECT_EQ(db.scroll_of(HealthView::Queries), 65535);

    // The overview draws the Inspect entry, whatever view the health tab shows.
    db.tab = Tab::Overview;
    db.view = HealthView::Why;
    // On the overview tab, scrolling moves the Inspect entry and leaves the Why scroll at 0.
    kv::scroll_view(app, 1);
    EXPECT_EQ(db.scroll_of(HealthView::Inspect), 1);
    EXPECT_EQ(db.scroll_of(HealthView::Why), 0);
}

TEST(Actions, MoveSelectionStaysInsideTheList) {
    struct Case {
        kv::DataLevel level;
        std::optional<std::size_t> list_size;
        std::size_t from;
        int step;
        std::size_t to;
    };
    // The cases cover a list that has not arrived, both ends of a list, an empty list, and a
    // selection at 7 pulled back to index 1 of a two-entry list.
    const Case cases[] = {
        {kv::DataLevel::Schemas, std::nullopt, 0, 1, 0},
        {kv::DataLevel::Schemas, 3, 2, 1, 2},
        {kv::DataLevel::Schemas, 3, 0, -1, 0},
        {kv::DataLevel::Schemas, 3, 1, 1, 2},
        {kv::DataLevel::Tables, 0, 0, 1, 0},
        {kv::DataLevel::Tables, 0, 0, -1, 0},
        {kv::DataLevel::Tables, 2, 7, -1, 1},  // a list that shrank under the selection
    };
    for (const auto& c : cases) {
        kv::App app = app_with({"a"});
        auto& db = app.databases[0];
        db.data_level = c.level;
        if (c.level == kv::DataLevel::Schemas) {
            if (c.list_size) db.schemas = std::vector<std::string>(*c.list_size, "s");
            db.schema_selected = c.from;
            kv::move_selection(app, c.step);
            EXPECT_EQ(db.schema_selected, c.to);
        } else {
            if (c.list_size) db.tables = std::vector<kv::TableEntry>(*c.list_size);
            db.table_selected = c.from;
            kv::move_selection(app, c.step);
            EXPECT_EQ(db.table_selected, c.to);
        }
    }
}

TEST(DataTab, OpenSelectionWalksDownAndBack) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    // With no schema list, or an empty one, opening does nothing and the level stays at Schemas.
    EXPECT_TRUE(kv::open_data_selection(app).empty()) << "no schema list yet";
    db.schemas = std::vector<std::string>{};
    EXPECT_TRUE(kv::open_data_selection(app).empty());
    EXPECT_EQ(db.data_level, kv::DataLevel::Schemas);

    db.schemas = std::vector<std::string>{"public", "it's"};
    db.schema_selected = 1;
    db.table_selected = 4;
    db.tables = std::vector<kv::TableEntry>{{"old", "", ""}};
    db.data_error = kv::TaskError{"x", kv::TaskErrorKind::Postgres};
    // Opening the schema "it's" requests its table list, drops the old tables, resets
    // table_selected, clears the error and sets busy.
    EXPECT_EQ(kv::open_data_selection(app),
              Effects{kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::table_list("it's"),
                                  kv::db::table_list_sql("it's"))});
    EXPECT_EQ(db.data_level, kv::DataLevel::Tables);
    EXPECT_FALSE(db.tables);
    EXPECT_EQ(db.table_selected, 0u);
    EXPECT_TRUE(db.data_busy);
    EXPECT_FALSE(db.data_error);
    // The tables level cannot open anything until the table list arrives.
    EXPECT_TRUE(kv::open_data_selection(app).empty()) << "the table list has not arrived";

    db.tables = std::vector<kv::TableEntry>{{"My\"Table", "?", "8 kB"}};
    db.data_rows = kv::db::ResultTable{};
    // The rows query quotes both names and doubles the double quote inside the table name, reading
    // the first 100 rows.
    EXPECT_EQ(kv::open_data_selection(app),
              Effects{kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::table_rows("it's", "My\"Table"),
                                  "SELECT * FROM \"it's\".\"My\"\"Table\" LIMIT 100 OFFSET 0")});
    EXPECT_EQ(db.data_level, kv::DataLevel::Rows);
    EXPECT_FALSE(db.data_rows);
    EXPECT_TRUE(kv::open_data_selection(app).empty()) << "the rows level opens nothing";

    // Going back from the rows level keeps the table list. Going back from the tables level drops
    // it but keeps schema_selected at 1, and going back at Schemas changes nothing.
    kv::data_back(app);
    EXPECT_EQ(db.data_level, kv::DataLevel::Tables);
    EXPECT_TRUE(db.tables);
    kv::data_back(app);
    EXPECT_EQ(db.data_level, kv::DataLevel::Schemas);
    EXPECT_FALSE(db.tables);
    EXPECT_EQ(db.schema_selected, 1u);
    kv::data_back(app);
    EXPECT_EQ(db.data_level, kv::DataLevel::Schemas);
    EXPECT_TRUE(db.schemas);
}

}  // namespace
