/*
 * Runs a companion tool's process once and classifies how it ended. run_tool_process spawns the
 * child, drains it under the tool caps with a wait bounded by tool_wait, and records one Outcome.
 * tool_run_error turns every outcome except Exited into a task error, so a caller judges the
 * output only when it returns none.
 */
#include "runner/tool_process.h"

#include "util/error.h"

#include <boost/asio/this_coro.hpp>

namespace kv {

namespace asio = boost::asio;

std::chrono::steady_clock::duration tool_wait(std::chrono::seconds timeout) {
    using namespace std::chrono;
    // 946,080,000 seconds is 30 years of 365 days, used when now plus timeout would pass the
    // steady clock's maximum.
    const auto fallback = seconds(946'080'000);
    // A negative timeout waits not at all.
    if (timeout.count() < 0) return steady_clock::duration::zero();
    auto room = steady_clock::time_point::max() - steady_clock::now();
    if (timeout > duration_cast<seconds>(room)) return fallback;
    return timeout;
}


asio::awaitable<ToolProcessRun> run_tool_process(proc::Command cmd, std::chrono::seconds timeout) {
    ToolProcessRun run;
    cmd.in = proc::Stdio::Null;
    cmd.own_process_group = true;
    auto child = proc::spawn(co_await asio::this_coro::executor, cmd);
    // A failed spawn leaves outcome at its default, NotStarted, which tool_run_error maps to the
    // caller's not-found kind.
    if (!child) {
        run.failure = os_error_text(child.error().err);
        co_return run;
    }
    proc::DrainLimits limits;
    limits.out_cap = kToolStdoutCap;
    limits.err_cap = kToolStderrCap;
    limits.timeout = tool_wait(timeout);
    auto out = co_await proc::drain_and_wait(*child, limits);
    if (!out) {
        // The system's own words, without our context around them.
        run.outcome = ToolProcessRun::Outcome::DrainFailed;
        run.failure = out.error().chain().back();
    } else if (out->timed_out) {
        run.outcome = ToolProcessRun::Outcome::TimedOut;
    } else {
        run.outcome = ToolProcessRun::Outcome::Exited;
        // Output is kept only for Exited; a timed-out run keeps no partial output.
        run.output = std::move(*out);
    }
    co_return run;
}

std::optional<TaskError> tool_run_error(const ToolProcessRun& run, std::string_view program,
                                        TaskErrorKind not_found, std::string_view timed_out_text,
                                        std::optional<std::string_view> secret) {
    switch (run.outcome) {
        case ToolProcessRun::Outcome::NotStarted:
            return task_error(not_found, std::string(program) + ": " + run.failure, secret);
        case ToolProcessRun::Outcome::DrainFailed:
            return task_error(TaskErrorKind::UnexpectedOutput, run.failure, secret);
        case ToolProcessRun::Outcome::TimedOut: return task_error(TaskErrorKind::TimedOut, timed_out_text, secret);
        case ToolProcessRun::Outcome::Exited: break;
    }
    // Reached only for Exited.
    return std::nullopt;
}

}  // namespace kv
