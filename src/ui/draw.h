// One whole frame, drawn from the state alone; it refills the hit regions.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::ui {

void draw(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock);

}  // namespace kv::ui
