/*
 * Draws the body of the open database's current tab by choosing that tab's drawing function and
 * giving it either the full body area or a narrowed copy of it.
 */
#include "ui/tab_body.h"

#include "screens/overview.h"
#include "screens/sql.h"
#include "tui/layout.h"
#include "ui/branches_tab.h"
#include "ui/data_tab.h"
#include "ui/health_tab.h"

namespace kv::ui {

void draw_tab_body(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    const DatabaseState* db = app.open_database();
    if (!db) return;
    // This is computed before the switch, but only the SQL, data and branches cases use it; the
    // overview tab draws edge to edge.
    const tui::Rect sides = area.inset(1, 0, 1, 0);
    switch (db->tab) {
        case Tab::Overview: screens::draw_overview_tab(frame, area, *db, clock); break;
        case Tab::HealthTool: {
            // rows[0] is left empty here for the view strip, and rows[1] takes whatever height
            // remains, down to zero rows, because min(0) allows it.
            const auto rows = tui::vertical(area, {tui::Constraint::length(1), tui::Constraint::min(0)});
            draw_health_tab(frame, rows[1], *db, clock);
            break;
        }
        case Tab::Sql: screens::draw_sql_tab(frame, sides, *db); break;
        case Tab::Data: draw_data_tab(frame, sides, app, *db); break;
        case Tab::Branches: draw_branches_tab(frame, sides, app, *db, clock); break;
    }
}

}  // namespace kv::ui
