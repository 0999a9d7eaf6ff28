#include "screens/health_panel.h"

#include <vector>

#include "health/score.h"
#include "tui/layout.h"
#include "tui/widgets.h"

namespace kv::screens {
namespace {

using tui::Constraint;
using tui::Line;
using tui::Span;

// Rows the panel asks for inside its margins: heading, blank, score, blank,
// seven categories, and at least two for the footer.
constexpr std::uint16_t kWantedRows = 13;

tui::Style style_of(const PanelText& t) {
    tui::Style s;
    switch (t.role) {
        case PanelRole::Plain: break;
        case PanelRole::Title: s = tui::role::title; break;
        case PanelRole::Hint: s = tui::role::hint; break;
        case PanelRole::Ok: s = tui::role::ok; break;
        case PanelRole::Warn: s = tui::role::warn; break;
        case PanelRole::Error: s = tui::role::error; break;
    }
    return t.bold ? s.add(tui::Modifier::Bold) : s;
}

Span span_of(const PanelText& t) { return Span(t.text, style_of(t)); }

Line line_of(const std::vector<PanelText>& texts) {
    Line line;
    for (const auto& t : texts) line.spans.push_back(span_of(t));
    return line;
}

}  // namespace

void draw_health_panel(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock) {
    const Context* context = db.context ? &*db.context : nullptr;
    const auto panel = health_panel(context, db.profile.name, db.last_check, db.health_error,
                                    unix_instant(clock.wall()), clock.mono());
    if (!panel) return;
    const tui::Rect inner = area.inset(2, 1, 2, 1);

    // Short of rows (the health tab gives 12 inside the margins), the blank
    // under the score goes first: the layout would otherwise take the rows
    // from the footer, which holds the counts and the last error.
    const std::uint16_t blank = inner.height >= kWantedRows ? 1 : 0;
    const auto rows = tui::vertical(inner, {Constraint::length(1), Constraint::length(1), Constraint::length(1),
                                            Constraint::length(blank), Constraint::length(7), Constraint::min(2)});

    tui::Paragraph({line_of(panel->heading_left)}).render(rows[0], frame);
    tui::Paragraph({Line{span_of(panel->heading_right)}}).alignment(tui::Alignment::Right).render(rows[0], frame);
    tui::Paragraph({line_of(panel->score_line)}).render(rows[2], frame);

    std::vector<tui::Row> categories;
    for (const auto& cat : panel->summary.categories)
        categories.push_back(tui::Row{Line(std::string(cat.name)), Line{span_of(level_badge(cat.level))}, Line(cat.detail)});
    tui::Table(std::move(categories), {Constraint::length(14), Constraint::length(6), Constraint::min(10)})
        .render(rows[4], frame);

    std::vector<Line> footer;
    for (const auto& t : panel->footer) footer.push_back(Line{span_of(t)});
    tui::Paragraph(std::move(footer)).render(rows[5], frame);
}

}  // namespace kv::screens
