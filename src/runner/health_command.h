// One invocation of the health-check tool and what a successful run leaves:
// plain data, so events can carry them without the running machinery.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

struct HealthCommand {
    // Each command is one row: the tool's arguments after the program (each
    // passed on its own; "ask" puts the question after them), and our own
    // limit for the run, the tool's own limit plus 5 s where it has one.
    struct MonitorInspect {
        static constexpr std::string_view args[] = {"inspect",          "--json",     "--ash-hz=0",
                                                    "--interval=500ms", "--no-store", "--timeout=15s"};
        static constexpr std::chrono::seconds timeout{20};
        friend bool operator==(MonitorInspect, MonitorInspect) = default;
    };
    struct Inspect {
        static constexpr std::string_view args[] = {"inspect", "--json", "--ash-hz=0", "--interval=1s", "--timeout=30s"};
        static constexpr std::chrono::seconds timeout{35};
        friend bool operator==(Inspect, Inspect) = default;
    };
    struct Indexes {
        static constexpr std::string_view args[] = {"indexes", "--json", "--timeout=30s"};
        static constexpr std::chrono::seconds timeout{35};
        friend bool operator==(Indexes, Indexes) = default;
    };
    struct Why {
        static constexpr std::string_view args[] = {"why", "--json"};
        static constexpr std::chrono::seconds timeout{30};
        friend bool operator==(Why, Why) = default;
    };
    struct SchemaInspect {
        static constexpr std::string_view args[] = {"inspect",    "--json",         "--profile=schema",
                                                    "--no-store", "--fail-on=none", "--timeout=10s"};
        static constexpr std::chrono::seconds timeout{15};
        friend bool operator==(SchemaInspect, SchemaInspect) = default;
    };
    struct Ask {
        static constexpr std::string_view args[] = {"ask", "--yes"};
        static constexpr std::chrono::seconds timeout{120};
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
    // Our own limit for the run.
    std::chrono::seconds timeout() const;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    friend bool operator==(const HealthCommand&, const HealthCommand&) = default;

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

}  // namespace kv
