// How each health-tool record is read: its name in errors and its fields in
// positional order. Only the health unit's readers include this.
#pragma once

#include "health/context.h"
#include "health/report.h"
#include "util/json.h"

namespace kv::json {

// Specializes json::Record for one type. name is the argument spelled as written, so
// KV_RECORD(Server, …) gives "Server", and fields is a tuple built from the field(...) entries
// that follow. The macro is written inside kv::json because a specialization must live in the
// primary template's namespace, and it is undefined after the last entry so it reaches no other
// file.
#define KV_RECORD(T, ...)                                        \
    template <>                                                  \
    struct Record<T> {                                           \
        static constexpr std::string_view name = #T;             \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

// Each key string is the document's key and stays as the tool spells it even if the member is
// renamed. The entries follow the struct's member order, so a new member belongs in the same place
// in both.
KV_RECORD(Server, field("version_num", &Server::version_num), field("version_text", &Server::version_text),
          field("database", &Server::database), field("has_pg_monitor", &Server::has_pg_monitor),
          field("provider", &Server::provider), field("uptime_seconds", &Server::uptime_seconds));
KV_RECORD(Window, field("window_age_seconds", &Window::window_age_seconds));
KV_RECORD(Limits, field("connections_used", &Limits::connections_used),
          field("connections_max", &Limits::connections_max));
KV_RECORD(Health, field("cache_hit_ratio", &Health::cache_hit_ratio),
          field("cache_blocks_sampled", &Health::cache_blocks_sampled),
          field("rollback_ratio", &Health::rollback_ratio));
KV_RECORD(Activity, field("total", &Activity::total), field("active", &Activity::active));
KV_RECORD(Locks, field("blocked_count", &Locks::blocked_count));
// QueryStat's entry sits above Queries, just as every nested record's entry here sits above the
// record that holds it: TableStat before Tables, IndexStat before Indexes, ReplicaRow before
// Replication, and Finding before Context.
KV_RECORD(QueryStat, field("queryid", &QueryStat::queryid), field("query", &QueryStat::query),
          field("calls", &QueryStat::calls), field("total_ms", &QueryStat::total_ms),
          field("mean_ms", &QueryStat::mean_ms), field("max_ms", &QueryStat::max_ms), field("rows", &QueryStat::rows));
KV_RECORD(Queries, field("enabled", &Queries::enabled), field("reason", &Queries::reason),
          field("total_exec_ms", &Queries::total_exec_ms), field("top", &Queries::top));
KV_RECORD(TableStat, field("schema", &TableStat::schema), field("table", &TableStat::table),
          field("total_bytes", &TableStat::total_bytes), field("live_tuples", &TableStat::live_tuples),
          field("dead_ratio", &TableStat::dead_ratio), field("seq_scans", &TableStat::seq_scans),
          field("index_scans", &TableStat::index_scans), field("last_vacuum", &TableStat::last_vacuum),
          field("last_autovacuum", &TableStat::last_autovacuum));
KV_RECORD(Tables, field("db_size_bytes", &Tables::db_size_bytes), field("top", &Tables::top));
KV_RECORD(IndexStat, field("schema", &IndexStat::schema), field("table", &IndexStat::table),
          field("index", &IndexStat::index), field("scans", &IndexStat::scans), field("bytes", &IndexStat::bytes));
KV_RECORD(Indexes, field("total", &Indexes::total), field("unused", &Indexes::unused));
KV_RECORD(ReplicaRow, field("sync_state", &ReplicaRow::sync_state),
          field("replay_lag_sec", &ReplicaRow::replay_lag_sec));
KV_RECORD(Replication, field("is_replica", &Replication::is_replica), field("replicas", &Replication::replicas),
          field("receiver_lag_sec", &Replication::receiver_lag_sec));
// id and severity are OutsideKey members read like the rest. A plain std::string member here would
// make Context fail the static_assert in read_stored, which rejects plain strings in a stored
// report.
KV_RECORD(Finding, field("id", &Finding::id), field("severity", &Finding::severity), field("title", &Finding::title),
          field("detail", &Finding::detail), field("object", &Finding::object), field("evidence", &Finding::evidence),
          field("remediation", &Finding::remediation), field("confidence", &Finding::confidence),
          field("caveats", &Finding::caveats), field("suppressed", &Finding::suppressed),
          field("suppression_reason", &Finding::suppression_reason));
// This is the root of the inspect document. parse_inspect_context and read_stored both read a
// Context through this entry, so a key added here is read on both paths.
KV_RECORD(Context, field("schema_version", &Context::schema_version), field("collected_at", &Context::collected_at),
          field("server", &Context::server), field("window", &Context::window), field("limits", &Context::limits),
          field("health", &Context::health), field("activity", &Context::activity), field("locks", &Context::locks),
          field("queries", &Context::queries), field("tables", &Context::tables), field("indexes", &Context::indexes),
          field("replication", &Context::replication), field("findings", &Context::findings));

// Here confidence is a text member, whereas it is a double in Finding and WhyChain; each entry's
// member pointer carries its own type.
KV_RECORD(IndexVerdict, field("index", &IndexVerdict::index), field("table", &IndexVerdict::table),
          field("schema", &IndexVerdict::schema), field("size_bytes", &IndexVerdict::size_bytes),
          field("scans", &IndexVerdict::scans), field("confidence", &IndexVerdict::confidence),
          field("reason", &IndexVerdict::reason), field("do_not_drop", &IndexVerdict::do_not_drop),
          field("instruction", &IndexVerdict::instruction), field("if_found", &IndexVerdict::if_found),
          field("if_not_found", &IndexVerdict::if_not_found), field("search_terms", &IndexVerdict::search_terms));
// Read only for HealthCommand::Indexes: on the whole-text path in parse_tool_report, and on the
// stored path, where each text is read with kReportTextCap.
KV_RECORD(IndexesReport, field("fingerprint", &IndexesReport::fingerprint),
          field("cold_window", &IndexesReport::cold_window),
          field("stats_window_days", &IndexesReport::stats_window_days), field("indexes", &IndexesReport::indexes),
          field("note", &IndexesReport::note));
// WhyChain uses this one record both for symptom and for each element of hops; before and after
// are optional doubles.
KV_RECORD(WhyHop, field("role", &WhyHop::role), field("text", &WhyHop::text), field("before", &WhyHop::before),
          field("after", &WhyHop::after));
KV_RECORD(WhyChain, field("symptom", &WhyChain::symptom), field("hops", &WhyChain::hops),
          field("confidence", &WhyChain::confidence));
// This is the root of the why document, read only for HealthCommand::Why. Its version key is
// why_schema_version, not Context's schema_version.
KV_RECORD(WhyReport, field("why_schema_version", &WhyReport::why_schema_version),
          field("database", &WhyReport::database), field("snapshots", &WhyReport::snapshots),
          field("analyzed_queries", &WhyReport::analyzed_queries),
          field("regressions_found", &WhyReport::regressions_found), field("chains", &WhyReport::chains),
          field("notes", &WhyReport::notes));

#undef KV_RECORD

}  // namespace kv::json
