// The typed reports of a successful health-tool run, one per kind of command.
#pragma once

#include "health/context.h"
#include "runner/health_command.h"
#include "sanitize/sanitize.h"
#include "task_error/task_error.h"

#include <cstddef>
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

// The most of one text that a stored report keeps, in bytes: far above any
// text a real report holds. A longer text keeps what fits, up to a character
// boundary, and then "…".
inline constexpr std::size_t kReportTextCap = std::size_t(64) << 10;
// How much of a text is read at all: redaction looks this far, so that a
// secret straddling the cut is found whole before the cut is made.
inline constexpr std::size_t kReportTextWindow = outside_window(kReportTextCap);

// One text as a stored report keeps it, through outside_text: redacted, then
// cut at kReportTextCap. `whole` is false when `text` is only the first
// kReportTextWindow bytes of a longer text (it may end inside a character).
std::string kept_report_text(std::string_view text, bool whole, const Redactor& redact);

// The report of `command` read from `text` as it is stored: every text
// redacted with `secret` (the connection string the tool was given) and every
// secret the session knows, and then
// cut as kept_report_text does, while it is read, so that no text is held
// whole that the report will not keep.
std::expected<ToolReport, TaskError> read_tool_report(const HealthCommand& command, std::string_view text,
                                                      std::optional<std::string_view> secret);

}  // namespace kv
