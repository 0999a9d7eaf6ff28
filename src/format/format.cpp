/*
 * Turns counts, sizes, durations and timestamps into short texts, and reads integers and RFC 3339
 * timestamps from text. The number writers pick the largest unit the value reaches and print
 * through format_fixed, which measures before writing. parse_rfc3339 checks fixed columns, reads
 * each field with parse_int_slice, and turns the date into seconds since 1970 with
 * days_from_civil. format_age_short compares that instant with the given now and passes the whole
 * seconds to format_duration_short.
 */
#include "format/format.h"

#include <cstdio>
#include <limits>

namespace kv {

// Each unit is truncated, not rounded: 119 gives "1m ago" and 86399 gives "23h ago".
std::string format_ago(std::uint64_t s) {
    if (s < 60) return std::to_string(s) + "s ago";
    if (s < 3600) return std::to_string(s / 60) + "m ago";
    if (s < 86400) return std::to_string(s / 3600) + "h ago";
    return std::to_string(s / 86400) + "d ago";
}

std::string format_fixed(double value, int decimals) {
    // Measured first: a large value written out in full runs to hundreds of digits.
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    // The size passed counts the terminating NUL, which lands at out[n], the place std::string
    // keeps for its terminator.
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

std::string format_duration_short(std::int64_t s) {
    // A negative span reads as "0s". Units truncate, so 7199 gives "1h".
    if (s < 0) s = 0;
    if (s >= 86400) return std::to_string(s / 86400) + "d";
    if (s >= 3600) return std::to_string(s / 3600) + "h";
    if (s >= 60) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

std::string format_count(std::int64_t n) {
    struct Unit { double size; const char* suffix; };
    static constexpr Unit units[] = {{1e9, "B"}, {1e6, "M"}, {1e3, "k"}};
    for (const auto& u : units) {
        // A negative n is below every unit and is printed in full; 1500 gives "1.5k".
        if (double(n) < u.size) continue;
        return format_fixed(double(n) / u.size, 1) + u.suffix;
    }
    return std::to_string(n);
}

std::string format_bytes(std::int64_t n) {
    struct Unit { std::int64_t size; const char* name; };
    static constexpr Unit units[] = {
        {std::int64_t(1) << 40, "TiB"},
        {std::int64_t(1) << 30, "GiB"},
        {std::int64_t(1) << 20, "MiB"},
        {std::int64_t(1) << 10, "KiB"},
    };
    for (const auto& u : units) {
        if (n < u.size) continue;
        double scaled = static_cast<double>(n) / static_cast<double>(u.size);
        // One decimal below 10 of a unit, none from 10 up: 1536 gives "1.5 KiB" and 10240 gives
        // "10 KiB".
        return format_fixed(scaled, scaled < 10.0 ? 1 : 0) + " " + u.name;
    }
    return std::to_string(n) + " B";
}

std::optional<std::int64_t> parse_int_slice(std::string_view text, std::size_t start, std::size_t end) {
    if (end < start || end > text.size() || start == end) return std::nullopt;
    std::string_view s = text.substr(start, end - start);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so the most negative value is representable.
    std::int64_t v = 0;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // The check is v * 10 - d >= min, rearranged so that it cannot overflow. Division
        // truncates toward zero, which rounds this negative bound up, so it is exact for an
        // integer v. "-9223372036854775808" reaches min and is taken.
        if (v < (min + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // Only a negative value can be min, so its positive spelling, "9223372036854775808", has
        // no int64 and is refused.
        if (v == min) return std::nullopt;
        v = -v;
    }
    return v;
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, so a leap day ends its year. Eras are 400-year cycles of
    // 146097 days, and 719468 takes the count from 0000-03-01 to 1970-01-01. For 1970-01-01: y =
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<UnixInstant> parse_rfc3339(std::string_view t) {
    // The fields stand at fixed places, "YYYY-MM-DDTHH:MM:SS", and at least one more character
    // must follow for the zone.
    if (t.size() < 20) return std::nullopt;
    // Every field is plain digits: a sign or a blank would make "+1" a month.
    auto field = [&](std::size_t a, std::size_t b) -> std::optional<std::int64_t> {
        if (b > t.size()) return std::nullopt;
        for (std::size_t k = a; k < b; ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        return parse_int_slice(t, a, b);
    };
    auto year = field(0, 4), month = field(5, 7), day = field(8, 10);
    auto hour = field(11, 13), minute = field(14, 16), second = field(17, 19);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (t[4] != '-' || t[7] != '-') return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    if (t[13] != ':' || t[16] != ':') return std::nullopt;

    std::uint32_t nanos = 0;
    std::size_t i = 19;
    if (t[19] == '.') {
        std::size_t j = 20;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        if (j == 20 || j == t.size()) return std::nullopt;
        std::size_t digits = 0;
        // Digits past the ninth are read over but dropped. ".5" gives 500000000, and a fraction
        // must have a digit and something after it.
        for (std::size_t k = 20; k < j && digits < 9; ++k, ++digits) nanos = nanos * 10 + std::uint32_t(t[k] - '0');
        for (; digits < 9; ++digits) nanos *= 10;
        i = j;
    }
    std::int64_t offset = 0;
    char z = t[i];
    if (z == 'Z' || z == 'z') {
        offset = 0;
    } else if (z == '+' || z == '-') {
        auto oh = field(i + 1, i + 3), om = field(i + 4, i + 6);
        if (!oh || !om || t[i + 3] != ':') return std::nullopt;
        // The offset is taken away below, so "+02:00" (7200 s) moves the instant back to UTC.
        offset = *oh * 3600 + *om * 60;
        if (z == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    // Instants before 1970 are refused.
    if (secs < 0) return std::nullopt;
    return UnixInstant{secs, nanos};
}

std::string format_age_short(const std::optional<std::string>& timestamp,
                             std::chrono::system_clock::time_point now) {
    if (!timestamp) return "—";
    auto at = parse_rfc3339(*timestamp);
    if (!at) return "—";
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // This is floor division, so a now before 1970 still leaves 0 <= now_ns < 1e9.
    const std::int64_t now_s = since_epoch / 1'000'000'000 - (since_epoch % 1'000'000'000 < 0);
    const std::int64_t now_ns = since_epoch - now_s * 1'000'000'000;
    // A timestamp later than now shows as "now". For now = 100.2 s and at = 40.7 s, 200000000 <
    // 700000000 borrows one second, giving 59 and "59s".
    if (at->seconds > now_s || (at->seconds == now_s && std::int64_t(at->nanos) > now_ns)) return "now";
    // Whole seconds of the difference: one fewer when the fraction borrows.
    return format_duration_short(now_s - at->seconds - (now_ns < std::int64_t(at->nanos)));
}

}  // namespace kv
