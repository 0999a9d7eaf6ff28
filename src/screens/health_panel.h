// The DATABASE HEALTH panel: one database's score, categories and counts,
// drawn from the panel model of its last inspect result.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::screens {

// Draws inside `area` only, and nothing at all when the database holds no
// inspect result. Reads the wall clock for the categories and the monotonic
// clock for the time since the last check.
void draw_health_panel(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock);

}  // namespace kv::screens
