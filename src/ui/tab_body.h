// The body of the open database's tab, drawn into the main pane's body area.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

void draw_tab_body(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock);

}  // namespace kv::ui
