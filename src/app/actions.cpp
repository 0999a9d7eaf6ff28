/*
 * Turns the user's actions on the open database into changes of its state plus a list of effects
 * for the caller to run: the health tool, the branch tool or a data query. Health jobs go through
 * start_health_job, which records each running job in the database's in_flight set so the same job
 * is never started twice at once; the branch list uses the branches_loading flag for the same
 * purpose. Whether schedule_view_job starts a job depends on whether the view's report is cached,
 * and refresh_current_tab drops the caches first. The functions that return nothing only change
 * state and request nothing.
 */
#include "app/actions.h"

#include "app/data.h"
#include "app/results.h"
#include "db/data_queries.h"
#include "sanitize/sanitize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace kv {

namespace {

// A job is never started twice at once for one database.
std::vector<Effect> start_health_job(App& app, HealthJob job, std::string question = {}) {
    // Nothing is started when no database is open or the job is already in in_flight. The job is
    // marked before its effect runs, and app.current names the database that the result belongs
    // to.
    DatabaseState* db = app.open_database();
    if (!db || db->in_flight.contains(job)) return {};
    db->in_flight.insert(job);
    return {Effect::RunHealthTool{job, app.current, health_job_command(job, std::move(question))}};
}

std::vector<Effect> request_schema_list(App& app) {
    return submit_data_query(app, db::DataPurpose::schema_list(), std::string(db::SCHEMA_LIST_SQL));
}

// The health tool's tab showing `view`, as the command bar's verbs ask.
std::vector<Effect> show_health_view(App& app, HealthView view) {
    // The database is not checked for null here; run_command, its caller, returns before reaching
    // this when none is open.
    DatabaseState* db = app.open_database();
    db->tab = Tab::HealthTool;
    snapshot_findings(*db);
    return schedule_view_job(app, view);
}

// `value + step`, held to [0, top].
std::size_t step_within(std::size_t value, int step, std::size_t top) {
    // Computed as signed so that a step below zero clamps instead of wrapping: value 2 with step
    // -5 gives -3, which becomes 0; value 10 with step 3 and top 11 gives 11.
    const long long moved = static_cast<long long>(value) + step;
    if (moved <= 0) return 0;
    return std::min(static_cast<std::size_t>(moved), top);
}

}  // namespace

std::vector<Effect> switch_tab(App& app, Tab tab) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    db->tab = tab;
    switch (tab) {
        case Tab::HealthTool:
            snapshot_findings(*db);
            // Starts the current view's job only when its report is not cached yet.
            return schedule_view_job(app, db->view);
        case Tab::Data:
            if (!db->schemas) return request_schema_list(app);
            return {};
        case Tab::Branches:
            if (!db->branches) return request_branch_list(app);
            return {};
        case Tab::Overview:
        case Tab::Sql:
            return {};
    }
    return {};
}

std::vector<Effect> refresh_current_tab(App& app) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    switch (db->tab) {
        case Tab::Data:
            // All three lists are dropped and the level goes back to schemas, so only the schema
            // list is fetched again; tables and rows load when the user goes deeper.
            db->schemas.reset();
            db->tables.reset();
            db->data_rows.reset();
            db->data_level = DataLevel::Schemas;
            return request_schema_list(app);
        case Tab::Branches:
            db->branches.reset();
            return request_branch_list(app);
        case Tab::Overview:
        case Tab::HealthTool:
        case Tab::Sql:
            // Refreshing from the overview, health or SQL tab reruns the current health view's
            // job.
            break;
    }
    switch (db->view) {
        case HealthView::Indexes: return start_health_job(app, HealthJob::IndexesJob);
        case HealthView::Why: return start_health_job(app, HealthJob::WhyJob);
        // An Ask view is never rerun, since no question is kept to ask again.
        case HealthView::Ask: return {};
        case HealthView::Inspect:
        case HealthView::Queries:
        // These three views share one report, so they share the FullInspect job.
        case HealthView::Tables: return start_health_job(app, HealthJob::FullInspect);
    }
    return {};
}

std::vector<Effect> schedule_view_job(App& app, HealthView view) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    // The view changes even when no job is started.
    db->view = view;
    switch (view) {
        case HealthView::Indexes:
            if (!db->indexes_report) return start_health_job(app, HealthJob::IndexesJob);
            return {};
        case HealthView::Why:
            if (!db->why_report) return start_health_job(app, HealthJob::WhyJob);
            return {};
        case HealthView::Ask: return {};
        case HealthView::Inspect:
        case HealthView::Queries:
        case HealthView::Tables:
            // A context left by the monitor's status check is enough to show.
            if (!db->context) return start_health_job(app, HealthJob::FullInspect);
            return {};
    }
    return {};
}

std::vector<Effect> cycle_health_view(App& app, int step) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    // From Ask, every step leads to Inspect.
    HealthView next = HealthView::Inspect;
    if (db->view != HealthView::Ask) {
        constexpr int cycled = 5;  // Ask is never reached by cycling
        const int at = static_cast<int>(db->view);
        // The cycle relies on the five cycled views being enum values 0 to 4. The double modulo
        // keeps negative steps in range: from 0 with step -1, (-1 % 5 + 5) % 5 is 4; from 4 with
        // step 1 it is 0.
        next = static_cast<HealthView>(((at + step) % cycled + cycled) % cycled);
    }
    return schedule_view_job(app, next);
}

std::vector<Effect> run_command(App& app, const Command& command) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    switch (command.kind) {
        // Only the tab changes; nothing is requested.
        case Command::Overview: db->tab = Tab::Overview; return {};
        // Shows the view already selected, on the health tool's tab.
        case Command::Ruvok: return show_health_view(app, db->view);
        case Command::Inspect: return show_health_view(app, HealthView::Inspect);
        case Command::Queries: return show_health_view(app, HealthView::Queries);
        case Command::Indexes: return show_health_view(app, HealthView::Indexes);
        case Command::Tables: return show_health_view(app, HealthView::Tables);
        case Command::Why: return show_health_view(app, HealthView::Why);
        case Command::Refresh: return refresh_current_tab(app);
        case Command::Ask:
            db->tab = Tab::HealthTool;
            db->view = HealthView::Ask;
            // A question still running keeps its answer slot; the new one is dropped.
            if (db->in_flight.contains(HealthJob::AskJob)) return {};
            // The previous answer is cleared only when the new question actually starts.
            db->ask_answer.reset();
            return start_health_job(app, HealthJob::AskJob, command.question);
    }
    return {};
}

std::vector<Effect> request_branch_list(App& app) {
    DatabaseState* db = app.open_database();
    // Nothing is requested when the profile has no project or a list request is already loading.
    // The flag is set here to block a second request, and the old error is cleared so it does not
    // show during the load.
    if (!db || !db->profile.skivo_project || db->branches_loading) return {};
    db->branches_loading = true;
    db->branch_error.reset();
    return {Effect::RunBranchTool{app.current, BranchRequest::List{*db->profile.skivo_project}}};
}

std::vector<Effect> open_selected_branch(App& app) {
    DatabaseState* db = app.open_database();
    // The selection must index a loaded list.
    if (!db || !db->profile.skivo_project || !db->branches || db->branch_selected >= db->branches->size())
        return {};
    const Branch& branch = (*db->branches)[db->branch_selected];
    // A branch in one of the closed states is not opened.
    if (transitional_branch_state(branch.status)) return {};
    // The name goes back to the tool that sent it, as it sent it; the tool's
    // run checks it before it becomes an argument.
    return {Effect::RunBranchTool{app.current,
                                  BranchRequest::Get{*db->profile.skivo_project, bytes_to_hand_back(branch.name)}}};
}

std::optional<std::string_view> transitional_branch_state(const OutsideText& status) {
    // The returned view points into these literals, never into the tool's text, so it stays valid
    // and may be drawn as it is.
    constexpr std::array<std::string_view, 6> closed = {"creating", "starting",     "deleting",
                                                        "snapshotting", "provisioning", "failed"};
    for (std::string_view word : closed)
        if (status.is(word)) return word;
    return std::nullopt;
}

void data_back(App& app) {
    DatabaseState* db = app.open_database();
    if (!db) return;
    // At the schema level there is nothing to go back to.
    switch (db->data_level) {
        case DataLevel::Rows:
            db->data_level = DataLevel::Tables;
            db->data_rows.reset();
            break;
        case DataLevel::Tables:
            db->data_level = DataLevel::Schemas;
            db->tables.reset();
            break;
        case DataLevel::Schemas: break;
    }
}

void scroll_view(App& app, int step) {
    DatabaseState* db = app.open_database();
    if (!db) return;
    // On the overview the Inspect view's scroll offset moves.
    const HealthView view = db->tab == Tab::Overview ? HealthView::Inspect : db->view;
    std::uint16_t& offset = db->scroll[view];
    // The top is 65535, so the cast to 16 bits never truncates.
    offset = static_cast<std::uint16_t>(step_within(offset, step, std::numeric_limits<std::uint16_t>::max()));
}

void move_selection(App& app, int step) {
    DatabaseState* db = app.open_database();
    if (!db) return;
    // An empty or unloaded list yields top 0, so the selection stays at 0.
    auto last_index = [](std::size_t size) { return size == 0 ? 0 : size - 1; };
    switch (db->data_level) {
        case DataLevel::Schemas:
            db->schema_selected =
                step_within(db->schema_selected, step, last_index(db->schemas ? db->schemas->size() : 0));
            break;
        case DataLevel::Tables:
            db->table_selected =
                step_within(db->table_selected, step, last_index(db->tables ? db->tables->size() : 0));
            break;
        // No selection moves at the rows level.
        case DataLevel::Rows: break;
    }
}

void select_database(App& app, std::size_t index) {
    // An index past the end is ignored.
    if (index >= app.databases.size()) return;
    app.current = index;
    app.databases[index].attention = false;
}

void open_add_database(App& app) {
    // Any text typed into an earlier dialog is dropped.
    app.add_form = AddDatabaseForm{};
    app.mode = UiMode::AddDatabase;
    // The palette's error is cleared together with the palette.
    if (app.palette) {
        app.palette.reset();
        app.command_error.reset();
    }
}

}  // namespace kv
