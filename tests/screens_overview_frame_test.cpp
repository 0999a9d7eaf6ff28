// The overview tab drawn whole, at the two sizes users see most.
#include <gtest/gtest.h>

#include "screens/overview.h"
#include "support/app_builder.h"
#include "support/tab_body.h"

namespace {

using namespace std::chrono_literals;

kv::Context measured_context(std::vector<kv::Finding> findings = {}) {
    kv::Context c = kvtest::context(160002, std::move(findings), "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64");
    c.server.provider = kvtest::text(" aws ");
    c.server.uptime_seconds = 10 * 86400 + 5;
    c.window = kv::Window{3600};
    c.limits = kv::Limits{42, 100};
    c.activity = kv::Activity{42, 3};
    c.tables = kv::Tables{1 << 30, {}};
    c.health = kv::Health{0.992, 250000, 0.003};
    c.locks = kv::Locks{0};
    c.indexes = kv::Indexes{14, {{kvtest::text("public"), kvtest::text("orders"), kvtest::text("orders_note_idx"), 0,
                                   1 << 20}}};
    return c;
}

kv::Finding with_confidence(kv::Finding f, double confidence) {
    f.confidence = confidence;
    return f;
}

// Three databases: a healthy one, a critical one with seven findings that
// need attention, and one that has become unavailable since its last result.
kv::App three_databases(const kvtest::FakeClock& clock) {
    std::vector<kv::Finding> seven = {
        with_confidence(kvtest::finding("connection_saturation", "warn", "Connections near the limit"), 0.9),
        with_confidence(kvtest::finding("blocking_chains", "critical", "Blocked sessions"), 0.95),
        with_confidence(kvtest::finding("query_slowdown", "warn", "Query slower than last week"), 0.7),
        with_confidence(kvtest::finding("table_bloat", "critical", "Bloat", true), 1),
        with_confidence(kvtest::finding("unused_indexes", "warn", "Unused indexes"), 0.8),
        with_confidence(kvtest::finding("autovacuum_lagging", "critical",
                                        "Autovacuum is far behind on the largest tables of the schema"),
                        0.6),
        with_confidence(kvtest::finding("some_future_check", "notice", "Something new"), 0.1),
        with_confidence(kvtest::finding("replica_lag", "warn", "Replica behind"), 0.5),
        with_confidence(kvtest::finding("high_rollback_ratio", "warn", "Many rollbacks"), 0.3),
    };
    return kvtest::AppBuilder()
        .databases({"shop", "billing-prod", "legacy"})
        .db(0,
            [&](kv::DatabaseState& d) {
                d.monitor = kv::MonitorState::Ok;
                d.context = measured_context();
                d.last_check = clock.mono() - 42s;
            })
        .db(1,
            [&](kv::DatabaseState& d) {
                d.monitor = kv::MonitorState::Critical;
                d.context = measured_context(seven);
                d.context->locks->blocked_count = 2;
                d.last_check = clock.mono() - 3min;
            })
        .db(2,
            [&](kv::DatabaseState& d) {
                d.monitor = kv::MonitorState::Unavailable;
                d.context = measured_context();
                d.context->server.uptime_seconds = 0;
                d.health_error = kv::TaskError{"no answer within 20s", kv::TaskErrorKind::TimedOut};
                d.last_check = clock.mono() - 2h;
            })
        .build();
}

}  // namespace

TEST(OverviewFrame, HealthyAt120x40) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    app.current = 0;
    EXPECT_EQ(kvtest::draw_body(app, 120, 40, clock).text, kvtest::golden(R"(
03| shop                                                                    r refresh   2 ruvok
 s| ****                                                                    hhhhhhhhhhhhhhhhhhhh
04| ● Connected · PostgreSQL 16.2 · AWS · up 10d · checked 42s ago
 s| ggggggggggghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05|
06| ┌ PostgreSQL ─┐ ┌ Connections ┐ ┌ Active ─────┐ ┌ Size ───────┐ ┌ Uptime ─────┐
 s|  hhhhhhhhhhhh    hhhhhhhhhhhhh   hhhhhhhh        hhhhhh          hhhhhhhh
07| │ 16.2        │ │ 42 / 100    │ │ 3           │ │ 1.0 GiB     │ │ 10d         │
 s|  *****           *********       **              ********        ****
08| └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘
09|
10|  cache hit  [████████████████████]  99.2%     ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
11|  lock wait  [░░░░░░░░░░░░░░░░░░░░]  —         ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
12|  rollbacks  [█░░░░░░░░░░░░░░░░░░░]  0.3%      ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
13|  idle idx   [█░░░░░░░░░░░░░░░░░░░]  1.0 MiB   ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
14|
15| RUVOK   no findings
 s| *****
16|  ✓ Connections   42 / 100
 s| ggg              hhhhhhhh
17|  ✓ Cache         99.2%
 s| ggg              hhhhh
18|  ✓ Locks         0 blocked
 s| ggg              hhhhhhhhh
19|  ✓ Queries       —
 s| ggg              h
20|  ✓ Indexes       1 unused · 1.0 MiB
 s| ggg              hhhhhhhhhhhhhhhhhh
21|  ✓ Vacuum        —
 s| ggg              h
22|  ✓ Replication   —
 s| ggg              h
)"));
    EXPECT_TRUE(app.hit_regions.empty());
}

TEST(OverviewFrame, CriticalWithSevenFindingsAt120x40) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    app.current = 1;
    EXPECT_EQ(kvtest::draw_body(app, 120, 40, clock).text, kvtest::golden(R"(
03| billing-prod  PROD                                                      r refresh   2 ruvok
 s| ************  YYYY                                                      hhhhhhhhhhhhhhhhhhhh
04| ● Connected · PostgreSQL 16.2 · AWS · up 10d · checked 3m ago
 s| ggggggggggghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05|
06| ┌ PostgreSQL ─┐ ┌ Connections ┐ ┌ Active ─────┐ ┌ Size ───────┐ ┌ Uptime ─────┐
 s|  hhhhhhhhhhhh    hhhhhhhhhhhhh   hhhhhhhh        hhhhhh          hhhhhhhh
07| │ 16.2        │ │ 42 / 100    │ │ 3           │ │ 1.0 GiB     │ │ 10d         │
 s|  *****           *********       **              ********        ****
08| └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘
09|
10|  cache hit  [████████████████████]  99.2%     ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
11|  lock wait  [░░░░░░░░░░░░░░░░░░░░]  —         2 blocked
 s| hhhhhhhhhhhhhRRRRRRRRRRRRRRRRRRRR             RRRRRRRRR
12|  rollbacks  [█░░░░░░░░░░░░░░░░░░░]  0.3%      watch
 s| hhhhhhhhhhhhhyyyyyyyyyyyyyyyyyyyy             yyyyy
13|  idle idx   [█░░░░░░░░░░░░░░░░░░░]  1.0 MiB   review
 s| hhhhhhhhhhhhhyyyyyyyyyyyyyyyyyyyy             yyyyyy
14|
15| RUVOK   7 findings need attention
 s| *****
16|  ✗ Blocked sessions                                                          confidence HIGH
 s| RRR                                                                          hhhhhhhhhhhhhhh
17|  ✗ Autovacuum is far behind on the largest tables of the schema            confidence MEDIUM
 s| RRR                                                                        hhhhhhhhhhhhhhhhh
18|  ⚠ Connections near the limit                                                confidence HIGH
 s| yyy                                                                          hhhhhhhhhhhhhhh
19|  ⚠ Query slower than last week                                             confidence MEDIUM
 s| yyy                                                                        hhhhhhhhhhhhhhhhh
20|  ⚠ Unused indexes                                                            confidence HIGH
 s| yyy                                                                          hhhhhhhhhhhhhhh
21|  … and 2 more — 2 ruvok
 s| hhhhhhhhhhhhhhhhhhhhhhh
22|  ✓ Cache         99.2%
 s| ggg              hhhhh
)"));
    EXPECT_TRUE(app.hit_regions.empty());
}

TEST(OverviewFrame, CriticalAt80x24) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    app.current = 1;
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| billing-prod  PROD                                        r refresh   2 ruvok
 s| ************  YYYY                                        hhhhhhhhhhhhhhhhhhhh
05| ● Connected · PostgreSQL 16.2 · AWS · up 10d · checked 3m ago
 s| ggggggggggghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
06|
07| ┌ PostgreSQL ─┐ ┌ Connections ┐ ┌ Active ─────┐ ┌ Size ───────┐
 s|  hhhhhhhhhhhh    hhhhhhhhhhhhh   hhhhhhhh        hhhhhh
08| │ 16.2        │ │ 42 / 100    │ │ 3           │ │ 1.0 GiB     │
 s|  *****           *********       **              ********
09| └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘
10| ┌ Uptime ─────┐
 s|  hhhhhhhh
11| │ 10d         │
 s|  ****
12| └─────────────┘
13|
14|  cache hit  [████████████████████]  99.2%     ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
15|  lock wait  [░░░░░░░░░░░░░░░░░░░░]  —         2 blocked
 s| hhhhhhhhhhhhhRRRRRRRRRRRRRRRRRRRR             RRRRRRRRR
16|  rollbacks  [█░░░░░░░░░░░░░░░░░░░]  0.3%      watch
 s| hhhhhhhhhhhhhyyyyyyyyyyyyyyyyyyyy             yyyyy
17|  idle idx   [█░░░░░░░░░░░░░░░░░░░]  1.0 MiB   review
 s| hhhhhhhhhhhhhyyyyyyyyyyyyyyyyyyyy             yyyyyy
18|
19| RUVOK   7 findings need attention
 s| *****
20|  ✗ Blocked sessions                                            confidence HIGH
 s| RRR                                                            hhhhhhhhhhhhhhh
21|  ✗ Autovacuum is far behind on the largest tables of the sc  confidence MEDIUM
 s| RRR                                                          hhhhhhhhhhhhhhhhh
22|  ⚠ Connections near the limit                                  confidence HIGH
 s| yyy                                                            hhhhhhhhhhhhhhh
)"));
    EXPECT_TRUE(app.hit_regions.empty());
}

TEST(OverviewFrame, UnavailableKeepsTheLastCardsAt80x24) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    app.current = 2;
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| legacy                                                    r refresh   2 ruvok
 s| ******                                                    hhhhhhhhhhhhhhhhhhhh
05| ○ Unavailable · timed out: no answer within 20s · r retry
 s| hhhhhhhhhhhhh                                     *******
06|
07| ┌ PostgreSQL ─┐ ┌ Connections ┐ ┌ Active ─────┐ ┌ Size ───────┐
 s|  hhhhhhhhhhhh    hhhhhhhhhhhhh   hhhhhhhh        hhhhhh
08| │ 16.2        │ │ 42 / 100    │ │ 3           │ │ 1.0 GiB     │
 s|  *****           *********       **              ********
09| └─────────────┘ └─────────────┘ └─────────────┘ └─────────────┘
10| ┌ Uptime ─────┐
 s|  hhhhhhhh
11| │ —           │
 s|  **
12| └─────────────┘
13|
14|  cache hit  [████████████████████]  99.2%     ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
15|  lock wait  [░░░░░░░░░░░░░░░░░░░░]  —         ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
16|  rollbacks  [█░░░░░░░░░░░░░░░░░░░]  0.3%      ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
17|  idle idx   [█░░░░░░░░░░░░░░░░░░░]  1.0 MiB   ok
 s| hhhhhhhhhhhhhgggggggggggggggggggg             gg
18|
19| RUVOK   no findings
 s| *****
20|  ✓ Connections   42 / 100
 s| ggg              hhhhhhhh
21|  ✓ Cache         99.2%
 s| ggg              hhhhh
22|  ✓ Locks         0 blocked
 s| ggg              hhhhhhhhh
)"));
    EXPECT_TRUE(app.hit_regions.empty());
}

namespace {

// The overview alone in an area of its own, as plain rows.
std::vector<std::string> overview_rows(const kv::DatabaseState& db, std::uint16_t width, std::uint16_t height,
                                       const kv::Clock& clock) {
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    kv::screens::draw_overview_tab(buf, buf.area(), db, clock);
    return kvtest::drawn_rows(buf);
}

}  // namespace

TEST(OverviewFrame, WithoutAResultOnlyTheStatusBlock) {
    kvtest::FakeClock clock;
    kv::DatabaseState db(kvtest::profile("fresh"));
    EXPECT_EQ(overview_rows(db, 40, 10, clock),
              (std::vector<std::string>{" fresh             r refresh   2 ruvok", " \xE2\x97\x8C Checking\xE2\x80\xA6"}));
    db.monitor = kv::MonitorState::Unavailable;
    EXPECT_EQ(overview_rows(db, 60, 10, clock)[1], " \xE2\x97\x8B Unavailable \xC2\xB7 unavailable \xC2\xB7 r retry");
}

TEST(OverviewFrame, StatusLineParts) {
    kvtest::FakeClock clock;
    kv::DatabaseState db(kvtest::profile("db"));
    db.context = kvtest::context(0, {}, "no digits here");
    struct Case {
        const char* provider;
        std::int64_t uptime;
        const char* want;
    };
    const Case cases[] = {
        {"unknown", 0, " \xE2\x97\x8F Connected \xC2\xB7 PostgreSQL 0 \xC2\xB7 checked \xE2\x80\x94"},
        {"  unknown ", 0, " \xE2\x97\x8F Connected \xC2\xB7 PostgreSQL 0 \xC2\xB7 checked \xE2\x80\x94"},
        {"", 59, " \xE2\x97\x8F Connected \xC2\xB7 PostgreSQL 0 \xC2\xB7 up 59s \xC2\xB7 checked \xE2\x80\x94"},
        {"Unknown", 0, " \xE2\x97\x8F Connected \xC2\xB7 PostgreSQL 0 \xC2\xB7 UNKNOWN \xC2\xB7 checked \xE2\x80\x94"},
    };
    for (const auto& c : cases) {
        db.context->server.provider = kvtest::text(c.provider);
        db.context->server.uptime_seconds = c.uptime;
        EXPECT_EQ(overview_rows(db, 80, 3, clock)[1], c.want) << c.provider;
    }
}

TEST(OverviewFrame, ServerBoxesThatDoNotFitAreLeftOut) {
    kvtest::FakeClock clock;
    kv::DatabaseState db(kvtest::profile("db"));
    db.context = kvtest::context();
    // An inner width of 15: one column of five boxes, each just fitting.
    auto rows = overview_rows(db, 17, 18, clock);
    ASSERT_GE(rows.size(), 18u);
    EXPECT_EQ(rows[3], " \xE2\x94\x8C PostgreSQL \xE2\x94\x80\xE2\x94\x90");
    EXPECT_EQ(rows[15], " \xE2\x94\x8C Uptime \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90");
    // One column narrower: still one grid column, and no box fits.
    rows = overview_rows(db, 16, 18, clock);
    for (std::size_t y = 3; y < 18 && y < rows.size(); ++y) EXPECT_EQ(rows[y], "") << y;
}

TEST(OverviewFrame, LowerAreaScrollsWithTheInspectOffset) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    kv::DatabaseState& db = app.databases[1];
    db.scroll[kv::HealthView::Inspect] = 6;
    auto rows = overview_rows(db, 80, 20, clock);
    ASSERT_GT(rows.size(), 9u);
    EXPECT_EQ(rows[9], " RUVOK   7 findings need attention");
    db.scroll[kv::HealthView::Inspect] = 500;
    rows = overview_rows(db, 80, 20, clock);
    EXPECT_EQ(rows.size(), 9u);  // the status block and the grid only
}

// Fillers and cut titles in areas narrower than the texts around them come
// out empty or short; nothing is computed on a width that wraps around.
TEST(OverviewFrame, NarrowAreas) {
    kvtest::FakeClock clock;
    kv::App app = three_databases(clock);
    const kv::DatabaseState& db = app.databases[1];
    for (std::uint16_t width = 0; width <= 40; ++width) {
        for (std::uint16_t height : {0, 2, 3, 12, 30}) {
            const auto rows = overview_rows(db, width, height, clock);
            if (width < 2 || height < 3) {
                EXPECT_TRUE(rows.empty()) << width << "x" << height;
            }
        }
    }
    const auto rows = overview_rows(db, 12, 40, clock);
    EXPECT_EQ(rows[0], " billing-pr");
    // Below the grid's 15 rows (no box fits), an attention row with no room
    // for its title: the glyph, then the confidence text as far as it fits.
    EXPECT_EQ(rows[25], "  \xE2\x9C\x97 confide");
}
