// The health-tool tab's views of the tool's separate reports: Indexes (index
// verdicts), Why (regression chains) and Ask (the answer to a question).
#pragma once

#include <cstdint>

#include "app/state.h"
#include "health/report.h"
#include "tui/buffer.h"
#include "tui/rect.h"

namespace kv::ui {

void draw_indexes_view(tui::Buffer& frame, tui::Rect area, const IndexesReport& report);

// Scrolled by `scroll` lines, the title included.
void draw_why_view(tui::Buffer& frame, tui::Rect area, const WhyReport& report, std::uint16_t scroll);

// The answer, the asking screen or the prompt; Ask never shows the
// unavailable screen.
void draw_ask_view(tui::Buffer& frame, tui::Rect area, const DatabaseState& db);

}  // namespace kv::ui
