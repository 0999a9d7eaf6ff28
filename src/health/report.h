// The typed reports of a successful health-tool run, one per kind of command.
#pragma once

#include "health/context.h"
#include "runner/command.h"
#include "task_error/task_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

struct IndexVerdict {
    std::string index;
    std::string table;
    std::string schema;
    std::int64_t size_bytes = 0;
    std::int64_t scans = 0;
    std::string confidence;  // a word such as "catalog_proven", not a number
    std::string reason;
    bool do_not_drop = false;
    std::optional<std::string> instruction;
    std::optional<std::string> if_found;
    std::optional<std::string> if_not_found;
    std::vector<std::string> search_terms;
    friend bool operator==(const IndexVerdict&, const IndexVerdict&) = default;
};

struct IndexesReport {
    std::string fingerprint;
    bool cold_window = false;
    double stats_window_days = 0;
    std::vector<IndexVerdict> indexes;
    std::optional<std::string> note;
    friend bool operator==(const IndexesReport&, const IndexesReport&) = default;
};

struct WhyHop {
    std::string role;
    std::string text;
    std::optional<double> before;
    std::optional<double> after;
    friend bool operator==(const WhyHop&, const WhyHop&) = default;
};

struct WhyChain {
    WhyHop symptom;
    std::vector<WhyHop> hops;
    double confidence = 0;
    friend bool operator==(const WhyChain&, const WhyChain&) = default;
};

struct WhyReport {
    std::string why_schema_version;
    std::string database;
    std::int64_t snapshots = 0;
    std::int64_t analyzed_queries = 0;
    std::int64_t regressions_found = 0;
    std::vector<WhyChain> chains;
    std::vector<std::string> notes;
    friend bool operator==(const WhyReport&, const WhyReport&) = default;
};

// One report; the records sit behind owning pointers so the value stays small
// while it travels in an event.
struct ToolReport {
    struct Inspect { std::unique_ptr<Context> context; };
    struct Indexes { std::unique_ptr<IndexesReport> report; };
    struct Why { std::unique_ptr<WhyReport> report; };
    struct Ask { std::string answer; };

    ToolReport(Inspect v) : value(std::move(v)) {}
    ToolReport(Indexes v) : value(std::move(v)) {}
    ToolReport(Why v) : value(std::move(v)) {}
    ToolReport(Ask v) : value(std::move(v)) {}

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    std::variant<Inspect, Indexes, Why, Ask> value;
};

// The report of `command` read from `text`: an inspect context, an indexes or
// why report, or the ask answer unchanged.
std::expected<ToolReport, TaskError> parse_tool_report(const HealthCommand& command, std::string_view text);

// Passes every text of the report (each finding's, query's, table's, index
// verdict's and chain's, the server's, the answer) through `sanitize` with
// `secret`, the connection string the tool was given: a tool that echoes it
// must not put it on the screen.
void redact_report(ToolReport& report, std::optional<std::string_view> secret);

}  // namespace kv
