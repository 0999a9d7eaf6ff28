/*
 * Centres a paragraph of lines both vertically and horizontally inside an area.
 */
#include "ui/top_text.h"

#include <algorithm>
#include <limits>

#include "tui/layout.h"
#include "tui/widgets.h"

namespace kv::ui {

void draw_top_text(tui::Buffer& buf, tui::Rect area, std::vector<tui::Line> lines) {
    // The line count is clamped to the uint16 range, so a list longer than 65535 lines still gives
    // a valid band height instead of wrapping.
    const auto rows = std::uint16_t(std::min<std::size_t>(lines.size(), std::numeric_limits<std::uint16_t>::max()));
    const tui::Rect band = tui::center_vertically(area, rows);
    tui::Paragraph(std::move(lines)).alignment(tui::Alignment::Center).render(band, buf);
}

}  // namespace kv::ui
