// The data tab: the schemas, the tables of one schema and the first rows of
// one table, as the update step stored them.
#pragma once

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"

namespace kv::ui {

// Draws into `area` and appends one region per visible schema or table row.
void draw_data_tab(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db);

}  // namespace kv::ui
