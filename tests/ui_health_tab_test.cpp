#include "ui/health_tab.h"

#include <gtest/gtest.h>

TEST(HealthTab, FormatMs) {
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.50 ms"}, {0, "0.00 ms"}, {999.4, "999 ms"}, {1, "1 ms"}, {1500, "1.5 s"}, {12.4, "12 ms"},
    };
    for (auto [ms, want] : cases) EXPECT_EQ(kv::ui::format_ms(ms), want) << ms;
}

TEST(HealthTab, QueryTime) {
    const std::pair<double, std::string> cases[] = {
        {42'000, "42.0s"},
        {125'000, "2m 5s"},
        {5'400'000, "1h 30m"},
        {90'000'000, "1d1h"},
        {59'950, "60.0s"},  // rounded like any "{:.1}"
        // Whole units are floored in double precision: no integer to overflow.
        {1e300, "115740740740740"},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(kv::ui::query_time_text(ms).substr(0, want.size()), want) << ms;
    const std::string huge = kv::ui::query_time_text(1e300);
    EXPECT_GT(huge.size(), 290u);
    EXPECT_TRUE(huge.ends_with("h")) << huge;
}

TEST(HealthTab, OneLineQuery) {
    EXPECT_EQ(kv::ui::one_line_query("SELECT  *\n  FROM t"), "SELECT * FROM t");
    EXPECT_EQ(kv::ui::one_line_query(" \t\r\n select\xE2\x80\x83" "1 \n"), "select 1");  // em space too
    EXPECT_EQ(kv::ui::one_line_query(""), "");
}
