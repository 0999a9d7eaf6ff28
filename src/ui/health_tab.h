// The health-tool tab's body below the view strip: the view the database has
// chosen, or the screen that stands in for a view without data.
#pragma once

#include <string>

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

// "{:.2} ms" below 1, "{:.0} ms" below 1000, else "{:.1} s".
std::string format_ms(double ms);

// A query's total time for the TIME column: "1d1h", "1h 30m", "2m 5s" or
// "42.0s"; the first number counts whole units, the second is rounded.
std::string query_time_text(double total_ms);

// The query text on one line: every run of white space one space, none at the ends.
std::string one_line_query(std::string_view query);

void draw_health_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock);

}  // namespace kv::ui
