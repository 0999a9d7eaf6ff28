// Drawing one tab body the way the frame hands it its area, for golden tests
// of the bodies alone: the body's rows as frame text, and its hit regions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "support/fake_clock.h"
#include "support/frame_text.h"
#include "tui/buffer.h"
#include "ui/tab_body.h"

namespace kvtest {

// The tab body of a terminal of width × height: below the header, the
// database strip (narrower than 100 columns) or beside the sidebar and its gap
// (from 100 up), the tab bar and the rule; above the status row.
inline kv::tui::Rect tab_body_area(std::uint16_t width, std::uint16_t height) {
    const bool sidebar = width >= 100;
    const std::uint16_t x = sidebar ? 26 : 0;
    const std::uint16_t y = sidebar ? 3 : 4;
    return kv::tui::Rect{x, y, std::uint16_t(width - x), std::uint16_t(height - 1 - y)};
}

// The buffer's rows as plain text, without the blank rows at the end.
inline std::vector<std::string> drawn_rows(const kv::tui::Buffer& buf) {
    std::vector<std::string> rows = frame_lines(buf);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

struct BodyFrame {
    std::string text;     // the body's rows as frame_text gives them, without the blank rows at the end
    std::string regions;  // hit_regions_text of what the body recorded
};

// Draws the open database's tab body into a terminal-sized buffer.
inline BodyFrame draw_body(kv::App& app, std::uint16_t width, std::uint16_t height, const kv::Clock& clock) {
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    const kv::tui::Rect body = tab_body_area(width, height);
    app.hit_regions.clear();
    kv::ui::draw_tab_body(buf, body, app, clock);
    std::string text = frame_text(buf, body);
    // A blank row is a bare "NN|" line; those after the last drawn row only pad the golden.
    auto bare_row = [](std::string_view line) {
        return line.size() >= 2 && line.back() == '|' &&
               line.find_first_not_of("0123456789") == line.size() - 1;
    };
    while (!text.empty()) {
        const std::size_t end = text.size() - 1;  // the last line's "\n"
        const std::size_t start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        if (!bare_row(std::string_view(text).substr(from, end - from))) break;
        text.resize(from);
    }
    return {std::move(text), hit_regions_text(app.hit_regions)};
}

}  // namespace kvtest
