// TEMPORARY: stand-ins for helpers colleagues are landing in format and
// screens; removed at the next merge of main.
#pragma once

#include <cstdio>
#include <string>

namespace kv {

// The first call, with a null buffer, only measures the length (without the terminator); the
// second writes that many characters plus the terminator. For example, (3.14159, 2) gives "3.14",
// and a negative measure gives an empty string.
inline std::string format_fixed(double value, int decimals) {
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(n > 0 ? std::size_t(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

}  // namespace kv

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "format/format.h"
#include "health/context.h"
#include "tui/style.h"
#include "util/utf8.h"

namespace kv {

// Negative input counts as zero. The largest whole unit is chosen and truncated: 90061 gives "1d",
// 3599 gives "59m".
inline std::string format_duration_short(std::int64_t s) {
    if (s < 0) s = 0;
    if (s >= 86400) return std::to_string(s / 86400) + "d";
    if (s >= 3600) return std::to_string(s / 3600) + "h";
    if (s >= 60) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

// Rounded to one decimal by printf, so 1234567 gives "1.2M"; values below 1000, negatives
// included, are printed whole.
inline std::string format_count(std::int64_t n) {
    if (n >= 1000000000) return format_fixed(double(n) / 1e9, 1) + "B";
    if (n >= 1000000) return format_fixed(double(n) / 1e6, 1) + "M";
    if (n >= 1000) return format_fixed(double(n) / 1e3, 1) + "k";
    return std::to_string(n);
}

// Length is counted in characters, not bytes. A longer text keeps n − 1 characters and ends with a
// single three-byte mark, so the result is n characters.
inline std::string truncate_chars(std::string_view text, std::size_t n) {
    if (utf8::count(text) <= n) return std::string(text);
    return std::string(utf8::take(text, n - 1)) + "\xE2\x80\xA6";
}

// Always returns exactly w characters: shorter text is padded with spaces, longer text is cut to w
// − 1 plus the mark, and a width of 0 or 1 gives only marks.
inline std::string fit_cell(std::string_view text, std::size_t w) {
    std::size_t c = utf8::count(text);
    if (c <= w) return std::string(text) + std::string(w - c, ' ');
    if (w >= 2) return std::string(utf8::take(text, w - 1)) + "\xE2\x80\xA6";
    std::string out;
    for (std::size_t i = 0; i < w; ++i) out += "\xE2\x80\xA6";
    return out;
}

// A missing or unparseable timestamp gives a dash mark, and a time ahead of `now` gives "now".
// Otherwise the age is in whole units, so 7200 seconds ago gives "2h".
inline std::string format_age_short(const std::optional<std::string>& ts, std::chrono::system_clock::time_point now) {
    if (!ts) return "\xE2\x80\x94";
    auto t = parse_rfc3339(*ts);
    if (!t) return "\xE2\x80\x94";
    auto n = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (t->seconds > n) return "now";
    return format_duration_short(n - t->seconds);
}

// Pads only, never cuts: text longer than n comes back whole.
inline std::string pad_chars(std::string_view text, std::size_t n) {
    std::size_t c = utf8::count(text);
    return std::string(text) + std::string(c < n ? n - c : 0, ' ');
}

}  // namespace kv

namespace kv::screens {

// Any severity other than "critical" or "warn", unknown strings included, ranks as 2.
inline int severity_rank(std::string_view s) { return s == "critical" ? 0 : s == "warn" ? 1 : 2; }
// Each label is eight characters wide, so the text after it lines up.
inline std::string_view severity_label(int rank) { return rank == 0 ? "CRITICAL" : rank == 1 ? "WARNING " : "INFO    "; }
inline tui::Style severity_style(int rank) {
    return rank == 0 ? tui::role::error.add(tui::Modifier::Bold) : rank == 1 ? tui::role::warn : tui::role::hint;
}
inline constexpr tui::Style blue = tui::Style{}.with_fg(tui::Color::Blue);
struct Badge {
    std::string_view label;
    tui::Style style;
};
// The stage's integer value indexes the four-colour table. No stage gives no badge.
inline std::optional<Badge> stage_badge(const DatabaseProfile& profile) {
    static constexpr tui::Color colours[] = {tui::Color::Yellow, tui::Color::Cyan, tui::Color::Green,
                                             tui::Color::DarkGray};
    auto stage = effective_stage(profile);
    if (!stage) return std::nullopt;
    return Badge{stage_label(*stage), tui::Style{}.with_fg(colours[int(*stage)]).add(tui::Modifier::Bold)};
}

// Stable, so findings of equal severity keep their input order.
inline void sort_findings_by_severity(std::vector<const Finding*>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Finding* a, const Finding* b) { return severity_rank(a->severity) < severity_rank(b->severity); });
}

// Keeps unsuppressed critical and warn findings. The pointers point into `findings` and stay valid
// only while that vector is unchanged.
inline std::vector<const Finding*> attention_findings(const std::vector<Finding>& findings) {
    std::vector<const Finding*> out;
    for (const auto& f : findings)
        if (!f.suppressed && (f.severity == "critical" || f.severity == "warn")) out.push_back(&f);
    sort_findings_by_severity(out);
    return out;
}

}  // namespace kv::screens

namespace kv {
inline bool is_transitional_branch_state(std::string_view s) {
    return s == "creating" || s == "starting" || s == "deleting" || s == "snapshotting" || s == "provisioning";
}
}  // namespace kv
