// What the data and branches tabs share about their list rows: the look of a
// selected or hovered row, and one hit region per row that is visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/hit.h"
#include "tui/rect.h"
#include "tui/style.h"

namespace kv::ui {

// The list rows of both tabs start on this line of their paragraph: title,
// blank, header.
inline constexpr std::size_t kFirstRowLine = 3;

// Reversed when selected, underlined while the pointer is over it.
inline tui::Style list_row_style(bool selected, bool hovered) {
    tui::Style s;
    if (selected) s = s.patch(tui::role::selected);
    if (hovered) s = s.patch(tui::role::hovered);
    return s;
}

// One region across `inner` for each of `count` rows drawn from line
// `first_line` of a paragraph at the top of `inner`; rows past its bottom get
// none, since the lists do not scroll and cannot be clicked there.
template <class MakeTarget>
void push_visible_row_regions(std::vector<HitRegion>& regions, tui::Rect inner, std::size_t first_line,
                              std::size_t count, MakeTarget target) {
    if (inner.empty()) return;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t y = std::uint64_t(inner.y) + first_line + i;
        if (y >= inner.bottom()) break;
        regions.push_back(make_hit_region(inner.x, std::uint32_t(y), inner.width, 1, target(i)));
    }
}

}  // namespace kv::ui
