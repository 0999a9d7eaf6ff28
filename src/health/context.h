// The inspect context: what the health-check tool's inspect prints, read
// into plain records that own all their data. Every text is an OutsideText,
// redacted when it is shown, or an OutsideKey where the logic matches it and
// no screen draws it.
#pragma once

#include "task_error/task_error.h"
#include "util/outside_text.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct Server {
    std::int64_t version_num = 0;
    OutsideText version_text;
    OutsideText database;
    bool has_pg_monitor = false;
    OutsideText provider;
    std::int64_t uptime_seconds = 0;
    friend bool operator==(const Server&, const Server&) = default;
};

struct Window {
    std::optional<std::int64_t> window_age_seconds;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Limits {
    std::int64_t connections_used = 0;
    std::int64_t connections_max = 0;
    friend bool operator==(const Limits&, const Limits&) = default;
};

struct Health {
    std::optional<double> cache_hit_ratio;
    std::optional<std::int64_t> cache_blocks_sampled;
    std::optional<double> rollback_ratio;
    friend bool operator==(const Health&, const Health&) = default;
};

struct Activity {
    std::int64_t total = 0;
    std::int64_t active = 0;
    friend bool operator==(const Activity&, const Activity&) = default;
};

struct Locks {
    std::int64_t blocked_count = 0;
    friend bool operator==(const Locks&, const Locks&) = default;
};

struct QueryStat {
    std::int64_t queryid = 0;
    OutsideText query;
    std::int64_t calls = 0;
    double total_ms = 0;
    double mean_ms = 0;
    double max_ms = 0;
    std::int64_t rows = 0;
    friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

struct Queries {
    bool enabled = false;
    std::optional<OutsideText> reason;
    double total_exec_ms = 0;
    std::vector<QueryStat> top;
    friend bool operator==(const Queries&, const Queries&) = default;
};

struct TableStat {
    OutsideText schema;
    OutsideText table;
    std::int64_t total_bytes = 0;
    std::int64_t live_tuples = 0;
    double dead_ratio = 0;
    std::int64_t seq_scans = 0;
    std::int64_t index_scans = 0;
    // Times the logic reads; only the age worked out from them is drawn.
    std::optional<OutsideText> last_vacuum;
    std::optional<OutsideText> last_autovacuum;
    friend bool operator==(const TableStat&, const TableStat&) = default;
};

struct Tables {
    std::int64_t db_size_bytes = 0;
    std::vector<TableStat> top;
    friend bool operator==(const Tables&, const Tables&) = default;
};

struct IndexStat {
    OutsideText schema;
    OutsideText table;
    OutsideText index;
    std::int64_t scans = 0;
    std::int64_t bytes = 0;
    friend bool operator==(const IndexStat&, const IndexStat&) = default;
};

struct Indexes {
    std::int64_t total = 0;
    std::vector<IndexStat> unused;
    friend bool operator==(const Indexes&, const Indexes&) = default;
};

struct ReplicaRow {
    OutsideText sync_state;
    std::optional<double> replay_lag_sec;
    friend bool operator==(const ReplicaRow&, const ReplicaRow&) = default;
};

struct Replication {
    bool is_replica = false;
    std::vector<ReplicaRow> replicas;
    std::optional<double> receiver_lag_sec;
    friend bool operator==(const Replication&, const Replication&) = default;
};

struct Finding {
    // Keys the logic matches, sorts and counts by, never drawn: a finding is
    // drawn by its title and its severity by the program's own label.
    OutsideKey id;
    OutsideKey severity;  // "critical" and "warn" carry weight; anything else is informational
    OutsideText title;
    OutsideText detail;
    std::optional<OutsideText> object;
    std::vector<OutsideText> evidence;
    std::optional<OutsideText> remediation;
    double confidence = 0;
    std::vector<OutsideText> caveats;
    bool suppressed = false;
    std::optional<OutsideText> suppression_reason;
    friend bool operator==(const Finding&, const Finding&) = default;
};

struct Context {
    OutsideText schema_version;
    std::optional<OutsideText> collected_at;
    Server server;
    std::optional<Window> window;
    std::optional<Limits> limits;
    std::optional<Health> health;
    std::optional<Activity> activity;
    std::optional<Locks> locks;
    std::optional<Queries> queries;
    std::optional<Tables> tables;
    std::optional<Indexes> indexes;
    std::optional<Replication> replication;
    std::vector<Finding> findings;
    friend bool operator==(const Context&, const Context&) = default;
};

// Reads the whole text as one Context; an UnexpectedOutput error otherwise,
// labelled "inspect context".
std::expected<Context, TaskError> parse_inspect_context(std::string_view text);

// "{label}: {reader error} (is ruvok older than the terminal?)" as an
// UnexpectedOutput error, redacted without a secret.
TaskError tool_document_error(std::string_view label, std::string_view reader_error);

}  // namespace kv
