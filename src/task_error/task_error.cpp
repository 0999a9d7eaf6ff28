/*
 * Builds and formats task errors. Each kind maps to a fixed display text. Plain text is trimmed
 * before it becomes outside text, and an optional secret is marked to be hidden at display time.
 * Formatting joins the kind's text with the redacted detail, and a missing health tool adds an
 * install hint.
 */
#include "task_error/task_error.h"

#include "sanitize/sanitize.h"
#include "util/utf8.h"

#include <iterator>

namespace kv {
namespace {

// Indexed by the TaskErrorKind value, so the entries must follow the enum's order.
constexpr std::string_view kKindTexts[] = {
    "environment variable missing",
    "connection failed",
    "timed out",
    "ruvok not found",
    "unexpected ruvok output",
    "internal error (bad ruvok invocation)",
    "skivo not found",
    "skivo",
    "postgres",
    "connection lost",
};
// Catches a kind added without a text, but not texts listed out of order.
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(TaskErrorKind::ConnectionLost) + 1,
              "a text for every kind");

// Points at the documentation rather than a command to paste: a shell line
// that downloads and runs an installer is not advice the program should give.
constexpr std::string_view kHealthToolHint =
    "Install: see the ruvok documentation \xE2\x80\x94 or set RUVOK_BIN to its path";

}  // namespace

std::string_view task_error_kind_text(TaskErrorKind kind) {
    return kKindTexts[static_cast<size_t>(kind)];
}

TaskError task_error(TaskErrorKind kind, std::string_view text, std::optional<std::string_view> secret) {
    // Only this overload trims; text already read as OutsideText is kept as given.
    return task_error(kind, OutsideText::read(utf8::trim(text)), secret);
}

TaskError task_error(TaskErrorKind kind, OutsideText text, std::optional<std::string_view> secret) {
    if (secret) text.hiding(*secret);
    return TaskError{std::move(text), kind};
}

std::string task_error_detail(const TaskError& error) { return shown(error.detail); }

std::string fmt_task_error(const TaskError& error) {
    std::string out(task_error_kind_text(error.kind));
    // With an empty detail only the kind's text is returned, e.g. "timed out".
    if (std::string detail = task_error_detail(error); !detail.empty()) {
        out += ": ";
        out += detail;
    }
    if (error.kind == TaskErrorKind::HealthToolNotFound) {
        out += ". ";
        out += kHealthToolHint;
    }
    return out;
}

}  // namespace kv
