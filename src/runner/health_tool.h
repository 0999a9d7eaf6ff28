// Running the health-check tool: the program that serves it and one run
// turned into the tool's output or a task error.
#pragma once

#include "config/source.h"
#include "runner/command.h"
#include "task_error/task_error.h"
#include "util/process.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Runs the tool once under `timeout`. The child gets DATABASE_URL set to the
// resolved connection string, never RUVOK_DATABASE_URL, and RUVOK_SSH_TUNNEL
// only when `ssh` is given; it is killed and reaped when the run ends early or
// is abandoned. Every error is redacted with the connection string as secret.
boost::asio::awaitable<std::expected<ToolOutput, TaskError>> run_health_tool(
    std::chrono::seconds timeout, std::string program, ConnectionSource source, HealthCommand command,
    std::optional<std::string> ssh);

// The largest standard output and standard error a companion tool may leave
// us with; beyond them the bytes are read and dropped.
inline constexpr std::size_t kToolStdoutCap = std::size_t(256) << 20;
inline constexpr std::size_t kToolStderrCap = std::size_t(1) << 20;

// How long to wait for a run of `timeout`: the timeout itself, or 30 years
// when the deadline could not be represented.
std::chrono::steady_clock::duration tool_wait(std::chrono::seconds timeout);

// How one run of a companion tool's process ended, before its output is judged.
struct ToolProcessRun {
    enum class Outcome { NotStarted, DrainFailed, TimedOut, Exited };
    Outcome outcome = Outcome::NotStarted;
    std::string failure;   // the system's words, for NotStarted and DrainFailed
    proc::Output output;   // for Exited
};

// Starts `cmd` in a process group of its own with standard input from the
// null device, drains both outputs together under the tool caps until the
// child exits, and kills and reaps the child at `timeout`. Whatever the child
// left running in its group is killed when it exits, times out or the run is
// abandoned.
boost::asio::awaitable<ToolProcessRun> run_tool_process(proc::Command cmd, std::chrono::seconds timeout);

// The task error of a run that did not exit on its own, none once it did: the
// `not_found` kind when `program` could not start, TimedOut with
// `timed_out_text`, unexpected output when the output could not be read. The
// text is redacted with `secret`.
std::optional<TaskError> tool_run_error(const ToolProcessRun& run, std::string_view program,
                                        TaskErrorKind not_found, std::string_view timed_out_text,
                                        std::optional<std::string_view> secret = std::nullopt);

}  // namespace kv
