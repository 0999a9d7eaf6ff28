// Running the health-check tool: its six invocations, the program that serves
// them, and one run turned into the tool's output or a task error.
#pragma once

#include "config/source.h"
#include "task_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

struct HealthCommand {
    struct MonitorInspect { friend bool operator==(MonitorInspect, MonitorInspect) = default; };
    struct Inspect { friend bool operator==(Inspect, Inspect) = default; };
    struct Indexes { friend bool operator==(Indexes, Indexes) = default; };
    struct Why { friend bool operator==(Why, Why) = default; };
    struct SchemaInspect { friend bool operator==(SchemaInspect, SchemaInspect) = default; };
    struct Ask {
        std::string question;
        friend bool operator==(const Ask&, const Ask&) = default;
    };

    HealthCommand(MonitorInspect v) : value(v) {}
    HealthCommand(Inspect v) : value(v) {}
    HealthCommand(Indexes v) : value(v) {}
    HealthCommand(Why v) : value(v) {}
    HealthCommand(SchemaInspect v) : value(v) {}
    HealthCommand(Ask v) : value(std::move(v)) {}

    // The tool's arguments after the program, each passed on its own.
    std::vector<std::string> args() const;
    // Our own limit for the run: the tool's own limit plus 5 s where it has one.
    std::chrono::seconds timeout() const;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    friend bool operator==(const HealthCommand&, const HealthCommand&) = default;

    // Alternatives numbered 0..5 in this order.
    std::variant<MonitorInspect, Inspect, Indexes, Why, SchemaInspect, Ask> value;
};

// The standard output of a run that produced a report, invalid UTF-8 replaced.
struct ToolOutput {
    std::string text;
    friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// RUVOK_BIN when set, valid UTF-8 and not empty (unchanged), else "ruvok".
std::string health_tool_binary();

// Trims, then drops one leading "ruvok: ".
std::string_view strip_tool_prefix(std::string_view text);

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

}  // namespace kv
