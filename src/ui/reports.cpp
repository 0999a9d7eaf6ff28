/*
 * Draws the health-tool tab's Indexes, Why and Ask views from the reports kept in the application
 * state. Each public draw function builds styled lines and hands them to a paragraph or table
 * drawn inside the area inset by two columns and one row on each side. The exceptions are Ask's
 * waiting and prompt screens, which draw_top_text centres instead. Private helpers turn a verdict
 * into a coloured grade, a before/after pair of timings into a change line and an answer string
 * into lines. Report strings go through shown() before they are drawn.
 */
#include "ui/reports.h"

#include <string>
#include <vector>

#include "format/format.h"
#include "sanitize/sanitize.h"
#include "tui/layout.h"
#include "tui/widgets.h"
#include "ui/health_tab.h"
#include "ui/top_text.h"

namespace kv::ui {
namespace {

using tui::Constraint;
using tui::Line;
using tui::Span;
namespace role = tui::role;

// The order of the checks sets precedence. A do-not-drop verdict shows as the bold error grade
// whatever its confidence, and the three known confidences get fixed words and colours. Any other
// confidence is shown as its own text in the default style.
Span grade(const IndexVerdict& v) {
    if (v.do_not_drop) return Span("DO NOT DROP", role::error.add(tui::Modifier::Bold));
    if (v.confidence.is("needs_code_check")) return Span("CHECK CODE", role::warn);
    if (v.confidence.is("catalog_proven")) return Span("PROVEN", role::ok);
    if (v.confidence.is("inconclusive")) return Span("INCONCLUSIVE", role::hint);
    return Span(shown(v.confidence));
}

// "200 ms → 350 ms   +75%"; without the change when there is no positive
// before to compare with.
std::string delta_text(double before, double after) {
    std::string text = format_ms(before) + " \xE2\x86\x92 " + format_ms(after);
    // Requiring a positive before avoids dividing by zero or by a negative base; such a pair shows
    // only the two timings.
    if (before > 0) {
        // The change is relative to before: 200 to 350 gives (350-200)/200*100 = 75, shown as
        // +75%. A drop to 150 gives -25, whose minus sign comes from the number itself, so only a
        // non-negative change gets an explicit plus.
        const double change = (after - before) / before * 100;
        text += "   " + std::string(change >= 0 ? "+" : "") + format_fixed(change, 0) + "%";
    }
    return text;
}

// A header line with the three counts comes first, then a blank line. Help on how history is built
// is added when there are no snapshots, and a single no-regressions line when there are snapshots
// but no chains. Chains and notes are appended after that in every case.
std::vector<Line> why_lines(const WhyReport& r) {
    std::vector<Line> lines{
        Line{Span("WHY", role::title), Span("  "),
             Span(std::to_string(r.snapshots) + " snapshots \xC2\xB7 " + std::to_string(r.analyzed_queries) +
                      " queries analyzed \xC2\xB7 " + std::to_string(r.regressions_found) + " regressions",
                  role::hint)},
        Line{},
    };
    if (r.snapshots == 0) {
        lines.push_back(Line("No history yet."));
        lines.emplace_back();
        lines.push_back(Line{Span("why compares snapshots over time \xE2\x80\x94 each refresh of Inspect (r on view 1)",
                                  role::hint)});
        lines.push_back(Line{Span("stores one. Come back after a few runs.", role::hint)});
    } else if (r.chains.empty()) {
        lines.push_back(Line("No regressions found in the observed window."));
    }
    for (const auto& chain : r.chains) {
        lines.push_back(Line{Span(shown(chain.symptom.text), role::title)});
        // The timing line appears only when both the before and the after value are present.
        if (chain.symptom.before && chain.symptom.after)
            lines.push_back(Line(delta_text(*chain.symptom.before, *chain.symptom.after)));
        lines.emplace_back();
        // A chain without hops gets neither the Evidence heading nor its trailing blank line.
        if (!chain.hops.empty()) {
            lines.push_back(Line{Span("Evidence:", role::hint)});
            for (const auto& hop : chain.hops) lines.push_back(Line("  " + shown(hop.text)));
            lines.emplace_back();
        }
        // Confidence is held as a fraction, so 0.8 prints as 80%.
        lines.push_back(Line{Span("Confidence: " + format_fixed(chain.confidence * 100, 0) + "%", role::hint)});
        lines.emplace_back();
    }
    for (const auto& note : r.notes) lines.push_back(Line{Span("note: " + shown(note), role::hint)});
    return lines;
}

// Every line of the answer, a trailing line feed giving a last empty line.
// A carriage return stays in its line, where it is drawn as U+FFFD.
std::vector<Line> answer_lines(std::string_view answer) {
    std::vector<Line> lines;
    for (std::size_t start = 0;;) {
        const std::size_t nl = answer.find('\n', start);
        // When no line feed follows, npos is passed as the length and substr takes the rest of the
        // string. So "a\nb\n" yields "a", "b" and a last empty line, and an empty answer yields
        // one empty line.
        lines.push_back(Line(std::string(answer.substr(start, nl == std::string_view::npos ? nl : nl - start))));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

void draw_indexes_view(tui::Buffer& frame, tui::Rect area, const IndexesReport& report) {
    // The inset area is split into a two-row title, a table taking whatever rows remain and a
    // two-row footer.
    const auto parts =
        tui::vertical(area.inset(2, 1, 2, 1), {Constraint::length(2), Constraint::min(0), Constraint::length(2)});
    Line title{Span("INDEXES", role::title), Span("  "),
               Span(std::to_string(report.indexes.size()) + " graded \xC2\xB7 stats window " +
                        format_fixed(report.stats_window_days, 0) + " days",
                    role::hint)};
    // A cold window adds a warning to the title because the scan counters behind the grades are
    // too young to trust.
    if (report.cold_window)
        title.spans.emplace_back("  COLD WINDOW \xE2\x80\x94 counters too young to trust", role::warn);
    tui::Paragraph({std::move(title)}).render(parts[0], frame);

    std::vector<tui::Row> rows;
    rows.reserve(report.indexes.size());
    // One row per verdict, in report order: grade, size, scan count, the index name qualified by
    // its table, and the reason.
    for (const auto& v : report.indexes)
        rows.push_back(tui::Row{Line(grade(v)), Line(format_bytes(v.size_bytes)), Line(format_count(v.scans)),
                                Line(shown(v.table) + "." + shown(v.index)), Line(shown(v.reason), role::hint)});
    tui::Table(std::move(rows), {Constraint::length(12), Constraint::length(9), Constraint::length(7),
                                 Constraint::min(20), Constraint::min(20)})
        .header(tui::Row{Line("GRADE", role::hint), Line("SIZE", role::hint), Line("SCANS", role::hint),
                         Line("INDEX", role::hint), Line("WHY", role::hint)})
        .render(parts[1], frame);

    // The report's own note replaces the default footer when it has one.
    const std::string footer =
        report.note ? shown(*report.note)
                    : std::string("grades are ruvok's evidence-based verdicts \xE2\x80\x94 verify before acting");
    tui::Paragraph({Line{Span(footer, role::hint)}}).render(parts[2], frame);
}

void draw_why_view(tui::Buffer& frame, tui::Rect area, const WhyReport& report, std::uint16_t scroll) {
    tui::Paragraph(why_lines(report)).scroll(scroll).render(area.inset(2, 1, 2, 1), frame);
}

void draw_ask_view(tui::Buffer& frame, tui::Rect area, const DatabaseState& db) {
    // An answer, once present, is shown even while a job is still in flight. Only without an
    // answer does the asking screen appear, and the prompt only when no Ask job is running either.
    if (db.ask_answer) {
        std::vector<Line> lines{
            Line{Span("ASK", role::title), Span("  "),
                 Span("grounded on ruvok's findings, answered by your configured AI", role::hint)},
            Line{},
        };
        // Splitting the answer at line feeds makes each part its own paragraph line, placed below
        // the title and a blank line.
        for (auto& l : answer_lines(shown(*db.ask_answer))) lines.push_back(std::move(l));
        // The scroll offset is the one stored for the Ask view in this database's state.
        tui::Paragraph(std::move(lines)).scroll(db.scroll_of(HealthView::Ask)).render(area.inset(2, 1, 2, 1), frame);
        return;
    }
    if (db.in_flight.contains(HealthJob::AskJob)) {
        draw_top_text(frame, area,
                      {Line{Span("\xE2\x97\x8C asking...", role::accent)}, Line{},
                       Line{Span("ruvok gathers findings and sends them to your configured AI", role::hint)}});
        return;
    }
    draw_top_text(frame, area,
                  {Line("Ask a question about this database:"), Line{}, Line("  / ask why did checkout get slower?"),
                   Line{},
                   Line{Span("needs OPENAI_API_KEY or GEMINI_API_KEY \xE2\x80\x94 ruvok sends its findings there",
                             role::hint)}});
}

}  // namespace kv::ui
