/*
 * Folds background task results into the App state: health tool reports, SQL results, branch
 * lists, branch openings and add-database checks. Each apply function drops a result whose
 * database index is out of range. Each one clears the matching busy flag and then stores either
 * the error or the value, clearing the error slot on success. A database that is not current gets
 * its attention flag set, and a notice when it turns critical or unavailable. A successful add
 * check writes the configuration file where needed, appends the database and returns its first
 * status check.
 */
#include "app/results.h"

#include "app/keymap.h"
#include "config/add_profile.h"
#include "config/config_file.h"

#include <algorithm>
#include <utility>

namespace kv {
namespace {

const char* const kMiddleDot = "\xC2\xB7";  // ·

bool is_current(const App& app, std::size_t index) { return index == app.current; }

// Another database wants a look: "<name> is <what> · [ to open", the key as
// the key table has it.
void post_attention_notice(App& app, const DatabaseState& db, std::string_view what, const Clock& clock) {
    // For example: "db1 is critical · <key> to open", where the key text comes from `hint_key`.
    post_notice(app, db.profile.name + " is " + std::string(what) + " " + kMiddleDot + " " +
                         hint_key(KeyAction::PreviousDatabase) + " to open",
                clock);
}

// Where a list's selection lands after the list was replaced: the same row
// when it still exists, the last row otherwise, 0 for an empty list.
std::size_t clamp_selection(std::size_t selected, std::size_t size) {
    // For example, selection 7 in a new five-row list lands on 4.
    return size == 0 ? 0 : std::min(selected, size - 1);
}

// Only findings that are not suppressed count, and only the exact words.
MonitorState state_from_findings(const Context& context) {
    bool warn = false;
    for (const auto& f : context.findings) {
        if (f.suppressed) continue;
        // The first unsuppressed critical ends the scan; any severity other than the two words
        // counts as Ok.
        if (f.severity.is("critical")) return MonitorState::Critical;
        if (f.severity.is("warn")) warn = true;
    }
    return warn ? MonitorState::Warn : MonitorState::Ok;
}

std::vector<OutsideKey> unsuppressed_ids(const Context& context) {
    std::vector<OutsideKey> ids;
    for (const auto& f : context.findings)
        if (!f.suppressed) ids.push_back(f.id);
    // Sorting makes the id list independent of the order of findings; duplicates are kept.
    std::stable_sort(ids.begin(), ids.end());
    return ids;
}

std::string version_text(std::int64_t version_num) {
    // For example, 160004 / 10000 gives "PostgreSQL 16"; any value below 10000, including the 0
    // used when a report has no context, gives "connected".
    if (version_num >= 10000) return "PostgreSQL " + std::to_string(version_num / 10000);
    return "connected";
}

// A failure of the dialog's add path as the dialog shows it: the file's own
// words alone, as for the dialog's other refusals (the tool's test passed).
TaskError add_failure(const Error& error) { return task_error(TaskErrorKind::BadInvocation, error.full()); }

// Writes the new entry into the configuration file. The file is read afresh
// under its lock, so entries written since start, or at this very moment (say
// by `kavlin add` in another shell), stay.
Result<void> save_new_profile(const DatabaseCandidate& candidate, const std::string& env) {
    return update_config(config_path(), [&](Config& config) {
        // A failure here makes the whole update fail, and the caller shows it through
        // `add_failure`.
        return add_profile(config, candidate.name, env, candidate.stage, std::nullopt);
    });
}

// Appends a database, opens it and asks for its first status check at once.
std::vector<Effect> append_checked_database(App& app, DatabaseState state) {
    // The job is marked in flight together with the effect that starts it, and `apply_health_done`
    // erases it when the result comes back.
    state.in_flight.insert(HealthJob::StatusCheck);
    app.databases.push_back(std::move(state));
    // The new database becomes current, so its own results never raise attention or notices.
    app.current = app.databases.size() - 1;
    app.add_form.reset();
    app.mode = UiMode::Normal;
    return {Effect::RunHealthTool{HealthJob::StatusCheck, app.current, health_job_command(HealthJob::StatusCheck)}};
}

void apply_inspect(App& app, std::size_t index, Context context, const Clock& clock) {
    DatabaseState& db = app.databases[index];
    db.finding_ids = unsuppressed_ids(context);
    // The finding ids were already replaced above, so the snapshot takes the new ids. The snapshot
    // happens only the first time, or while the current database shows the HealthTool tab;
    // otherwise the old snapshot stays, so unseen findings still count as new.
    if (!db.previous_finding_ids || (is_current(app, index) && db.tab == Tab::HealthTool)) snapshot_findings(db);

    const MonitorState old = db.monitor;
    db.monitor = state_from_findings(context);
    db.context = std::move(context);
    // Unlike `last_check`, which is set for every result, this is set only on a successful
    // inspect.
    db.last_ok_check = clock.mono();
    db.health_error.reset();

    // The current database is never flagged or announced.
    if (is_current(app, index)) return;
    if (db.monitor == MonitorState::Warn || db.monitor == MonitorState::Critical) db.attention = true;
    // Attention is set on every warn or critical result, but the notice comes only on entering
    // critical: Warn to Critical posts a notice, while Critical to Critical does not.
    if (db.monitor == MonitorState::Critical && old != MonitorState::Critical)
        post_attention_notice(app, db, "critical", clock);
}

}  // namespace

void snapshot_findings(DatabaseState& database) { database.previous_finding_ids = database.finding_ids; }

void post_notice(App& app, std::string text, const Clock& clock) {
    app.notice = Notice{std::move(text), clock.mono() + kNoticeLifetime};
    // The bell is only queued when the setting is on.
    if (app.bell) app.bell_pending = true;
}

void apply_health_done(App& app, AppEvent::HealthDone done, const Clock& clock) {
    if (done.database >= app.databases.size()) return;
    DatabaseState& db = app.databases[done.database];
    // The job leaves in_flight before the outcome is examined, so a failure also clears it.
    db.in_flight.erase(done.job);
    db.last_check = clock.mono();

    if (!done.result) {
        // Only these two jobs mark the database unavailable; a failure of any other job only
        // stores `health_error`.
        if (done.job == HealthJob::StatusCheck || done.job == HealthJob::FullInspect) {
            const MonitorState old = db.monitor;
            db.monitor = MonitorState::Unavailable;
            if (!is_current(app, done.database)) {
                db.attention = true;
                if (old != MonitorState::Unavailable)
                    post_attention_notice(app, db, "unavailable", clock);
            }
        }
        db.health_error = std::move(done.result.error());
        return;
    }

    auto& value = done.result->value;
    if (auto* inspect = std::get_if<ToolReport::Inspect>(&value)) {
        // A report without a context is applied as an empty one, which yields Ok and no finding
        // ids.
        apply_inspect(app, done.database, inspect->context ? std::move(*inspect->context) : Context{}, clock);
    } else if (auto* indexes = std::get_if<ToolReport::Indexes>(&value)) {
        // A report-less result keeps the previous report but still clears the error.
        if (indexes->report) db.indexes_report = std::move(*indexes->report);
        db.health_error.reset();
    } else if (auto* why = std::get_if<ToolReport::Why>(&value)) {
        if (why->report) db.why_report = std::move(*why->report);
        db.health_error.reset();
    } else if (auto* ask = std::get_if<ToolReport::Ask>(&value)) {
        db.ask_answer = std::move(ask->answer);
        db.health_error.reset();
    }
}

void apply_sql_done(App& app, AppEvent::SqlDone done) {
    if (done.database >= app.databases.size()) return;
    DatabaseState& db = app.databases[done.database];
    using Kind = db::DataPurpose::Kind;

    // SQL tab results use their own busy flag and error slot, separate from the data browser's.
    if (done.purpose.kind == Kind::SqlTab) {
        db.sql_busy = false;
        if (done.result) {
            db.sql_result = std::move(*done.result);
            db.sql_error.reset();
        } else {
            db.sql_error = std::move(done.result.error());
        }
        return;
    }

    // A failed load keeps the previous lists and rows and only records the error.
    db.data_busy = false;
    if (!done.result) {
        db.data_error = std::move(done.result.error());
        return;
    }
    const db::ResultTable& rows = *done.result;
    switch (done.purpose.kind) {
        case Kind::SchemaList: {
            std::vector<std::string> schemas;
            for (std::size_t r = 0; r < rows.row_count(); ++r)
                if (rows.cell_count(r) > 0) schemas.emplace_back(rows.cell(r, 0));
            db.schema_selected = clamp_selection(db.schema_selected, schemas.size());
            db.schemas = std::move(schemas);
            break;
        }
        case Kind::TableList: {
            std::vector<TableEntry> tables;
            for (std::size_t r = 0; r < rows.row_count(); ++r) {
                // Missing cells become empty strings; for example, a row holding only a name gets
                // empty rows and size.
                auto cell = [&](std::size_t i) { return std::string(i < rows.cell_count(r) ? rows.cell(r, i) : ""); };
                TableEntry entry;
                entry.name = cell(0);
                entry.rows = cell(1);
                entry.size = cell(2);
                tables.push_back(std::move(entry));
            }
            db.table_selected = clamp_selection(db.table_selected, tables.size());
            db.tables = std::move(tables);
            db.tables_truncated = rows.truncated;
            break;
        }
        case Kind::TableRows:
            db.data_rows = std::move(*done.result);
            break;
        case Kind::SqlTab:
            break;
    }
    db.data_error.reset();
}

void apply_branches_listed(App& app, AppEvent::BranchesListed listed) {
    if (listed.database >= app.databases.size()) return;
    DatabaseState& db = app.databases[listed.database];
    // Loading ends on both outcomes.
    db.branches_loading = false;
    if (!listed.result) {
        db.branch_error = std::move(listed.result.error());
        return;
    }
    db.branch_selected = clamp_selection(db.branch_selected, listed.result->size());
    db.branches = std::move(*listed.result);
    db.branch_error.reset();
}

std::vector<Effect> apply_branch_opened(App& app, AppEvent::BranchOpened opened) {
    const bool in_range = opened.database < app.databases.size();
    if (!opened.result) {
        if (in_range) app.databases[opened.database].branch_error = std::move(opened.result.error());
        return {};
    }
    Branch& branch = *opened.result;
    // An opened branch without a connection URL is reported as an error and adds nothing.
    if (!branch.connection_url) {
        if (in_range)
            app.databases[opened.database].branch_error =
                task_error(TaskErrorKind::BranchToolFailed, "returned no connection URL for that branch");
        return {};
    }
    std::string url = std::move(*branch.connection_url);
    return append_branch_database(app, opened.database, branch, std::move(url));
}

std::vector<Effect> apply_new_database_checked(App& app, AppEvent::NewDatabaseChecked checked) {
    // Only the submission the dialog is waiting for may finish it: a late
    // result of a cancelled or replaced submission must neither add a
    // database nor rewrite the file.
    if (!app.add_form || !app.add_form->busy || app.add_form->submission != checked.candidate.submission) return {};
    AddDatabaseForm& form = *app.add_form;
    // Busy is cleared before the result is examined, so a failure also frees the dialog.
    form.busy = false;

    if (!checked.result) {
        form.status = std::move(checked.result.error());
        return {};
    }
    const auto* inspect = checked.result->get<ToolReport::Inspect>();
    if (!inspect) return {};
    const std::int64_t version_num = inspect->context ? inspect->context->server.version_num : 0;

    DatabaseCandidate& candidate = checked.candidate;
    // A Test submission stops here with a status line, and nothing is written or appended.
    if (!candidate.add) {
        form.status = "\xE2\x9C\x93 " + version_text(version_num) + " \xE2\x80\x94 connection successful";
        return {};
    }

    if (const auto* env = candidate.source.env()) {
        // When saving fails, the dialog stays open with the file's error, and no database is
        // appended.
        if (auto saved = save_new_profile(candidate, env->name); !saved) {
            form.status = add_failure(saved.error());
            return {};
        }
        DatabaseProfile profile;
        profile.name = candidate.name;
        profile.env = env->name;
        profile.stage = candidate.stage;
        return append_checked_database(app, DatabaseState(std::move(profile)));
    }

    // A pasted connection string: only a NAME=URL line's variable name goes
    // into the file; a bare string lives for this run only.
    if (candidate.env_name) {
        if (auto saved = save_new_profile(candidate, *candidate.env_name); !saved) {
            form.status = add_failure(saved.error());
            return {};
        }
    }
    // Without a URL source, the state gets an empty URL.
    std::string url = candidate.source.url() ? candidate.source.url()->url : std::string{};
    DatabaseState state = add_database_state(candidate.name, std::move(url));
    state.profile.stage = candidate.stage;
    // The running entry keeps the variable name that was saved, so it matches the file.
    if (candidate.env_name) state.profile.env = *candidate.env_name;
    return append_checked_database(app, std::move(state));
}

}  // namespace kv
