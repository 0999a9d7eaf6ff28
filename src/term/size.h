// The terminal's size in cells.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace kv::term {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(Size, Size) = default;
};

// Reads the window size of the terminal on `fd` (TIOCGWINSZ).
Result<Size> window_size(int fd);

}  // namespace kv::term
