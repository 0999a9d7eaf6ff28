#include "ui/health_tab.h"

#include <cmath>
#include <vector>

#include "format/format.h"
#include "sanitize/sanitize.h"
#include "screens/finding_looks.h"
#include "screens/health_panel.h"
#include "screens/line_parts.h"
#include "task_error/task_error.h"
#include "tui/layout.h"
#include "tui/widgets.h"
#include "ui/reports.h"
#include "ui/top_text.h"

namespace kv::ui {
namespace {

using tui::Constraint;
using tui::Line;
using tui::Span;
namespace role = tui::role;

// The health panel takes this many rows above the findings list, which is
// shown only from this many rows of body up.
constexpr std::uint16_t kPanelRows = 14;
constexpr std::uint16_t kListFromRows = 21;

Line state_heading(const DatabaseState& db) { return Line{Span(db.profile.name, role::title)}; }

// The line under UNAVAILABLE. A tool that could not be started, or that ran
// and failed in its own way, says nothing about reaching the server.
const char* unavailable_reason(const std::optional<TaskError>& error) {
    // No error at all reads as a failed connection, as does any of the three connection-side
    // kinds; every other kind reads as a failed check.
    if (!error) return "Could not connect to PostgreSQL.";
    switch (error->kind) {
        case TaskErrorKind::EnvMissing:
        case TaskErrorKind::ConnectionFailed:
        case TaskErrorKind::TimedOut: return "Could not connect to PostgreSQL.";
        default: return "The health check failed.";
    }
}

// The formatted error appears only when there is one. The last-success line counts whole seconds
// on the monotonic clock, or says never.
std::vector<Line> unavailable_screen(const DatabaseState& db, MonoTime now) {
    std::vector<Line> lines{state_heading(db), Line{}, Line{Span("UNAVAILABLE", role::error.add(tui::Modifier::Bold))},
                            Line{}, Line(unavailable_reason(db.health_error))};
    if (db.health_error) {
        lines.emplace_back();
        lines.push_back(Line{Span(fmt_task_error(*db.health_error), role::hint)});
    }
    lines.emplace_back();
    lines.push_back(Line{Span("Last successful check:", role::hint)});
    lines.push_back(Line(db.last_ok_check ? format_ago(screens::whole_seconds_since(*db.last_ok_check, now))
                                          : std::string("never")));
    lines.emplace_back();
    lines.push_back(Line{Span("[r]", role::title), Span(" Retry")});
    return lines;
}

std::vector<Line> running_screen(const DatabaseState& db, MonoTime now) {
    // Elapsed whole seconds since the check started, or an empty line when no start time was
    // recorded.
    const std::string elapsed =
        db.last_check ? std::to_string(screens::whole_seconds_since(*db.last_check, now)) + "s" : std::string();
    return {Line{Span(db.profile.name, role::title), Span(" \xE2\x97\x8C checking...", role::accent)}, Line{},
            Line{Span("Running health inspection", role::hint)}, Line(elapsed)};
}

std::vector<Line> not_fetched_screen(const DatabaseState& db) {
    return {state_heading(db), Line{}, Line("Nothing fetched yet."), Line{},
            Line{Span("[r]", role::title), Span(" Run it")}};
}

// Indexes, Why and Ask read their own reports. The remaining views all read the shared inspection
// context, so one full inspection fills them together.
bool has_data(const DatabaseState& db) {
    switch (db.view) {
        case HealthView::Indexes: return db.indexes_report.has_value();
        case HealthView::Why: return db.why_report.has_value();
        case HealthView::Ask: return db.ask_answer.has_value();
        default: return db.context.has_value();
    }
}

// The job that fills the view's data, matched case for case with has_data. draw_health_tab looks
// it up among the jobs in flight to pick the running screen.
HealthJob view_job(HealthView view) {
    switch (view) {
        case HealthView::Indexes: return HealthJob::IndexesJob;
        case HealthView::Why: return HealthJob::WhyJob;
        case HealthView::Ask: return HealthJob::AskJob;
        default: return HealthJob::FullInspect;
    }
}

// A finding takes its title line, then, unless suppressed, its detail, one
// line per evidence, its remediation and one line per caveat, then a blank.
std::size_t finding_line_count(const Finding& f) {
    // A suppressed finding is only its title and a blank. Otherwise, with two evidence lines, a
    // remediation and one caveat, the title, detail, 2 evidence, remediation, caveat and blank
    // make 3 + 2 + 1 + 1 = 7.
    if (f.suppressed) return 2;
    return 3 + f.evidence.size() + (f.remediation ? 1 : 0) + f.caveats.size();
}

// Line k of a finding's block.
Line finding_line(const Finding& f, std::size_t k) {
    // The title line: the severity label in its severity's style, the title dimmed when
    // suppressed, then the object and, for a suppressed finding, its reason.
    if (k == 0) {
        const int rank = screens::severity_rank(f.severity);
        Line first{Span(std::string(screens::severity_label(rank)), screens::severity_style(rank)), Span("  "),
                   Span(shown(f.title), f.suppressed ? role::hint : role::title)};
        if (f.object) first.spans.emplace_back("  " + shown(*f.object), role::hint);
        if (f.suppressed)
            first.spans.emplace_back(
                "  (suppressed: " + (f.suppression_reason ? shown(*f.suppression_reason) : "no reason given") + ")",
                                     role::hint);
        return first;
    }
    // Past its title, a suppressed finding has only its trailing blank.
    if (f.suppressed) return Line{};
    if (k == 1) return Line("         " + shown(f.detail));
    // k is rebased past each part in turn: title and detail, then the evidence, then the optional
    // remediation, then the caveats. The index left after all of them is the trailing blank, the
    // last line counted by finding_line_count.
    k -= 2;
    if (k < f.evidence.size()) return Line{Span("           \xC2\xB7 " + shown(f.evidence[k]), role::hint)};
    k -= f.evidence.size();
    if (f.remediation) {
        if (k == 0) return Line{Span("           \xE2\x86\x92 ", role::hint), Span(shown(*f.remediation))};
        --k;
    }
    if (k < f.caveats.size()) return Line{Span("           but: " + shown(f.caveats[k]), role::warn)};
    return Line{};
}

// The findings list, most severe first, from line `first` on and no more
// than `count` lines: only what the list's area shows is built.
std::vector<Line> finding_lines(const InspectContext& inspect, std::size_t first, std::size_t count) {
    std::vector<Line> lines;
    std::size_t at = 0;  // the list line the next finding starts on
    // Findings are walked in by_severity order, so scrolling moves through them in the same order
    // they are drawn.
    for (std::size_t i : inspect.by_severity()) {
        if (lines.size() >= count) break;
        const Finding& f = inspect->findings[i];
        const std::size_t n = finding_line_count(f);
        for (std::size_t k = first > at ? first - at : 0; k < n && lines.size() < count; ++k)
            lines.push_back(finding_line(f, k));
        at += n;
    }
    return lines;
}

void draw_inspect(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock) {
    const std::size_t n = db.context->findings.size();
    // Without findings, or below 21 rows, the panel takes the whole area. At exactly 21 rows the
    // panel gets 14, the inset takes 2 of the remaining 7 and the heading takes 2, leaving 3 list
    // lines.
    if (n == 0 || area.height < kListFromRows) {
        screens::draw_health_panel(frame, area, db, clock);
        return;
    }
    const auto halves = tui::vertical(area, {Constraint::length(kPanelRows), Constraint::min(0)});
    screens::draw_health_panel(frame, halves[0], db, clock);
    const auto parts = tui::vertical(halves[1].inset(2, 1, 2, 1), {Constraint::length(2), Constraint::min(0)});
    tui::Paragraph({Line{Span("INSPECT", role::title), Span("  "), Span(std::to_string(n) + " findings", role::hint)}})
        .render(parts[0], frame);
    // The Inspect view's scroll offset is the first list line shown, and the list area's height
    // caps how many lines are built.
    tui::Paragraph(finding_lines(db.context, db.scroll_of(HealthView::Inspect), parts[1].height)).render(parts[1], frame);
}

std::string share_text(double total_ms, double total_exec_ms) {
    // The negated test also catches NaN, so a zero, negative or NaN total gives the placeholder
    // instead of a division.
    if (!(total_exec_ms > 0)) return "\xE2\x80\x94";
    return format_fixed(total_ms / total_exec_ms * 100, 1) + "%";
}

void draw_queries(tui::Buffer& frame, tui::Rect area, const Context& context) {
    // Without a query statistics object nothing is drawn for this view, not even the notice.
    if (!context.queries) return;
    const Queries& q = *context.queries;
    const auto parts =
        tui::vertical(area.inset(2, 1, 2, 1), {Constraint::length(2), Constraint::min(0), Constraint::length(1)});
    // When statistics are disabled, only an explanation is drawn in the middle part, with the
    // recorded reason when there is one.
    if (!q.enabled) {
        tui::Paragraph({Line("pg_stat_statements is required for query stats."),
                        Line{Span(q.reason ? shown(*q.reason) : "pg_stat_statements not enabled", role::hint)}})
            .render(parts[1], frame);
        return;
    }
    tui::Paragraph({Line{Span("QUERIES", role::title), Span("  "),
                         Span("top " + std::to_string(q.top.size()) + " by total execution time", role::hint)}})
        .render(parts[0], frame);
    std::vector<tui::Row> rows;
    for (const auto& s : q.top) {
        if (rows.size() + 1 >= parts[1].height) break;  // below the table's area, under its header
        rows.push_back(tui::Row{Line(query_time_text(s.total_ms)), Line(share_text(s.total_ms, q.total_exec_ms)),
                                Line(format_count(s.calls)), Line(format_ms(s.mean_ms)),
                                Line(one_line_query(shown(s.query)))});
    }
    // The numeric columns get fixed widths, and the query gets at least 20 columns plus whatever
    // is left.
    tui::Table(std::move(rows), {Constraint::length(8), Constraint::length(6), Constraint::length(7),
                                 Constraint::length(9), Constraint::min(20)})
        .header(tui::Row{Line("TIME", role::hint), Line("SHARE", role::hint), Line("CALLS", role::hint),
                         Line("MEAN", role::hint), Line("QUERY", role::hint)})
        .render(parts[1], frame);
    tui::Paragraph({Line{Span("share = % of total execution time across all statements", role::hint)}})
        .render(parts[2], frame);
}

void draw_tables(tui::Buffer& frame, tui::Rect area, const Context& context) {
    const auto parts =
        tui::vertical(area.inset(2, 1, 2, 1), {Constraint::length(2), Constraint::min(0), Constraint::length(2)});
    // Without table statistics, only the notice is drawn.
    if (!context.tables) {
        tui::Paragraph({Line("no user tables visible (need SELECT on pg_stat_user_tables)")}).render(parts[1], frame);
        return;
    }
    const Tables& t = *context.tables;
    std::string summary = "top " + std::to_string(t.top.size()) + " by total size";
    // The database size is added only when it is positive.
    if (t.db_size_bytes > 0) summary += " \xC2\xB7 " + format_bytes(t.db_size_bytes) + " database";
    tui::Paragraph({Line{Span("TABLES", role::title), Span("  "), Span(std::move(summary), role::hint)}})
        .render(parts[0], frame);
    std::vector<tui::Row> rows;
    for (const auto& s : t.top) {
        if (rows.size() + 1 >= parts[1].height) break;  // below the table's area, under its header
        rows.push_back(tui::Row{Line(format_bytes(s.total_bytes)), Line(format_count(s.live_tuples)),
                                Line(format_fixed(s.dead_ratio * 100, 1) + "%"), Line(format_count(s.seq_scans)),
                                Line(format_count(s.index_scans)), Line(shown(s.schema) + "." + shown(s.table))});
    }
    tui::Table(std::move(rows), {Constraint::length(9), Constraint::length(7), Constraint::length(6),
                                 Constraint::length(9), Constraint::length(9), Constraint::min(16)})
        .header(tui::Row{Line("SIZE", role::hint), Line("ROWS", role::hint), Line("DEAD%", role::hint),
                         Line("SEQ SCANS", role::hint), Line("IDX SCANS", role::hint), Line("TABLE", role::hint)})
        .render(parts[1], frame);
    tui::Paragraph({Line{Span("size = heap + indexes + TOAST. A large table with heavy seq scans and few", role::hint)},
                    Line{Span("index scans is a likely missing-index candidate.", role::hint)}})
        .render(parts[2], frame);
}

}  // namespace

std::string format_ms(double v) {
    if (v < 1) return format_fixed(v, 2) + " ms";
    if (v < 1000) return format_fixed(v, 0) + " ms";
    return format_fixed(v / 1000, 1) + " s";
}

// A total of 5,400,000 ms is t = 5400 s, in the hour range: floor(5400 / 3600) = 1 and fmod(5400,
// 3600) / 60 = 30 give "1h 30m". Under a minute, one decimal is kept, so 42,000 ms reads "42.0s".
std::string query_time_text(double total_ms) {
    const double t = total_ms / 1000;
    // Whole units by floor and the remainder by fmod, both in double: a total
    // of any size reads as digits rather than overflowing an integer.
    auto two = [&](double unit, double sub, const char* a, const char* b) {
        return format_fixed(std::floor(t / unit), 0) + a + format_fixed(std::fmod(t, unit) / sub, 0) + b;
    };
    if (t >= 86400) return two(86400, 3600, "d", "h");
    if (t >= 3600) return two(3600, 60, "h ", "m");
    if (t >= 60) return two(60, 1, "m ", "s");
    return format_fixed(t, 1) + "s";
}

std::string one_line_query(std::string_view query) {
    std::string out;
    // gap records white space seen after some text. It is set only once out is non-empty, and a
    // space is written only before the next visible character, so leading and trailing runs
    // vanish: " a \n b " becomes "a b".
    bool gap = false;
    for (char32_t c : utf8::chars(query)) {
        if (utf8::is_white_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        utf8::append(out, c);
    }
    return out;
}

void draw_health_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock) {
    if (db.view == HealthView::Ask) {
        draw_ask_view(frame, area, db);
        return;
    }
    const MonoTime now = clock.mono();
    // Without data, an unavailable monitor takes precedence, then a running check or the view's
    // own job in flight; otherwise the prompt to run it is shown.
    if (!has_data(db)) {
        if (db.monitor == MonitorState::Unavailable) draw_top_text(frame, area, unavailable_screen(db, now));
        else if (db.being_checked() || db.in_flight.contains(view_job(db.view))) draw_top_text(frame, area, running_screen(db, now));
        else draw_top_text(frame, area, not_fetched_screen(db));
        return;
    }
    // Each case reads only the report that has_data just confirmed for its view, which is what
    // makes these dereferences hold.
    switch (db.view) {
        case HealthView::Inspect: draw_inspect(frame, area, db, clock); break;
        case HealthView::Queries: draw_queries(frame, area, *db.context); break;
        case HealthView::Tables: draw_tables(frame, area, *db.context); break;
        case HealthView::Indexes: draw_indexes_view(frame, area, *db.indexes_report); break;
        case HealthView::Why: draw_why_view(frame, area, *db.why_report, db.scroll_of(HealthView::Why)); break;
        case HealthView::Ask: break;
    }
}

}  // namespace kv::ui
