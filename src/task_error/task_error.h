// The one error value of every background job: a kind and a detail, held as
// outside text (it may quote a server, a tool or a connection string) and
// redacted only when it is shown.
#pragma once

#include "util/outside_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

enum class TaskErrorKind : uint8_t {
    EnvMissing,
    ConnectionFailed,
    TimedOut,
    HealthToolNotFound,
    UnexpectedOutput,
    BadInvocation,
    BranchToolNotFound,
    BranchToolFailed,
    Postgres,
    // A session that was open and that the server or the network ended.
    ConnectionLost,
};

struct TaskError {
    TaskError() = default;
    TaskError(OutsideText detail, TaskErrorKind kind) : detail(std::move(detail)), kind(kind) {}
    // A detail of the program's own words, which may still quote outside text.
    TaskError(std::string_view detail, TaskErrorKind kind) : detail(OutsideText::read(detail)), kind(kind) {}

    OutsideText detail;
    TaskErrorKind kind{};
    // A time-out on a server that had answered before (a statement's step
    // limit passed), as against one that was never reached.
    bool server_went_silent = false;

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

// The fixed display text of a kind.
std::string_view task_error_kind_text(TaskErrorKind kind);

// `text` trimmed (Unicode white space), to be hidden when shown with `secret`
// as well as every secret the session knows then: a failure's text may quote
// any database's or branch's connection string, not only its own.
TaskError task_error(TaskErrorKind kind, std::string_view text,
                     std::optional<std::string_view> secret = std::nullopt);
// The same for a text read from outside.
TaskError task_error(TaskErrorKind kind, OutsideText text, std::optional<std::string_view> secret = std::nullopt);

// The detail as it may be shown: redacted with what the session knows now.
std::string task_error_detail(const TaskError& error);

// "{kind}: {detail}" or "{kind}" alone; a missing health tool adds its
// install hint. The detail as task_error_detail shows it.
std::string fmt_task_error(const TaskError& error);

}  // namespace kv
