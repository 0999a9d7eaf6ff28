// The whole interactive state of the full-screen program: one App owned by the
// main loop, one DatabaseState per database. Only the update step changes it;
// drawing reads it and writes nothing but the hit regions.
#pragma once

#include "app/events.h"
#include "app/hit.h"
#include "app/state_enums.h"
#include "app/text_input.h"
#include "config/config.h"
#include "config/source.h"
#include "db/result.h"
#include "editor/editor.h"
#include "health/context.h"
#include "health/report.h"
#include "skivo/branch.h"
#include "task_error/task_error.h"
#include "util/outside_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kv {

using MonoTime = std::chrono::steady_clock::time_point;

struct PaletteState {
    TextInput query;
    std::size_t selected = 0;  // among the filtered rows
    friend bool operator==(const PaletteState&, const PaletteState&) = default;
};

struct Notice {
    std::string text;
    MonoTime expires_at{};  // drawn only while the monotonic clock is before it
    friend bool operator==(const Notice&, const Notice&) = default;
};

// The last test or add result shown under the dialog's inputs: a success text
// or the failure.
using AddFormStatus = std::variant<std::string, TaskError>;

struct AddDatabaseForm {
    TextInput name;
    TextInput connection;        // a variable name, a connection string, or NAME='URL'
    std::optional<Stage> stage;  // none: auto, inferred from the name
    AddFormField field = AddFormField::Name;
    bool busy = false;
    std::optional<AddFormStatus> status;
    // The id of the submission in flight; a late result of an earlier one
    // (the dialog was closed and reopened meanwhile) carries another id.
    std::uint64_t submission = 0;
    friend bool operator==(const AddDatabaseForm&, const AddDatabaseForm&) = default;
};

struct TableEntry {
    std::string name;
    std::string rows;  // the planner's estimate, as text
    std::string size;
    friend bool operator==(const TableEntry&, const TableEntry&) = default;
};

// The last inspect result, read like an optional Context, with the orders its
// findings are shown in worked out once when it is stored: the screens read
// them on every frame, for every database in sight. A change made through
// the non-const -> is worked in when that statement ends.
class InspectContext {
public:
    InspectContext() = default;
    InspectContext(Context context) { *this = std::move(context); }  // NOLINT: stands in for std::optional<Context>
    InspectContext& operator=(Context context);
    InspectContext& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    void reset();

    bool has_value() const { return context_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const Context& operator*() const { return *context_; }
    const Context* operator->() const { return &*context_; }

    class Change {
    public:
        explicit Change(InspectContext& owner) : owner_(owner) {}
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        ~Change() { owner_.derive(); }
        Context* operator->() const { return &*owner_.context_; }

    private:
        InspectContext& owner_;
    };
    Change operator->() { return Change(*this); }

    // Positions in the findings: all of them most severe first, and those
    // that need attention (unsuppressed critical, then warn), in that order.
    const std::vector<std::size_t>& by_severity() const { return by_severity_; }
    const std::vector<std::size_t>& attention() const { return attention_; }

    friend bool operator==(const InspectContext& a, const InspectContext& b) { return a.context_ == b.context_; }

private:
    void derive();

    std::optional<Context> context_;
    std::vector<std::size_t> by_severity_;
    std::vector<std::size_t> attention_;
};

struct DatabaseState {
    explicit DatabaseState(DatabaseProfile profile);

    ConnectionSource source;
    DatabaseProfile profile;
    Tab tab = Tab::Overview;
    HealthView view = HealthView::Inspect;
    std::map<HealthView, std::uint16_t> scroll;  // absent means 0
    MonitorState monitor = MonitorState::Checking;
    bool attention = false;
    std::set<HealthJob> in_flight;
    std::optional<MonoTime> last_check;
    std::optional<MonoTime> last_ok_check;
    InspectContext context;
    std::optional<TaskError> health_error;
    std::optional<std::vector<OutsideKey>> finding_ids;
    std::optional<std::vector<OutsideKey>> previous_finding_ids;
    std::optional<IndexesReport> indexes_report;
    std::optional<WhyReport> why_report;
    std::optional<OutsideText> ask_answer;

    Editor editor;
    std::optional<TextInput> confirm_input;
    bool sql_busy = false;
    std::optional<db::ResultTable> sql_result;
    std::optional<TaskError> sql_error;

    DataLevel data_level = DataLevel::Schemas;
    std::optional<std::vector<std::string>> schemas;
    std::optional<std::vector<TableEntry>> tables;
    bool tables_truncated = false;  // the schema has more tables than the list holds
    std::optional<db::ResultTable> data_rows;
    std::size_t schema_selected = 0;
    std::size_t table_selected = 0;
    bool data_busy = false;
    std::optional<TaskError> data_error;

    std::optional<std::vector<Branch>> branches;
    std::size_t branch_selected = 0;
    bool branches_loading = false;
    std::optional<TaskError> branch_error;

    // Scroll offset of a health view (0 when never scrolled).
    std::uint16_t scroll_of(HealthView v) const;
    // A status check or a full inspection of this database is running.
    bool being_checked() const;
};

// A database whose connection string is held in memory only (an opened
// branch, a pasted connection string): empty env, no stage, writes off.
DatabaseState add_database_state(std::string name, std::string url);

struct App {
    std::vector<DatabaseState> databases;
    std::size_t current = 0;  // at or past the end: no database open
    Focus focus = Focus::Main;
    UiMode mode = UiMode::Normal;
    TextInput command_input;
    std::optional<std::string> command_error;
    std::optional<PaletteState> palette;
    std::optional<AddDatabaseForm> add_form;
    std::optional<Notice> notice;
    std::vector<HitRegion> hit_regions;
    std::optional<HitTarget> hover;
    std::string ruvok_bin = "ruvok";
    std::chrono::seconds interval{60};
    std::uint64_t check_permits = 3;
    bool monitor_enabled = true;
    bool sidebar_detail = true;
    bool bell = false;
    bool pointer = true;
    bool bell_pending = false;
    bool pointer_shown = false;
    std::optional<PointerShape> pointer_change;
    bool quit = false;
    // Ids handed to Add Database submissions, so a stale result is told apart.
    std::uint64_t next_submission = 1;

    // The open database, or null when none is.
    DatabaseState* open_database();
    const DatabaseState* open_database() const;
};

// What the command line adds to the configuration for one run.
struct StartOptions {
    std::optional<std::uint64_t> interval_seconds;  // --interval
    bool no_monitor = false;                        // --no-monitor
    std::optional<std::string> open;                // --open NAME (compared byte for byte)
    std::string ruvok_bin = "ruvok";                // from health_tool_binary()
};

// The App at start: one database per profile in file order, the open one
// chosen by exact name (else the first), the interval raised to 5 s and the
// permits to 1.
App build_app(const Config& config, const StartOptions& options);

// Appends an opened branch as a session-only database named "{db}/{branch}"
// (with "-2", "-3"… on collision), stage dev, opens it and returns the status
// check effect for it.
std::vector<Effect> append_branch_database(App& app, std::size_t database, const Branch& branch,
                                           std::string url);

}  // namespace kv
