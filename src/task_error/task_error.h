// The one error value of every background job: a kind and a detail that is
// already trimmed and redacted, so whoever shows it shows it unchanged.
#pragma once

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
    std::string detail;
    TaskErrorKind kind;
    // A time-out on a server that had answered before (a statement's step
    // limit passed), as against one that was never reached.
    bool server_went_silent = false;

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

// The fixed display text of a kind.
std::string_view task_error_kind_text(TaskErrorKind kind);

// Trims `text` (Unicode white space), then redacts it with `secret` and every
// secret the session knows (see session_secrets): a failure's text may quote
// any database's or branch's connection string, not only its own.
TaskError task_error(TaskErrorKind kind, std::string_view text,
                     std::optional<std::string_view> secret = std::nullopt);

// "{kind}: {detail}" or "{kind}" alone; a missing health tool adds its
// install hint.
std::string fmt_task_error(const TaskError& error);

}  // namespace kv
