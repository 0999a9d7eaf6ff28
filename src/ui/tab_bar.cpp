/*
 * Draws the open database's tab row and the health-tool tab's view strip. Each is one SpanRow that
 * records a click region for every label it draws. Labels are looked up by the numeric value of
 * Tab and HealthView, so each array must list its entries in enum order. The tab row ends with the
 * database's glyph, its server version and the age of its last check, pushed to the right edge by
 * filler.
 */
#include "ui/tab_bar.h"

#include "format/format.h"
#include "sanitize/sanitize.h"
#include "screens/looks.h"
#include "screens/line_parts.h"
#include "ui/sidebar.h"
#include "ui/spans.h"
#include "util/utf8.h"

namespace kv::ui {

namespace role = tui::role;

namespace {

struct Labelled {
    const char* key;
    const char* label;
};
constexpr Labelled tab_labels[] = {
    {"1", "Overview"}, {"2", "Ruvok"}, {"3", "SQL"}, {"4", "Data"}, {"5", "Branches"},
};
constexpr const char* view_labels[] = {"Inspect", "Queries", "Indexes", "Tables", "Why", "Ask"};

// The findings changed since the user last looked at the health-tool tab.
bool findings_changed(const DatabaseState& db) {
    // This stays false until both the current and the previous sets of finding ids exist, so the
    // very first load never bolds the tab.
    return db.finding_ids && db.previous_finding_ids && *db.finding_ids != *db.previous_finding_ids;
}

std::string server_text(const DatabaseState& db) {
    if (!db.context) return "PostgreSQL";
    // A numeric version above 9999 is shown as its value divided by 10000, so 160002 shows as 16.
    // Otherwise the server's version text is shown.
    if (db.context->server.version_num > 9999)
        return "PostgreSQL " + std::to_string(db.context->server.version_num / 10000);
    return shown(db.context->server.version_text);
}

}  // namespace

void draw_tab_bar(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    const DatabaseState* db = app.open_database();
    // Nothing is drawn when no database is open.
    if (!db) return;
    SpanRow row;
    row.push(" ");
    for (std::size_t t = 0; t < std::size(tab_labels); ++t) {
        const Tab tab = static_cast<Tab>(t);
        tui::Style style;
        if (db->tab == tab) style = style.patch(role::selected);
        if (tab == Tab::HealthTool && findings_changed(*db)) style = style.add(tui::Modifier::Bold);
        style = screens::hovered_if(style, is_hovered(app, HitTarget::tab(tab)));
        const std::size_t at =
            row.push(std::string(" ") + tab_labels[t].key + " " + tab_labels[t].label + " ", style);
        push_region(app, area.x + at, area.y, row.columns() - at, 1, HitTarget::tab(tab));
        row.push(" ");
    }
    const std::string age = db->last_check ? format_ago(screens::whole_seconds_since(*db->last_check, clock.mono())) : "—";
    const std::string info = " " + server_text(*db) + " · " + age + " ";
    // The filler is counted in characters: the width minus what was pushed so far, the glyph and
    // the info text, so the info ends at the right edge. A negative result adds nothing.
    row.fill(std::ptrdiff_t(area.width) - std::ptrdiff_t(row.chars() + 1 + utf8::count(info)));
    const Glyph glyph = sidebar_glyph(*db);
    row.push(std::string(glyph.text), glyph.style);
    row.push(info, role::hint);
    frame.set_line(area.x, area.y, row.take(), area.width);
}

void draw_view_strip(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db) {
    SpanRow row;
    row.push(" ");
    for (std::size_t v = 0; v < std::size(view_labels); ++v) {
        const HealthView view = static_cast<HealthView>(v);
        // The Ask label stays hidden until there is an answer, except while Ask is the current
        // view.
        if (view == HealthView::Ask && !db.ask_answer && db.view != HealthView::Ask) continue;
        tui::Style style = db.view == view ? role::selected : screens::gray;
        style = screens::hovered_if(style, is_hovered(app, HitTarget::view(view)));
        const std::size_t at = row.push(std::string(" ") + view_labels[v] + " ", style);
        push_region(app, area.x + at, area.y, row.columns() - at, 1, HitTarget::view(view));
        row.push(" ");
    }
    frame.set_line(area.x, area.y, row.take(), area.width);
}

}  // namespace kv::ui
