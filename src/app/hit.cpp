/*
 * Clamps clickable rectangles into 16-bit screen coordinates and finds which one a mouse cell
 * falls in.
 */
#include "app/hit.h"

#include <algorithm>

namespace kv {

HitRegion make_hit_region(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                          HitTarget target) {
    constexpr std::uint32_t edge = 65535;
    x = std::min(x, edge);
    y = std::min(y, edge);
    // Width and height are cut so the far edge stays at 65535 or below: x 65530 with width 100
    // gives width 5.
    width = std::min(width, edge - x);
    height = std::min(height, edge - y);
    return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(height), target};
}

std::optional<HitTarget> hit_test(const std::vector<HitRegion>& regions, std::uint16_t column, std::uint16_t row) {
    // The first matching region wins where regions overlap; one with zero width or height never
    // matches.
    for (const auto& r : regions) {
        // Wide sums: a region at the far edge must not wrap.
        if (column >= r.x && std::uint32_t{column} < std::uint32_t{r.x} + r.width && row >= r.y &&
            std::uint32_t{row} < std::uint32_t{r.y} + r.height)
            return r.target;
    }
    return std::nullopt;
}

}  // namespace kv
