// A block of lines in the middle of an area: the messages that stand alone
// on a screen or in an empty pane.
#pragma once

#include <vector>

#include "tui/buffer.h"
#include "tui/rect.h"
#include "tui/styled_text.h"

namespace kv::ui {

// A band as high as the lines, centred vertically (an odd spare row goes
// below it; the whole area when lower), each line centred horizontally;
// what does not fit is cut.
void draw_top_text(tui::Buffer& buf, tui::Rect area, std::vector<tui::Line> lines);

}  // namespace kv::ui
