/*
 * Checks the overview screen's pure helpers: reading a version out of server text, the five server
 * cards, the cache-hit, lock-wait, rollback and idle-index cards, and how many bar cells a
 * fraction fills. Each test fills only the optional sections of a Context that a card reads, then
 * compares the card's value, badge, fraction and level. Unset or zero inputs are expected to show
 * the no-value mark. A matching finding turns a card's badge, even when that finding is
 * suppressed.
 */
#include "screens/overview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kv::Context;
using kv::screens::CardLevel;
using kv::screens::OverviewCard;

namespace {

// Builds a finding with only its id, severity and suppressed flag set, both strings read through
// OutsideKey::read; severity defaults to "warn".
kv::Finding finding(std::string id, std::string severity = "warn", bool suppressed = false) {
    kv::Finding f;
    f.id = kv::OutsideKey::read(id);
    f.severity = kv::OutsideKey::read(severity);
    f.suppressed = suppressed;
    return f;
}

}  // namespace

// The expected values follow one rule: take the first run of digits and dots and drop trailing
// dots. So "v15.." gives "15", "17devel" gives "17", and text without digits gives nullopt.
TEST(Overview, VersionNumber) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"PostgreSQL 16.2 (Debian 16.2-1) on x86_64", "16.2"},
        {"PostgreSQL 17devel", "17"},
        {"9.6.24.", "9.6.24"},
        {"no digits at all", std::nullopt},
        {"", std::nullopt},
        {"v15..", "15"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kv::screens::version_number(text), want) << text;
}

TEST(Overview, ServerCards) {
    Context c;
    c.server.version_text = kv::OutsideText::read("custom build");
    // The text has no digits, but 150004 is still expected to show as "15".
    c.server.version_num = 150004;
    auto cards = kv::screens::server_cards(c);
    EXPECT_EQ(cards[0].label, "PostgreSQL");
    EXPECT_EQ(cards[0].value, "15");
    // Cards 1 to 4 read sections that are still unset, so each shows the no-value mark.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(cards[i].value, "\xE2\x80\x94") << cards[i].label;

    c.server.version_num = 0;
    c.server.uptime_seconds = 90000;
    // With these inputs: 12 of 100 connections reads "12 / 100"; only the Activity's second field,
    // 3, is shown; 1536 bytes is 1.5 KiB; 90000 s is one 86400 s day plus an hour, shown as "1d".
    c.limits = kv::Limits{12, 100};
    c.activity = kv::Activity{20, 3};
    c.tables = kv::Tables{1536, {}};
    cards = kv::screens::server_cards(c);
    EXPECT_EQ(cards[0].value, "\xE2\x80\x94");
    EXPECT_EQ(cards[1].value, "12 / 100");
    EXPECT_EQ(cards[2].value, "3");
    EXPECT_EQ(cards[3].value, "1.5 KiB");
    EXPECT_EQ(cards[4].value, "1d");

    // A zero connection limit or a zero database size counts as no reading, not as "12 / 0" or "0
    // B".
    c.limits->connections_max = 0;
    c.tables->db_size_bytes = 0;
    cards = kv::screens::server_cards(c);
    EXPECT_EQ(cards[1].value, "\xE2\x80\x94");
    EXPECT_EQ(cards[3].value, "\xE2\x80\x94");
}

TEST(Overview, CacheHitCard) {
    Context c;
    EXPECT_EQ(kv::screens::cache_hit_card(c).badge, "not measurable");
    // 9999 sampled blocks is one short of the 10000 that makes the ratio measurable, so the card
    // reads as a thin sample with no value.
    c.health = kv::Health{0.992, 9999, std::nullopt};
    const OverviewCard thin = kv::screens::cache_hit_card(c);
    EXPECT_EQ(thin.badge, "thin sample");
    EXPECT_EQ(thin.value, "\xE2\x80\x94");
    EXPECT_FALSE(thin.measurable);
    EXPECT_EQ(thin.level, CardLevel::NoReading);

    c.health->cache_blocks_sampled = 10000;
    // 0.992 is shown as "99.2%" and kept as the bar fraction.
    EXPECT_EQ(kv::screens::cache_hit_card(c), (OverviewCard{"99.2%", "ok", "cache hit", 0.992, true, CardLevel::Ok}));
    // A suppressed finding still turns the badge.
    c.findings = {finding("low_cache_hit", "critical", true)};
    EXPECT_EQ(kv::screens::cache_hit_card(c).badge, "low");
    EXPECT_EQ(kv::screens::cache_hit_card(c).level, CardLevel::Bad);
}

TEST(Overview, LockAndRollbackCards) {
    Context c;
    EXPECT_EQ(kv::screens::lock_wait_card(c).badge, "not measurable");
    // Zero blocked locks is measurable and ok, with no value and a zero fraction.
    c.locks = kv::Locks{0};
    EXPECT_EQ(kv::screens::lock_wait_card(c), (OverviewCard{"\xE2\x80\x94", "ok", "lock wait", 0.0, true, CardLevel::Ok}));
    c.locks->blocked_count = 3;
    EXPECT_EQ(kv::screens::lock_wait_card(c).badge, "3 blocked");
    EXPECT_EQ(kv::screens::lock_wait_card(c).level, CardLevel::Bad);

    EXPECT_EQ(kv::screens::rollbacks_card(c).badge, "not measurable");
    // 0.003 becomes "0.3%". A finding at the default "warn" severity gives "watch" here, where the
    // cache test's critical one gave Bad.
    c.health = kv::Health{std::nullopt, std::nullopt, 0.003};
    EXPECT_EQ(kv::screens::rollbacks_card(c), (OverviewCard{"0.3%", "ok", "rollbacks", 0.003, true, CardLevel::Ok}));
    c.findings = {finding("high_rollback_ratio")};
    EXPECT_EQ(kv::screens::rollbacks_card(c).badge, "watch");
    EXPECT_EQ(kv::screens::rollbacks_card(c).level, CardLevel::Watch);
}

TEST(Overview, IdleIndexesCard) {
    Context c;
    // 899 s is one second under 15 minutes, so the window gate speaks before any index data is
    // looked at.
    c.window = kv::Window{899};
    EXPECT_EQ(kv::screens::idle_indexes_card(c).badge, "window < 15m");
    c.window->window_age_seconds = 900;
    EXPECT_EQ(kv::screens::idle_indexes_card(c).badge, "not measurable");

    c.indexes = kv::Indexes{};
    // Scan counts 0, 5 and 0: only 1024 + 2048 = 3072 bytes count, and the 1 MiB index that was
    // scanned is left out.
    c.indexes->unused = {{{}, {}, {}, 0, 1024}, {{}, {}, {}, 5, 1 << 20}, {{}, {}, {}, 0, 2048}};
    OverviewCard card = kv::screens::idle_indexes_card(c);
    EXPECT_EQ(card.value, "3.0 KiB");  // only the indexes never scanned
    EXPECT_EQ(card.fraction, 0.0);     // no database size to compare with
    // 3072 / 12288 = 0.25 of the database size.
    c.tables = kv::Tables{3072 * 4, {}};
    c.findings = {finding("unused_indexes")};
    card = kv::screens::idle_indexes_card(c);
    EXPECT_EQ(card.fraction, 0.25);
    EXPECT_EQ(card.badge, "review");

    // Sizes the tool reports are summed without wrapping around.
    const auto max = std::numeric_limits<std::int64_t>::max();
    // Two int64 maxima saturate at 2^63 − 1 bytes, and 2^63 / 2^40 = 8388608 TiB.
    c.indexes->unused = {{{}, {}, {}, 0, max}, {{}, {}, {}, 0, max}};
    EXPECT_EQ(kv::screens::idle_indexes_card(c).value, "8388608 TiB");
}

TEST(Overview, BarCells) {
    // A bar is 20 cells: 0.992 × 20 = 19.84 rounds to 20, and 0.475 × 20 = 9.5 rounds up to 10.
    // Values above 1 fill the bar, while NaN and negative values fill nothing.
    const std::pair<double, int> cases[] = {
        {0.992, 20},
        {0.003, 1},  // a positive fraction always shows
        {0.0, 0},
        {-0.5, 0},
        {0.5, 10},
        {0.475, 10},  // 9.5 rounds up
        {7.0, 20},
        {std::numeric_limits<double>::infinity(), 20},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::denorm_min(), 1},
    };
    for (auto [fraction, want] : cases) EXPECT_EQ(kv::screens::bar_cells(fraction), want) << fraction;
}
