/*
 * Divides a rectangle into bands along one axis, and centres a smaller box inside one. split first
 * sets aside the spacing between bands. It then either gives the leftover cells to the Min bands
 * or trims the overflow from the last bands. Finally it places the bands in order, each clamped to
 * the area's end.
 */
#include "tui/layout.h"

#include <algorithm>

namespace kv::tui {

std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> constraints, std::uint16_t spacing) {
    const bool vert = dir == Direction::Vertical;
    const std::uint16_t start = vert ? area.top() : area.left();
    const std::uint16_t end = vert ? area.bottom() : area.right();
    const std::uint32_t avail = std::uint32_t(end - start);
    const std::size_t n = constraints.size();
    std::vector<Rect> out;
    if (n == 0) return out;

    // Spacing is capped at the available length: spacing 2 between 4 bands in 5 cells gives gaps 5
    // (not 6) and space 0.
    std::uint32_t gaps = std::min<std::uint32_t>(std::uint32_t(spacing) * std::uint32_t(n - 1), avail);
    std::uint32_t space = avail - gaps;

    std::vector<std::uint32_t> size(n);
    std::uint32_t total = 0, mins = 0;
    for (std::size_t i = 0; i < n; ++i) {
        size[i] = constraints[i].value;
        total += size[i];
        if (constraints[i].kind == Constraint::Kind::Min) ++mins;
    }
    if (total <= space) {
        std::uint32_t extra = space - total;
        if (mins > 0) {
            // With extra 7 and 3 Min bands, each is 2 and odd is 1, so the first Min band gains 3
            // cells and the others 2.
            std::uint32_t each = extra / mins, odd = extra % mins;
            for (std::size_t i = 0; i < n; ++i) {
                if (constraints[i].kind != Constraint::Kind::Min) continue;
                size[i] += each + (odd > 0 ? 1 : 0);
                if (odd > 0) --odd;
            }
        }
    } else {
        std::uint32_t shortfall = total - space;
        // Walks backward from the last band, each giving up as much as its whole size until the
        // shortfall is covered.
        for (std::size_t i = n; i-- > 0 && shortfall > 0;) {
            std::uint32_t take = std::min(shortfall, size[i]);
            size[i] -= take;
            shortfall -= take;
        }
    }

    std::uint32_t pos = start;
    for (std::size_t i = 0; i < n; ++i) {
        // pos adds the full spacing each time and can pass end, so the start is clamped and any
        // later bands come out empty at the edge.
        std::uint32_t p = std::min<std::uint32_t>(pos, end);
        std::uint32_t len = std::min<std::uint32_t>(size[i], end - p);
        Rect r = area;
        if (vert) { r.y = std::uint16_t(p); r.height = std::uint16_t(len); }
        else { r.x = std::uint16_t(p); r.width = std::uint16_t(len); }
        out.push_back(r);
        pos = p + len + spacing;
    }
    return out;
}

Rect center_vertically(Rect area, std::uint16_t height) {
    std::uint16_t have = std::uint16_t(area.bottom() - area.top());
    if (have <= height) return area;
    std::uint16_t spare = std::uint16_t(have - height);
    return Rect{area.x, std::uint16_t(area.y + spare / 2), area.width, height};
}

Rect center_horizontally(Rect area, std::uint16_t width) {
    std::uint16_t have = std::uint16_t(area.right() - area.left());
    if (have <= width) return area;
    std::uint16_t spare = std::uint16_t(have - width);
    return Rect{std::uint16_t(area.x + spare / 2), area.y, width, area.height};
}

Rect centered(Rect area, std::uint16_t width, std::uint16_t height) {
    return center_vertically(center_horizontally(area, width), height);
}

}  // namespace kv::tui
