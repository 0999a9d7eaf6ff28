#include "palette/fuzzy.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using kv::palette::filter_labels;
using kv::palette::fuzzy_score;

TEST(FuzzyScore, Table) {
    struct Case { std::string_view query, label; std::optional<std::int32_t> score; };
    const Case cases[] = {
        {"", "anything", 0},
        {"q", "quit", 6},
        {"qu", "quit", 11},
        {"quit", "quit", 21},
        {"ot", "overview tab", 12},
        {"QU", "Quit", 11},
        {"tq", "quit", std::nullopt},
        {"quit ", "quit", std::nullopt},
        {"s p", "switch to prod", 6 + 3 + 6},  // s at the start, the space, p after the space
        {"ii", "indexes", std::nullopt},
        // Greedy: the first "t" is taken although the later one starts a word.
        {"st", "sweet tab", 3 + 3 + 3},
        // Full lower-casing: É matches é, and İ lowers to i + U+0307.
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3 + 3 + 5 + 5},
        {"\xC4\xB0", "i\xCC\x87x", 3 + 3 + 5},
    };
    for (const auto& c : cases) EXPECT_EQ(fuzzy_score(c.query, c.label), c.score) << c.query << " / " << c.label;
}

TEST(FilterLabels, BestFirstAndStableOnTies) {
    const std::vector<std::string_view> labels = {"switch to quitter", "refresh", "inspect", "indexes", "quit"};
    // "quit" scores 21 on the database row and on the quit row; list order wins.
    EXPECT_EQ(filter_labels(labels, "quit"), (std::vector<std::size_t>{0, 4}));
    EXPECT_EQ(filter_labels(labels, "in"), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(filter_labels(labels, "x"), (std::vector<std::size_t>{3}));
    EXPECT_EQ(filter_labels(labels, ""), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(filter_labels(labels, "zz").empty());
    // Higher scores move ahead of earlier rows.
    EXPECT_EQ(filter_labels(labels, "r"), (std::vector<std::size_t>{1, 0}));
}

}  // namespace
