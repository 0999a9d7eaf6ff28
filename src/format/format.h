// Small pure helpers that turn numbers and instants into the short texts shown
// in cells, cards and status lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago", every division truncating.
std::string format_ago(std::uint64_t seconds);

// `value` with exactly `decimals` (0 or more) digits after the point and no
// point for 0, rounded as printf rounds the exact binary value (ties to even).
std::string format_fixed(double value, int decimals);

// "{}s", "{}m", "{}h" or "{}d" in the largest unit reached, truncating; a
// negative count is 0s.
std::string format_duration_short(std::int64_t seconds);

// "{}", or one decimal with "k", "M" or "B" from a thousand up (999,999 is
// "1000.0k": the unit is chosen before rounding).
std::string format_count(std::int64_t n);

// "{} B" up to 1023 (negative counts included), else one or no decimal in
// KiB, MiB, GiB or TiB depending on whether the scaled value is below 10.
std::string format_bytes(std::int64_t bytes);

// A wall-clock instant in UTC.
struct UnixInstant {
    std::int64_t seconds = 0;      // never negative
    std::uint32_t nanos = 0;       // below 1,000,000,000
    friend auto operator<=>(const UnixInstant&, const UnixInstant&) = default;
};

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|±hh:mm)", every field ASCII
// digits. Hours, minutes and seconds are not range-checked (they roll over);
// the day is not checked against the month. None for anything else and for
// instants before 1970.
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

// A signed decimal integer spanning exactly bytes [start, end): an optional
// sign, then ASCII digits only.
std::optional<std::int64_t> parse_int_slice(std::string_view text, std::size_t start, std::size_t end);

// The age of an RFC 3339 timestamp at the wall-clock instant `now`, as
// format_duration_short gives it (whole seconds, the fraction dropped); "now"
// for an instant after `now`; "—" for an absent or unreadable timestamp.
std::string format_age_short(const std::optional<std::string>& timestamp,
                             std::chrono::system_clock::time_point now);

}  // namespace kv
