/*
 * Turns an inspect context into the health panel. Each unsuppressed finding is placed in one of
 * seven fixed categories by its id, raising that category's level to 1 for "warn" or 2 for
 * "critical", while each category's detail text is read from the context's own sections. The score
 * starts at 100 and loses 10 per critical, 3 per warn and 1 per other unsuppressed finding, never
 * going below 0. health_panel joins both with a heading, the time since the last run on the steady
 * clock, and a footer of counts, unplaced findings and the last error. Sums saturate rather than
 * wrap.
 */
#include "health/score.h"

#include "sanitize/sanitize.h"

#include <algorithm>
#include <limits>

namespace kv {

namespace {

// A category index is a position in this array. The numbers in kCatalogue, the prefix rules and
// health_categories' rows all count from it, so reordering the names moves every placement.
constexpr std::string_view kNames[7] = {"Connections", "Cache", "Locks", "Queries", "Indexes", "Vacuum", "Replication"};
constexpr std::string_view kDash = "\xE2\x80\x94";  // —

struct Exact {
    std::string_view id;
    int category;
};

// Ids are matched exactly, byte for byte, against each entry in turn. An id that is not listed
// here and has no known prefix is counted as unplaced.
constexpr Exact kCatalogue[] = {
    {"idle_in_transaction", 0}, {"connection_saturation", 0}, {"prepared_xact_abandoned", 0},
    {"long_running_transaction", 0}, {"connections_overprovisioned", 0},
    {"low_cache_hit", 1}, {"io_timing_off", 1}, {"wait_io_bound", 1}, {"checkpoints_forced", 1},
    {"blocking_chains", 2}, {"recovery_conflicts", 2}, {"wait_lock_contention", 2}, {"wait_lwlock_pressure", 2},
    {"work_mem_low", 3}, {"query_slowdown", 3}, {"seq_scan_heavy", 3}, {"high_rollback_ratio", 3},
    {"work_mem_overcommit", 3}, {"pgss_entries_evicted", 3}, {"random_page_cost_high", 3},
    {"statement_timeout_unset", 3}, {"partition_seq_scan_heavy", 3}, {"pg_stat_statements_missing", 3},
    {"fk_unindexed", 4}, {"index_invalid", 4}, {"unused_indexes", 4}, {"redundant_indexes", 4},
    {"low_hot_update_ratio", 4},
    {"table_bloat", 5}, {"never_analyzed", 5}, {"txid_wraparound", 5}, {"mxid_wraparound", 5},
    {"stale_statistics", 5}, {"stale_stats_window", 5}, {"sequence_exhaustion", 5}, {"table_never_vacuumed", 5},
    {"vacuum_horizon_blocked", 5},
    {"sync_rep_degraded", 6}, {"subscription_worker_down", 6}, {"replication_slot_inactive", 6},
};

// Prefixes are checked before the catalogue, so "autovacuum_off" goes to Vacuum (5) and
// "replica_lag" to Replication (6) without a lookup. "Low_cache_hit" matches nothing and returns
// none.
std::optional<int> category_index(const OutsideKey& id) {
    if (id.starts_with("autovacuum_")) return 5;
    if (id.starts_with("replica_")) return 6;
    if (id.starts_with("archiving_")) return 6;
    for (const auto& e : kCatalogue)
        if (id.is(e.id)) return e.category;
    return std::nullopt;
}

// Clamps at the largest value instead of wrapping, so a total summed over findings never folds
// back to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// On overflow, the sign of b tells which end was passed: adding a positive b can only overflow
// upward.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// The used/max pair is chosen only when max is positive; a zero limit falls back to the session
// total.
std::string connections_detail(const Context& c) {
    if (c.limits && c.limits->connections_max > 0)
        return std::to_string(c.limits->connections_used) + " / " + std::to_string(c.limits->connections_max);
    if (c.activity) return std::to_string(c.activity->total);
    return std::string(kDash);
}

// A ratio taken from fewer than 10,000 sampled blocks shows a dash. A ratio of 0.98765 over 20,000
// blocks scales to 98.765 and shows "98.8%".
std::string cache_detail(const Context& c) {
    if (c.health && c.health->cache_hit_ratio && c.health->cache_blocks_sampled &&
        *c.health->cache_blocks_sampled >= 10000)
        return format_fixed(*c.health->cache_hit_ratio * 100, 1) + "%";
    return std::string(kDash);
}

// Each unsuppressed query_slowdown counts its evidence lines, or 1 when it has none. Two findings
// with 3 and 0 lines give "4 regressions", which is shown in place of the tracked count.
std::string queries_detail(const Context& c) {
    std::uint64_t n = 0;
    for (const auto& f : c.findings)
        if (!f.suppressed && f.id.is("query_slowdown")) n = sat_add(n, f.evidence.empty() ? 1 : f.evidence.size());
    if (n > 0) return std::to_string(n) + " regressions";
    if (!c.queries) return std::string(kDash);
    if (!c.queries->enabled) return "pg_stat_statements off";
    return std::to_string(c.queries->top.size()) + " tracked";
}

std::string indexes_detail(const Context& c) {
    if (!c.indexes) return std::string(kDash);
    if (c.indexes->unused.empty()) return "none unused";
    std::int64_t bytes = 0;
    for (const auto& i : c.indexes->unused) bytes = sat_add(bytes, i.bytes);
    return std::to_string(c.indexes->unused.size()) + " unused \xC2\xB7 " + format_bytes(bytes);
}

// Takes the newest readable time across both vacuum columns of every listed table. A time later
// than now shows a dash rather than a negative age.
std::string vacuum_detail(const Context& c, UnixInstant now) {
    if (!c.tables || c.tables->top.empty()) return std::string(kDash);
    std::optional<UnixInstant> latest;
    for (const auto& t : c.tables->top)
        for (const auto* ts : {&t.last_vacuum, &t.last_autovacuum})
            if (*ts)
                // Read as shown: a time that quotes a secret is no time.
                if (auto at = parse_rfc3339(shown(**ts)); at && (!latest || *at > *latest)) latest = at;
    if (!latest || *latest > now) return std::string(kDash);
    // Borrows a second when now's fraction is the smaller one: now 100.2 s and latest 90.5 s give
    // 100 − 90 − 1 = 9, the truncated 9.7 s.
    std::int64_t secs = now.seconds - latest->seconds - (now.nanos < latest->nanos ? 1 : 0);
    return format_ago(static_cast<std::uint64_t>(secs));
}

std::string replication_detail(const Context& c) {
    if (!c.replication) return std::string(kDash);
    const auto& r = *c.replication;
    // A replica shows its receiver's lag. A primary shows the largest replay lag among its rows,
    // skipping rows that have no lag, and 0 when no row has one.
    if (r.is_replica) return r.receiver_lag_sec ? format_lag(*r.receiver_lag_sec) : "replica";
    if (r.replicas.empty()) return "none";
    double largest = 0;
    for (const auto& row : r.replicas)
        if (row.replay_lag_sec && *row.replay_lag_sec > largest) largest = *row.replay_lag_sec;
    return format_lag(largest);
}

}  // namespace

// Every level starts at 0, so a category with no findings reads OK.
std::array<CategoryLevel, 7> category_table() {
    std::array<CategoryLevel, 7> t;
    for (std::size_t i = 0; i < 7; ++i) t[i] = {kNames[i], 0};
    return t;
}

std::optional<std::string_view> finding_category(const OutsideKey& id) {
    if (auto i = category_index(id)) return kNames[*i];
    return std::nullopt;
}

CategorySummary health_categories(const Context& c, UnixInstant now) {
    auto table = category_table();
    CategorySummary s;
    for (const auto& f : c.findings) {
        if (f.suppressed) continue;
        auto name = finding_category(f.id);
        if (!name) {
            ++s.unplaced;
            continue;
        }
        // The search always finds an entry, because finding_category returns an element of kNames
        // and the table holds all seven.
        auto& entry = *std::find_if(table.begin(), table.end(), [&](const CategoryLevel& e) { return e.name == *name; });
        // A critical always sets 2. A warn raises the level only from 0, so a later warn never
        // lowers a critical category.
        if (f.severity.is("critical")) entry.level = 2;
        else if (f.severity.is("warn") && entry.level < 2) entry.level = 1;
    }
    s.categories = {
        {table[0].name, table[0].level, connections_detail(c)},
        {table[1].name, table[1].level, cache_detail(c)},
        {table[2].name, table[2].level, c.locks ? std::to_string(c.locks->blocked_count) + " blocked" : std::string(kDash)},
        {table[3].name, table[3].level, queries_detail(c)},
        {table[4].name, table[4].level, indexes_detail(c)},
        {table[5].name, table[5].level, vacuum_detail(c, now)},
        {table[6].name, table[6].level, replication_detail(c)},
    };
    return s;
}

// With weights of 10, 3 and 1, two criticals, three warns and one other finding sum to 30, giving
// a score of 70.
int health_score(const std::vector<Finding>& findings) {
    std::uint64_t sum = 0;
    for (const auto& f : findings) {
        if (f.suppressed) continue;
        sum = sat_add(sum, f.severity.is("critical") ? 10u : f.severity.is("warn") ? 3u : 1u);
    }
    // Any sum of 100 or more gives 0, which keeps the score between 0 and 100.
    return sum >= 100 ? 0 : static_cast<int>(100 - sum);
}

// Below one second the lag is shown in whole milliseconds (0.25 gives "250 ms"); otherwise in
// seconds with one decimal (2.34 gives "2.3 s").
std::string format_lag(double x) {
    if (x < 1.0) return format_fixed(x * 1000, 0) + " ms";
    return format_fixed(x, 1) + " s";
}

// An instant before the epoch becomes the zero instant, which keeps seconds non-negative as
// UnixInstant requires.
UnixInstant unix_instant(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return {};
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

PanelText level_badge(std::uint8_t level) {
    if (level >= 2) return {"FAIL", PanelRole::Error, true};
    if (level == 1) return {"WARN", PanelRole::Warn, false};
    return {"OK", PanelRole::Ok, false};
}

std::optional<HealthPanel> health_panel(const Context* context, std::string_view database_name,
                                        std::optional<std::chrono::steady_clock::time_point> last_run,
                                        const std::optional<TaskError>& last_error, UnixInstant wall_now,
                                        std::chrono::steady_clock::time_point mono_now) {
    if (!context) return std::nullopt;
    const Context& c = *context;
    HealthPanel p;
    p.summary = health_categories(c, wall_now);
    p.score = health_score(c.findings);

    // A version_num above 9999 is shown by its major part, so 160004 gives "PostgreSQL 16";
    // otherwise the server's own version text is shown.
    std::string server = c.server.version_num > 9999 ? "PostgreSQL " + std::to_string(c.server.version_num / 10000)
                                                     : shown(c.server.version_text);
    p.heading_left = {{std::string(database_name), PanelRole::Title, false},
                      {"  ", PanelRole::Plain, false},
                      {std::move(server), PanelRole::Hint, false}};
    std::string ago(kDash);
    if (last_run) {
        // Both times come from the steady clock. A last run that is not before now counts as 0
        // seconds, so the cast never receives a negative value.
        auto secs = mono_now > *last_run
                        ? std::chrono::duration_cast<std::chrono::seconds>(mono_now - *last_run).count()
                        : 0;
        ago = format_ago(static_cast<std::uint64_t>(secs));
    }
    p.heading_right = {"last check: " + ago, PanelRole::Hint, false};

    // The score starts in the bold error style; at 90 and above it becomes Ok, and from 70 to 89
    // it becomes Warn.
    PanelText score{std::to_string(p.score) + " / 100", PanelRole::Error, true};
    if (p.score >= 90) score = {score.text, PanelRole::Ok, false};
    else if (p.score >= 70) score = {score.text, PanelRole::Warn, false};
    p.score_line = {{"DATABASE HEALTH", PanelRole::Hint, false}, {"   ", PanelRole::Plain, false}, std::move(score)};

    std::size_t failing = 0, warning = 0, healthy = 0;
    for (const auto& cat : p.summary.categories) {
        if (cat.level >= 2) ++failing;
        else if (cat.level == 1) ++warning;
        else ++healthy;
    }
    std::string counts;
    auto add = [&](std::string phrase) {
        if (!counts.empty()) counts += " \xC2\xB7 ";
        counts += phrase;
    };
    // The failing and warning phrases appear only when non-zero, and the healthy phrase always
    // appears: one failing, two warning and four healthy read "1 failing · 2 warnings · 4
    // healthy".
    if (failing) add(std::to_string(failing) + " failing");
    if (warning) add(std::to_string(warning) + " warning" + (warning == 1 ? "" : "s"));
    add(std::to_string(healthy) + " healthy");

    p.footer.push_back({"", PanelRole::Plain, false});
    p.footer.push_back({std::move(counts), PanelRole::Plain, false});
    // unplaced counts the unsuppressed findings outside every category, and this hint line appears
    // only when that count is non-zero.
    if (auto n = p.summary.unplaced)
        p.footer.push_back({std::to_string(n) + " other finding" + (n == 1 ? "" : "s") +
                                " \xE2\x80\x94 press 1 for the full report",
                            PanelRole::Hint, false});
    if (last_error) p.footer.push_back({fmt_task_error(*last_error), PanelRole::Error, false});
    return p;
}

}  // namespace kv
