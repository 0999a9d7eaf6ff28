// The typed reports of a successful health-tool run, one per kind of command.
#pragma once

#include "health/context.h"
#include "runner/health_command.h"
#include "task_error/task_error.h"
#include "util/outside_text.h"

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
    OutsideText index;
    OutsideText table;
    OutsideText schema;
    std::int64_t size_bytes = 0;
    std::int64_t scans = 0;
    // A word such as "catalog_proven", not a number; drawn as it came when
    // it is none of the words the program knows.
    OutsideText confidence;
    OutsideText reason;
    bool do_not_drop = false;
    std::optional<OutsideText> instruction;
    std::optional<OutsideText> if_found;
    std::optional<OutsideText> if_not_found;
    std::vector<OutsideText> search_terms;
    friend bool operator==(const IndexVerdict&, const IndexVerdict&) = default;
};

struct IndexesReport {
    OutsideText fingerprint;
    bool cold_window = false;
    double stats_window_days = 0;
    std::vector<IndexVerdict> indexes;
    std::optional<OutsideText> note;
    friend bool operator==(const IndexesReport&, const IndexesReport&) = default;
};

struct WhyHop {
    OutsideText role;
    OutsideText text;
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
    OutsideText why_schema_version;
    OutsideText database;
    std::int64_t snapshots = 0;
    std::int64_t analyzed_queries = 0;
    std::int64_t regressions_found = 0;
    std::vector<WhyChain> chains;
    std::vector<OutsideText> notes;
    friend bool operator==(const WhyReport&, const WhyReport&) = default;
};

// One report; the records sit behind owning pointers so the value stays small
// while it travels in an event.
struct ToolReport {
    struct Inspect { std::unique_ptr<Context> context; };
    struct Indexes { std::unique_ptr<IndexesReport> report; };
    struct Why { std::unique_ptr<WhyReport> report; };
    struct Ask { OutsideText answer; };

    ToolReport(Inspect v) : value(std::move(v)) {}
    ToolReport(Indexes v) : value(std::move(v)) {}
    ToolReport(Why v) : value(std::move(v)) {}
    ToolReport(Ask v) : value(std::move(v)) {}

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    std::variant<Inspect, Indexes, Why, Ask> value;
};

// The report of `command` read from `text`: an inspect context, an indexes or
// why report, or the ask answer, every text whole.
std::expected<ToolReport, TaskError> parse_tool_report(const HealthCommand& command, std::string_view text);

// The most of one text that a stored report shows, in bytes: far above any
// text a real report holds. A longer text shows what fits, up to a character
// boundary, and then "…".
inline constexpr std::size_t kReportTextCap = std::size_t(64) << 10;

// The report of `command` read from `text` as it is stored: every text that
// a screen may show held as the tool sent it, no more of it than
// outside_window(kReportTextCap) bytes, and redacted when it is shown; the
// keys (OutsideKey) cut at kReportTextCap. `secret`, the
// connection string the tool was given, becomes one the session knows, so
// that it is hidden in every text shown from now on.
std::expected<ToolReport, TaskError> read_tool_report(const HealthCommand& command, std::string_view text,
                                                      std::optional<std::string_view> secret);

}  // namespace kv
