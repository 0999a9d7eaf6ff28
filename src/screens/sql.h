// The SQL tab: its title with the write mode, the editor box with the
// cursor, and the one results state that applies; and the results grid the
// data tab's rows view shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/state.h"
#include "db/result.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "tui/styled_text.h"

namespace kv::screens {

// Character widths of the grid's columns for `available` characters: each
// as wide as its name or widest cell (at least 4, cells counting up to 40),
// then narrowed, widest and rightmost first, until the grid fits or every
// column is down to 4.
std::vector<std::size_t> result_column_widths(const db::ResultTable& table, std::size_t available);

// The results grid as lines for a paragraph `width` columns wide: header,
// types, rows, a blank line and the status; or the status alone for a
// statement without columns. Only the first `max_lines` of them are built,
// as many as the paragraph shows (the column widths still follow every row).
std::vector<tui::Line> draw_sql_results(const db::ResultTable& table, std::uint16_t width,
                                        std::size_t max_lines = std::size_t(-1));

// The grid of draw_sql_results drawn into `area`, the lines cut at its
// edges; worked out once per table and size, and copied into later frames.
void draw_results_grid(tui::Buffer& frame, tui::Rect area, const db::ResultTable& table);

// Draws the tab into `area` (the tab body already inset by a column on each
// side); records no hit region.
void draw_sql_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db);

}  // namespace kv::screens
