// Running the health-check tool: the program that serves it and one run
// turned into the tool's output or a task error.
#pragma once

#include "config/source.h"
#include "runner/health_command.h"
#include "task_error/task_error.h"
#include "runner/tool_process.h"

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

}  // namespace kv
