// One health check as the screens receive it: the tool's run under a permit,
// its output read as the command's report, redacted and cut as a stored
// report is, so that whatever the tool echoes of the connection string never
// travels further.
#pragma once

#include "config/source.h"
#include "health/report.h"
#include "runner/health_command.h"
#include "task_error/task_error.h"
#include "util/fifo_lock.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kv {

// Runs `program` for `command` under one permit of `checks`, held until the
// report is read and given back before it is returned.
boost::asio::awaitable<std::expected<ToolReport, TaskError>> checked_health_run(std::string program,
                                                                                ConnectionSource source,
                                                                                HealthCommand command,
                                                                                std::optional<std::string> ssh,
                                                                                std::shared_ptr<FifoSemaphore> checks);

}  // namespace kv
