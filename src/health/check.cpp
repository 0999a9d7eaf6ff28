#include "health/check.h"

#include "runner/health_tool.h"

#include <utility>

namespace kv {

boost::asio::awaitable<std::expected<ToolReport, TaskError>> checked_health_run(std::string program,
                                                                                ConnectionSource source,
                                                                                HealthCommand command,
                                                                                std::optional<std::string> ssh,
                                                                                std::shared_ptr<FifoSemaphore> checks) {
    // Resolved again by the run itself; the environment does not change.
    std::optional<std::string> secret;
    if (auto url = resolve_profile_url(source)) secret = std::move(*url);
    // Held until the report is read too, so that no more reports are read at
    // once than tools may run.
    auto permit = co_await checks->acquire();
    auto output = co_await run_health_tool(command.timeout(), std::move(program), std::move(source), command,
                                           std::move(ssh));
    if (!output) co_return std::unexpected(std::move(output.error()));
    auto report = parse_tool_report(command, output->text);
    if (report) redact_report(*report, secret);
    co_return report;
}

}  // namespace kv
