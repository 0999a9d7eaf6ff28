// Running any companion tool's process once: started in a group of its own,
// both outputs drained under the tool caps, killed at its time-out, and the
// ways a run can fail before its output is judged turned into task errors.
#pragma once

#include "proc/process.h"
#include "task_error/task_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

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
