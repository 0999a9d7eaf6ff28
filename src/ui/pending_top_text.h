// TEMPORARY: stand-in for the frame's draw_top_text; removed at the next merge of main.
#pragma once

#include <vector>

#include "tui/layout.h"
#include "tui/widgets.h"

namespace kv::ui {

inline void draw_top_text(tui::Buffer& frame, tui::Rect area, std::vector<tui::Line> lines) {
    const tui::Rect band = tui::center_vertically(area, std::uint16_t(lines.size()));
    tui::Paragraph(std::move(lines)).alignment(tui::Alignment::Center).render(band, frame);
}

}  // namespace kv::ui
