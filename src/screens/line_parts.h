// Small pieces the tab bodies share while building their lines: widths
// counted in characters with signed arithmetic, so a negative filler or an
// oversized text never wraps around to a huge count.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace kv::screens {

// Characters (Unicode scalar values; an invalid byte sequence counts as the
// one U+FFFD it is drawn as).
inline std::int64_t chars(std::string_view s) { return static_cast<std::int64_t>(utf8::count(s)); }

// n spaces, none when n is negative.
inline std::string spaces(std::int64_t n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

// Spaces up to `width` characters, then `text`; a longer text is kept whole.
inline std::string pad_left(std::string_view text, std::int64_t width) {
    return spaces(width - chars(text)) + std::string(text);
}

// Whole seconds from `then` to `now`, 0 when `then` is not in the past.
inline std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point then,
                                         std::chrono::steady_clock::time_point now) {
    if (now <= then) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace kv::screens
