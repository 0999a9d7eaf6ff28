// The messages of the full-screen program: every event that reaches the
// update step and every effect it asks the main loop to start. Data only, so
// the units that produce them need not know the application state.
#pragma once

#include "config/config.h"
#include "config/source.h"
#include "db/request.h"
#include "db/result.h"
#include "db/sql_done.h"
#include "health/report.h"
#include "runner/health_command.h"
#include "skivo/branch.h"
#include "task_error/task_error.h"
#include "term/event.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv {

// A health-tool run kind, at most one in flight per database.
enum class HealthJob : std::uint8_t {
    StatusCheck = 0,  // the monitor's quick check
    FullInspect = 1,
    IndexesJob = 2,
    WhyJob = 3,
    AskJob = 4,
};

// The command and time-out each job runs with.
inline HealthCommand health_job_command(HealthJob job, std::string question = {}) {
    switch (job) {
        case HealthJob::StatusCheck: return HealthCommand::MonitorInspect{};
        case HealthJob::FullInspect: return HealthCommand::Inspect{};
        case HealthJob::IndexesJob: return HealthCommand::Indexes{};
        case HealthJob::WhyJob: return HealthCommand::Why{};
        case HealthJob::AskJob: break;
    }
    return HealthCommand::Ask{std::move(question)};
}

using KeyPress = term::Key;
using MouseInput = term::Mouse;

// The Add Database dialog's candidate, carried through its check unchanged.
struct DatabaseCandidate {
    std::string name;  // trimmed
    ConnectionSource source;
    // The variable name split off a pasted NAME=URL line; none for an Env source.
    std::optional<std::string> env_name;
    std::optional<Stage> stage;  // none: inferred from the name
    bool add = false;            // false for Test
    // The dialog submission this candidate came from; a result is applied only
    // while the dialog still waits for that same submission.
    std::uint64_t submission = 0;
    friend bool operator==(const DatabaseCandidate&, const DatabaseCandidate&) = default;
};

struct AppEvent {
    struct Key { KeyPress press; };
    struct Mouse { MouseInput input; };
    struct Resize { std::uint16_t width = 0, height = 0; };
    struct Tick {};
    struct HealthDone {
        std::size_t database = 0;
        HealthJob job = HealthJob::StatusCheck;
        std::expected<ToolReport, TaskError> result;
    };
    // run_query builds this very value, so the query task forwards it unchanged.
    using SqlDone = db::SqlDone;
    struct BranchesListed {
        std::size_t database = 0;
        std::expected<std::vector<Branch>, TaskError> result;
    };
    struct BranchOpened {
        std::size_t database = 0;
        std::expected<Branch, TaskError> result;
    };
    struct NewDatabaseChecked {
        DatabaseCandidate candidate;
        std::expected<ToolReport, TaskError> result;
    };
    // A paste too long for any input carries only its length in `dropped`.
    struct Paste {
        std::string text;
        std::size_t dropped = 0;
    };
    struct Quit {};
    // Key presses that arrived together, in order: applied as that many Key
    // events, carried as one so a burst of typing costs little while it waits.
    struct Keys { std::vector<KeyPress> presses; };

    AppEvent(Key v) : value(std::move(v)) {}
    AppEvent(Mouse v) : value(std::move(v)) {}
    AppEvent(Resize v) : value(v) {}
    AppEvent(Tick v) : value(v) {}
    AppEvent(HealthDone v) : value(std::move(v)) {}
    AppEvent(SqlDone v) : value(std::move(v)) {}
    AppEvent(BranchesListed v) : value(std::move(v)) {}
    AppEvent(BranchOpened v) : value(std::move(v)) {}
    AppEvent(NewDatabaseChecked v) : value(std::move(v)) {}
    AppEvent(Paste v) : value(std::move(v)) {}
    AppEvent(Quit v) : value(v) {}
    AppEvent(Keys v) : value(std::move(v)) {}

    template <class T>
    T* get() { return std::get_if<T>(&value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    // Variants numbered 0..11 in this order.
    std::variant<Key, Mouse, Resize, Tick, HealthDone, SqlDone, BranchesListed, BranchOpened, NewDatabaseChecked,
                 Paste, Quit, Keys>
        value;
};

struct Effect {
    struct RunHealthTool {
        HealthJob job = HealthJob::StatusCheck;
        std::size_t database = 0;
        HealthCommand command = HealthCommand::MonitorInspect{};
        friend bool operator==(const RunHealthTool&, const RunHealthTool&) = default;
    };
    struct RunSql {
        db::QueryRequest request;
        friend bool operator==(const RunSql&, const RunSql&) = default;
    };
    struct RunBranchTool {
        std::size_t database = 0;
        BranchRequest request;
        friend bool operator==(const RunBranchTool&, const RunBranchTool&) = default;
    };
    struct CheckNewDatabase {
        DatabaseCandidate candidate;
        friend bool operator==(const CheckNewDatabase&, const CheckNewDatabase&) = default;
    };

    Effect(RunHealthTool v) : value(std::move(v)) {}
    Effect(RunSql v) : value(std::move(v)) {}
    Effect(RunBranchTool v) : value(std::move(v)) {}
    Effect(CheckNewDatabase v) : value(std::move(v)) {}

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    friend bool operator==(const Effect&, const Effect&) = default;

    // Kinds numbered 0..3 in this order.
    std::variant<RunHealthTool, RunSql, RunBranchTool, CheckNewDatabase> value;
};

}  // namespace kv
