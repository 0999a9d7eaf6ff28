#include "format/format.h"
#include "format/cut.h"

#include <gtest/gtest.h>

#include <string>

using kv::UnixInstant;

TEST(Format, Ago) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0s ago"},   {59, "59s ago"}, {60, "1m ago"},     {3599, "59m ago"},
        {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {UINT64_MAX, "213503982334601d ago"},
    };
    for (auto [s, want] : cases) EXPECT_EQ(kv::format_ago(s), want) << s;
}

TEST(Format, Fixed) {
    struct Case { double value; int decimals; std::string want; };
    const Case cases[] = {
        {0.0, 0, "0"},
        {2.5, 0, "2"},          // ties to even
        {3.5, 0, "4"},
        {2.675, 2, "2.67"},     // the binary value lies just below 2.675
        {-0.04, 1, "-0.0"},
        {99.95, 1, "100.0"},    // carried into a new digit
        // Written out in full, longer than a small fixed buffer holds.
        {1e70, 0, "10000000000000000725314363815292351261583744096465219555182101554790400"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::format_fixed(c.value, c.decimals), c.want) << c.value;
}

TEST(Format, Bytes) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-1, "-1 B"},
        {INT64_MIN, "-9223372036854775808 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {3072, "3.0 KiB"},
        {10239, "10.0 KiB"},  // 9.999 is below 10 before rounding
        {10240, "10 KiB"},
        {1048575, "1024 KiB"},
        {1048576, "1.0 MiB"},
        {std::int64_t(1) << 30, "1.0 GiB"},
        {std::int64_t(1) << 40, "1.0 TiB"},
        {std::int64_t(1) << 50, "1024 TiB"},
        {INT64_MAX, "8388608 TiB"},
        {1085, "1.1 KiB"},  // 1.0596...: rounded, not truncated
    };
    for (auto [n, want] : cases) EXPECT_EQ(kv::format_bytes(n), want) << n;
}

TEST(Format, Rfc3339) {
    struct Case { const char* text; std::optional<UnixInstant> want; };
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", UnixInstant{1704164645, 0}},
        {"2024-01-02 03:04:05+01:00", UnixInstant{1704161045, 0}},
        {"2024-01-02t03:04:05-01:30", UnixInstant{1704164645 + 5400, 0}},
        {"2024-02-30T00:00:00Z", UnixInstant{1709251200, 0}},  // same as March 1
        {"2024-03-01T00:00:00Z", UnixInstant{1709251200, 0}},
        {"1970-01-01T00:00:00Z", UnixInstant{0, 0}},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1970-01-01T00:00:00+00:01", std::nullopt},
        {"2024-01-02T03:04:05", std::nullopt},     // 19 bytes
        {"2024-01-02T03:04:05.", std::nullopt},    // lone dot
        {"2024-01-02T03:04:05.123", std::nullopt}, // fraction without zone
        {"2024-01-02T03:04:05.5Z", UnixInstant{1704164645, 500000000}},
        {"2024-01-02T03:04:05.123456789012Z", UnixInstant{1704164645, 123456789}},
        {"2024-01-02T03:04:05Z and more", UnixInstant{1704164645, 0}},
        {"2024-01-02T03:04:05+0100", std::nullopt},  // minutes run past the end
        {"2024-01-02T03:04:05X00:00", std::nullopt},
        {"2024-13-02T03:04:05Z", std::nullopt},
        {"2024-00-02T03:04:05Z", std::nullopt},
        {"2024-01-32T03:04:05Z", std::nullopt},
        {"2024-01-00T03:04:05Z", std::nullopt},
        {"2024-01-02T25:04:05Z", UnixInstant{1704164645 + 22 * 3600, 0}},  // rolls over
        {"2024-+1-02T03:04:05Z", std::nullopt},  // fields are digits only
        {"2024-01-02T-1:04:05Z", std::nullopt},
        {"2024-01-02T03:04: 5Z", std::nullopt},
        {"2024-01-02T03:04:05+-1:00", std::nullopt},
        {"2024-01-02T03:04:05+01x00", std::nullopt},  // the offset needs its colon
        {"2024-01-02X03:04:05Z", std::nullopt},
        {"2024/01/02T03:04:05Z", std::nullopt},
        {"2024-01-02T03:04:5aZ", std::nullopt},
        {"2024-01-02T03:04:05.\xC3\xA9Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::parse_rfc3339(c.text), c.want) << c.text;
}

TEST(Format, IntSlice) {
    EXPECT_EQ(kv::parse_int_slice("x+12", 1, 4), 12);
    EXPECT_EQ(kv::parse_int_slice("-9223372036854775808", 0, 20), INT64_MIN);
    EXPECT_EQ(kv::parse_int_slice("9223372036854775808", 0, 19), std::nullopt);
    EXPECT_EQ(kv::parse_int_slice("-", 0, 1), std::nullopt);
    EXPECT_EQ(kv::parse_int_slice("12", 1, 1), std::nullopt);
    EXPECT_EQ(kv::parse_int_slice("12", 2, 1), std::nullopt);
    EXPECT_EQ(kv::parse_int_slice("12", 0, 3), std::nullopt);
}

TEST(Format, TruncateChars) {
    struct Case { const char* text; std::size_t n; const char* want; };
    const Case cases[] = {
        {"abcd", 4, "abcd"},
        {"abcdef", 4, "abc…"},
        {"ééé", 2, "é…"},  // characters, not bytes
        {"ééé", 3, "ééé"},
        {"ab", 1, "…"},
        {"ab", 0, ""},
        {"", 0, ""},
        {"中文字", 2, "中…"},  // wide characters count one each
    };
    for (const auto& c : cases) EXPECT_EQ(kv::truncate_chars(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(Format, FitCell) {
    struct Case { const char* text; std::size_t w; const char* want; };
    const Case cases[] = {
        {"abc", 5, "abc  "}, {"abcdef", 4, "abc…"}, {"abc", 1, "…"}, {"abc", 0, ""},
        {"", 0, ""},         {"", 2, "  "},         {"abc", 3, "abc"}, {"éé", 3, "éé "},
        {"ééé", 2, "é…"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::fit_cell(c.text, c.w), c.want) << c.text << " " << c.w;
}

TEST(Format, PadAndCutChars) {
    EXPECT_EQ(kv::pad_chars("é", 3), "é  ");
    EXPECT_EQ(kv::pad_chars("abcd", 2), "abcd");  // never cut
    EXPECT_EQ(kv::cut_chars("ééé", 2), "éé");
    EXPECT_EQ(kv::cut_chars("ab", 5), "ab");
    EXPECT_EQ(kv::cut_chars("ab", 0), "");
}

TEST(Format, DurationShort) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "0s"},       {0, "0s"},       {59, "59s"}, {60, "1m"},   {3599, "59m"},
        {3600, "1h"},     {86399, "23h"}, {86400, "1d"}, {86400 + 3600 + 60, "1d"},
        {INT64_MIN, "0s"},
    };
    for (auto [s, want] : cases) EXPECT_EQ(kv::format_duration_short(s), want) << s;
}

TEST(Format, Count) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {999, "999"},       {1000, "1.0k"},           {999999, "1000.0k"},  // unit picked before rounding
        {123400, "123.4k"}, {1500000, "1.5M"},        {2000000000, "2.0B"},
        {-5, "-5"},         {-2000000, "-2000000"},   {0, "0"},
        {1250, "1.2k"},  // 1.25 is an exact tie: to even
        {1350, "1.4k"},  // 1.35 is stored just above: up
    };
    for (auto [n, want] : cases) EXPECT_EQ(kv::format_count(n), want) << n;
}

TEST(Format, AgeShort) {
    using namespace std::chrono;
    // 2024-01-02T03:04:05Z plus half a second.
    const system_clock::time_point now = system_clock::time_point{} + seconds(1704164645) + milliseconds(500);
    struct Case { std::optional<std::string> ts; const char* want; };
    const Case cases[] = {
        {std::nullopt, "—"},
        {"yesterday", "—"},
        {"2024-01-02T03:05:05Z", "now"},       // a minute ahead
        {"2024-01-02T03:04:05.6Z", "now"},     // a tenth of a second ahead
        {"2024-01-02T03:04:05.4Z", "0s"},      // less than a second ago
        {"2024-01-02T03:04:04.6Z", "0s"},      // 0.9 s: the fraction is dropped
        {"2024-01-02T03:04:04.4Z", "1s"},
        {"2024-01-02T02:04:05Z", "1h"},
        {"2023-12-31T03:04:05Z", "2d"},
        {"2024-01-02T03:04:+5Z", "—"},         // signed fields are refused
    };
    for (const auto& c : cases) EXPECT_EQ(kv::format_age_short(c.ts, now), c.want) << c.ts.value_or("(none)");
}
