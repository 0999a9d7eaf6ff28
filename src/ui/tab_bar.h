// The open database's five numbered tabs with its health, server and check
// age at the right end, and the view strip of the health-tool tab.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

// Draws nothing without an open database.
void draw_tab_bar(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock);
void draw_view_strip(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db);

}  // namespace kv::ui
