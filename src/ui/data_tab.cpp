/*
 * Draws the data tab from the database state: a title line with the breadcrumb and key hints,
 * then, by priority, an error, a loading line, the rows grid, the table list or the schema list.
 * The lists are built as paragraph lines capped at the pane's height. Hit regions are pushed
 * afterwards for the same rows, starting at kFirstRowLine, so a row is clickable only where it is
 * drawn. The rows grid is drawn by screens::draw_results_grid in the space left under the
 * paragraph.
 */
#include "ui/data_tab.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/keymap.h"
#include "format/cut.h"
#include "screens/sql.h"
#include "screens/line_parts.h"
#include "task_error/task_error.h"
#include "tui/widgets.h"
#include "ui/list_rows.h"

namespace kv::ui {
namespace {

using tui::Line;
using tui::Span;
namespace role = tui::role;

// Each name is taken only when its selection index is in range, and the breadcrumb falls back
// otherwise. At the Rows level with a valid schema but an out-of-range table, neither full form
// matches, so it shows just "schemas", without the schema.
std::string breadcrumb(const DatabaseState& db) {
    const std::string* schema =
        db.schemas && db.schema_selected < db.schemas->size() ? &(*db.schemas)[db.schema_selected] : nullptr;
    const std::string* table =
        db.tables && db.table_selected < db.tables->size() ? &(*db.tables)[db.table_selected].name : nullptr;
    if (db.data_level == DataLevel::Rows && schema && table) return "schemas \xE2\x80\xBA " + *schema + " \xE2\x80\xBA " + *table;
    if (db.data_level == DataLevel::Tables && schema) return "schemas \xE2\x80\xBA " + *schema;
    return "schemas";
}

Line hint_line(std::string text) { return Line{Span(std::move(text), role::hint)}; }

// The name is padded to 40 characters, and the row count and size are right-aligned in 14 and 12.
// The header goes through the same function, so its columns line up with the values.
std::string table_columns(std::string_view name, std::string_view rows, std::string_view size) {
    return "  " + pad_chars(name, 40) + " " + screens::pad_left(rows, 14) + " " + screens::pad_left(size, 12);
}

// The lists stop at `shown` lines, the paragraph's height: rows below it are
// neither drawn nor clickable.
void schema_list(std::vector<Line>& lines, std::size_t shown, const App& app, const DatabaseState& db) {
    // The header lands after the title and the blank, which puts the first row on kFirstRowLine.
    // `shown` counts these lines too, so the number of rows that fit is the height less three.
    lines.push_back(hint_line("  " + pad_chars("SCHEMA", 40)));
    for (std::size_t i = 0; i < db.schemas->size() && lines.size() < shown; ++i)
        lines.push_back(Line{Span("  " + pad_chars((*db.schemas)[i], 40),
                                  list_row_style(i == db.schema_selected, app.hover == HitTarget::schema_row(i)))});
}

void table_list(std::vector<Line>& lines, std::size_t shown, const App& app, const DatabaseState& db) {
    lines.push_back(hint_line(table_columns("TABLE", "~ROWS", "SIZE")));
    for (std::size_t i = 0; i < db.tables->size() && lines.size() < shown; ++i) {
        const TableEntry& t = (*db.tables)[i];
        lines.push_back(Line{Span(table_columns(t.name, t.rows, t.size),
                                  list_row_style(i == db.table_selected, app.hover == HitTarget::table_row(i)))});
    }
    // The blank and the footnote follow the rows even when the rows reached `shown`; the paragraph
    // clips whatever falls below the pane.
    lines.emplace_back();
    lines.push_back(hint_line("  Row counts are the planner's estimate, not a COUNT(*)."));
}

}  // namespace

void draw_data_tab(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db) {
    // One column of margin on each side. A pane with nothing left inside draws nothing and pushes
    // no regions.
    const tui::Rect inner = area.inset(1, 0, 1, 0);
    if (inner.empty()) return;
    std::vector<Line> lines{
        Line{Span("DATA", role::title), Span("   " + breadcrumb(db)),
             Span("   " + hint_key(KeyAction::Open) + " opens \xC2\xB7 " + hint_key(KeyAction::Back) +
                      " goes back \xC2\xB7 " + hint_key(KeyAction::Refresh) + " reloads",
                  role::hint)},
        Line{},
    };
    // These repeat the conditions under which schema_list and table_list run below, so regions are
    // pushed only for a list that was drawn.
    const bool schemas_shown = !db.data_error && !db.data_busy && db.data_level == DataLevel::Schemas && db.schemas &&
                               !db.schemas->empty();
    const bool tables_shown = !db.data_error && !db.data_busy && db.data_level == DataLevel::Tables && db.tables &&
                              !db.tables->empty();
    // Above the list, which fills the pane long before its end.
    if (tables_shown && db.tables_truncated)
        lines.back() = hint_line(" The " + std::to_string(db.tables->size()) +
                                 " largest tables \xC2\xB7 truncated \xE2\x80\x94 the schema has more");
    // Set only at the Rows level once rows are loaded; the grid is then drawn after the paragraph,
    // beneath its lines.
    const db::ResultTable* grid = nullptr;
    // An error wins over busy, and busy wins over any loaded list, so a list is not drawn while a
    // reload runs or after a load failed.
    if (db.data_error) {
        lines.push_back(Line{Span(" " + fmt_task_error(*db.data_error), role::error)});
        lines.emplace_back();
        lines.push_back(hint_line(" [" + hint_key(KeyAction::Refresh) + "] retry"));
    } else if (db.data_busy) {
        lines.push_back(Line{Span(" Loading\xE2\x80\xA6", role::accent)});
    } else if (db.data_level == DataLevel::Rows) {
        if (db.data_rows) grid = &*db.data_rows;
        else lines.push_back(hint_line(" Loading\xE2\x80\xA6"));
    } else if (db.data_level == DataLevel::Tables) {
        if (!db.tables) lines.push_back(hint_line(" Loading\xE2\x80\xA6"));
        else if (db.tables->empty()) lines.push_back(hint_line(" No tables in this schema."));
        else table_list(lines, inner.height, app, db);
    } else {
        if (!db.schemas) lines.push_back(hint_line(" Press " + hint_key(KeyAction::Refresh) + " to load."));
        else if (db.schemas->empty()) lines.push_back(hint_line(" No schemas."));
        else schema_list(lines, inner.height, app, db);
    }
    // The number of lines the paragraph actually shows. In the Rows case that is the title and the
    // blank, 2, so the grid starts on the third line of `inner`.
    const auto above = std::uint16_t(std::min<std::size_t>(lines.size(), inner.height));
    tui::Paragraph(std::move(lines)).render(inner, frame);
    // Below the lines above it, copied as drawn in an earlier frame.
    if (grid) screens::draw_results_grid(frame, inner.inset(0, above, 0, 0), *grid);

    // kFirstRowLine matches the title, blank and header lines above the rows. The truncation
    // notice replaces the blank rather than adding a line, which keeps that offset right.
    if (schemas_shown)
        push_visible_row_regions(app.hit_regions, inner, kFirstRowLine, db.schemas->size(), HitTarget::schema_row);
    if (tables_shown)
        push_visible_row_regions(app.hit_regions, inner, kFirstRowLine, db.tables->size(), HitTarget::table_row);
}

}  // namespace kv::ui
