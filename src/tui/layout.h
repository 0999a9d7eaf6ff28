// Splitting a rectangle into bands by constraints, and centring a band.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "tui/rect.h"

namespace kv::tui {

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    // Exactly n cells (fewer only when the area is too small).
    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    // At least n cells, plus the space nobody else takes.
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }

    friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

enum class Direction : std::uint8_t { Horizontal, Vertical };

// Splits `area` along `dir` into one band per constraint, `spacing` cells
// apart, in order from the left or top.
//  - Space left over goes to the Min bands, shared equally; when it does not
//    divide evenly the first Min bands get one cell more. With no Min band
//    it stays unused after the last band.
//  - When the constraints ask for more than there is, the shortfall is taken
//    from the last bands first, down to nothing.
//  - Spacing comes out of the area first; bands never reach past its edge.
std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> constraints,
                        std::uint16_t spacing = 0);

inline std::vector<Rect> vertical(Rect area, std::initializer_list<Constraint> cs, std::uint16_t spacing = 0) {
    return split(area, Direction::Vertical, std::span<const Constraint>(cs.begin(), cs.size()), spacing);
}
inline std::vector<Rect> horizontal(Rect area, std::initializer_list<Constraint> cs, std::uint16_t spacing = 0) {
    return split(area, Direction::Horizontal, std::span<const Constraint>(cs.begin(), cs.size()), spacing);
}

// A band of `height` rows centred in `area`, the whole area when it is lower.
// Odd spare rows put the extra row below the band.
Rect center_vertically(Rect area, std::uint16_t height);
// A band of `width` columns centred in `area`, the whole area when it is
// narrower. Odd spare columns put the extra column right of the band.
Rect center_horizontally(Rect area, std::uint16_t width);
// Both at once: a box of at most width × height in the middle of `area`.
Rect centered(Rect area, std::uint16_t width, std::uint16_t height);

}  // namespace kv::tui
