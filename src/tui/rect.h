// A rectangle of cells. Coordinates are 16-bit and every edge computation
// saturates, so a rectangle near 65535 never wraps around.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv::tui {

constexpr std::uint16_t saturating_add(std::uint16_t a, std::uint32_t b) {
    return std::uint16_t(std::min<std::uint32_t>(std::uint32_t(a) + b, 0xffff));
}
constexpr std::uint16_t saturating_sub(std::uint16_t a, std::uint32_t b) {
    return b >= a ? 0 : std::uint16_t(a - b);
}

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint16_t left() const { return x; }
    constexpr std::uint16_t top() const { return y; }
    // One past the last column / row, saturating at 65535.
    constexpr std::uint16_t right() const { return saturating_add(x, width); }
    constexpr std::uint16_t bottom() const { return saturating_add(y, height); }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::uint32_t area() const { return std::uint32_t(width) * height; }

    constexpr bool contains(std::uint16_t cx, std::uint16_t cy) const {
        return cx >= x && cx < right() && cy >= y && cy < bottom();
    }

    constexpr Rect intersection(const Rect& o) const {
        std::uint16_t l = std::max(x, o.x), t = std::max(y, o.y);
        std::uint16_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t) return Rect{l, t, 0, 0};
        return Rect{l, t, std::uint16_t(r - l), std::uint16_t(b - t)};
    }

    // Shrinks the rectangle by the given margins; what is left may be empty.
    constexpr Rect inset(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) const {
        std::uint16_t w = saturating_sub(width, std::uint32_t(l) + r);
        std::uint16_t h = saturating_sub(height, std::uint32_t(t) + b);
        return Rect{saturating_add(x, l), saturating_add(y, t), w, h};
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace kv::tui
