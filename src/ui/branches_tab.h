// The branches tab: the branching tool's branches of the database's project,
// or the state that stands in for the list.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

// Draws into `area` and appends one region per visible branch row.
void draw_branches_tab(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db, const Clock& clock);

}  // namespace kv::ui
