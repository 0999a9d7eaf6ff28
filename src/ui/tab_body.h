// The body of the open database's tab, drawn into the main pane's body area.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

// `area` is the whole tab body, under the rule row. The health-tool tab's
// body starts one row down: its first row is the view strip, which the frame
// draws. The SQL, data and branches tabs get the body less a column on each
// side. Draws nothing when no database is open.
void draw_tab_body(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock);

}  // namespace kv::ui
