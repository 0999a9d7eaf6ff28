// The frame around every tab, drawn into buffers and compared as text with
// style marks and hit regions (see support/frame_text.h for the format).
#include "ui/draw.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "support/frame_text.h"
#include "tui/layout.h"

using namespace std::chrono_literals;
using kv::App;
using kv::DatabaseState;
using kv::MonitorState;
using kvtest::frame_text;
using kvtest::golden;
using kvtest::hit_regions_text;

namespace {

// The tab bodies have goldens of their own: the frame's goldens blank the
// body area and leave out the regions recorded inside it.
kv::tui::Rect body_area(kv::tui::Rect area) {
    if (area.width >= 100) return kv::tui::Rect{26, 3, std::uint16_t(area.width - 26), std::uint16_t(area.height - 4)};
    return kv::tui::Rect{0, 4, area.width, std::uint16_t(area.height - 5)};
}

struct Drawn {
    kv::tui::Buffer buf;
    std::string text;     // frame_text of the whole buffer
    std::string regions;  // hit_regions_text
};

Drawn draw(App& app, std::uint16_t w, std::uint16_t h, const kv::Clock& clock, bool keep_body = false) {
    const kv::tui::Rect area{0, 0, w, h};
    Drawn d{kv::tui::Buffer(area), {}, {}};
    kv::ui::draw(d.buf, area, app, clock);
    std::vector<kv::HitRegion> regions = app.hit_regions;
    if (!keep_body && w >= 80 && h >= 24 && app.open_database()) {
        auto body = body_area(area);
        if (app.open_database()->tab == kv::Tab::HealthTool) body = body.inset(0, 1, 0, 0);
        d.buf.clear(body);
        std::erase_if(regions, [&](const kv::HitRegion& r) {
            using K = kv::HitTarget::Kind;
            const bool body_kind = r.target.kind == K::Branch || r.target.kind == K::SchemaRow ||
                                   r.target.kind == K::TableRow;
            return body_kind && body.contains(r.x, r.y);
        });
    }
    d.text = frame_text(d.buf);
    d.regions = hit_regions_text(regions);
    return d;
}

// Three databases: an open healthy PROD one, a critical one asking for
// attention, an unavailable one; and a notice about the critical one.
App three_databases(const kvtest::FakeClock& clock) {
    return kvtest::AppBuilder()
        .databases({"orders_prod", "billing", "analytics"})
        .db(0,
            [&](DatabaseState& d) {
                d.monitor = MonitorState::Ok;
                d.context = kvtest::context(160002);
                d.last_check = clock.mono() - 42s;
            })
        .db(1,
            [&](DatabaseState& d) {
                d.profile.stage = kv::Stage::Staging;
                d.monitor = MonitorState::Critical;
                d.attention = true;
                d.context = kvtest::context(150004, {kvtest::finding("w", "warn", "Bloated tables"),
                                                     kvtest::finding("c", "critical", "Replication lag 5 min")});
                d.last_check = clock.mono() - 3s;
            })
        .db(2,
            [&](DatabaseState& d) {
                d.monitor = MonitorState::Unavailable;
                d.health_error = kv::TaskError{"connection refused", kv::TaskErrorKind::ConnectionFailed};
                d.last_check = clock.mono() - 10s;
            })
        .set([&](App& a) { a.notice = kv::Notice{"billing is critical · [ to open", clock.mono() + 3s}; })
        .build();
}

}  // namespace

TEST(Frame, OverviewWithThreeDatabasesAt80x24) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    const Drawn d = draw(app, 80, 24, clock);
    EXPECT_EQ(d.text, golden(R"(
00| kavlin   ▸ orders_prod  PROD                               ^K commands  ? help
 s|********                 YYYY                               hhhhhhhhhhhhhhhhhhhh
01| orders_prod ●   billing !   analytics ○   + Add DB
 s|             gg *********RR            hh hhhhhhhhhh
 m|RRRRRRRRRRRRRRR
02|  1 Overview   2 Ruvok   3 SQL   4 Data   5 Branches  ● PostgreSQL 16 · 42s ago
 s|                                                      ghhhhhhhhhhhhhhhhhhhhhhhhh
 m| RRRRRRRRRRRR
03|────────────────────────────────────────────────────────────────────────────────
 s|hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
04|
05|
06|
07|
08|
09|
10|
11|
12|
13|
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|orders_prod >                                   billing is critical · [ to open
 s|hhhhhhhhhhhhhh                                 kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
 m|                                               yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy
)"));
    EXPECT_EQ(d.regions, golden(R"(
Commands @60,0 12x1
Database 0 @0,1 15x1
Database 1 @16,1 11x1
Database 2 @28,1 13x1
AddDatabase @42,1 10x1
Tab Overview @1,2 12x1
Tab HealthTool @14,2 9x1
Tab Sql @24,2 7x1
Tab Data @32,2 8x1
Tab Branches @41,2 12x1
)"));
}

TEST(Frame, OverviewWithThreeDatabasesAt120x40) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    const Drawn d = draw(app, 120, 40, clock);
    EXPECT_EQ(d.text, golden(R"(
00| kavlin   ▸ orders_prod  PROD                                                                       ^K commands  ? help
 s|********                 YYYY                                                                       hhhhhhhhhhhhhhhhhhhh
01| DATABASES               │  1 Overview   2 Ruvok   3 SQL   4 Data   5 Branches                ● PostgreSQL 16 · 42s ago
 s|hhhhhhhhhh               h                                                                    ghhhhhhhhhhhhhhhhhhhhhhhhh
 m|                           RRRRRRRRRRRR
02|                         │──────────────────────────────────────────────────────────────────────────────────────────────
 s|                         hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
03|  ● orders_prod     PROD │
 s|  gg                YYYYYh
 m|RRRRRRRRRRRRRRRRRRRRRRRRR
04|    checked 42s ago      │
 s|hhhhhhhhhhhhhhhhhhh      h
05|  ! billing      STAGING │
 s|**RR*************CCCCCCCCh
06|    Replication lag 5 m  │
 s|hhhhhhhhhhhhhhhhhhhhhhh  h
07|  ○ analytics            │
 s|  hh                     h
08|    connection refused   │
 s|hhhhhhhhhhhhhhhhhhhhhh   h
09| + Add database          │
 s|hhhhhhhhhhhhhhh          h
10|                         │
 s|                         h
11|                         │
 s|                         h
12|                         │
 s|                         h
13|                         │
 s|                         h
14|                         │
 s|                         h
15|                         │
 s|                         h
16|                         │
 s|                         h
17|                         │
 s|                         h
18|                         │
 s|                         h
19|                         │
 s|                         h
20|                         │
 s|                         h
21|                         │
 s|                         h
22|                         │
 s|                         h
23|                         │
 s|                         h
24|                         │
 s|                         h
25|                         │
 s|                         h
26|                         │
 s|                         h
27|                         │
 s|                         h
28|                         │
 s|                         h
29|                         │
 s|                         h
30|                         │
 s|                         h
31|                         │
 s|                         h
32|                         │
 s|                         h
33|                         │
 s|                         h
34|                         │
 s|                         h
35|                         │
 s|                         h
36|                         │
 s|                         h
37|                         │
 s|                         h
38|                         │
 s|                         h
39|orders_prod >                                                                           billing is critical · [ to open
 s|hhhhhhhhhhhhhh                                                                         kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
 m|                                                                                       yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy
)"));
    EXPECT_EQ(d.regions, golden(R"(
Commands @100,0 12x1
Database 0 @0,3 25x2
Database 1 @0,5 25x2
Database 2 @0,7 25x2
AddDatabase @0,9 25x1
Tab Overview @27,1 12x1
Tab HealthTool @40,1 9x1
Tab Sql @50,1 7x1
Tab Data @58,1 8x1
Tab Branches @67,1 12x1
)"));
}

TEST(Frame, SidebarFromHundredColumns) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    // 99 columns: the one-row strip, and the main pane as wide as the screen.
    Drawn d = draw(app, 99, 24, clock);
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 0, 99, 4}), golden(R"(
00| kavlin   ▸ orders_prod  PROD                                                  ^K commands  ? help
 s|********                 YYYY                                                  hhhhhhhhhhhhhhhhhhhh
01| orders_prod ●   billing !   analytics ○   + Add DB
 s|             gg *********RR            hh hhhhhhhhhh
 m|RRRRRRRRRRRRRRR
02|  1 Overview   2 Ruvok   3 SQL   4 Data   5 Branches                     ● PostgreSQL 16 · 42s ago
 s|                                                                         ghhhhhhhhhhhhhhhhhhhhhhhhh
 m| RRRRRRRRRRRR
03|───────────────────────────────────────────────────────────────────────────────────────────────────
 s|hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
    // 100 columns: the 25-column sidebar, the gap and a 74-column pane, too
    // narrow for the whole tab bar: its info is cut at the edge.
    d = draw(app, 100, 24, clock);
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 0, 100, 5}), golden(R"(
00| kavlin   ▸ orders_prod  PROD                                                   ^K commands  ? help
 s|********                 YYYY                                                   hhhhhhhhhhhhhhhhhhhh
01| DATABASES               │  1 Overview   2 Ruvok   3 SQL   4 Data   5 Branches  ● PostgreSQL 16 · 42
 s|hhhhhhhhhh               h                                                      ghhhhhhhhhhhhhhhhhhh
 m|                           RRRRRRRRRRRR
02|                         │──────────────────────────────────────────────────────────────────────────
 s|                         hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
03|  ● orders_prod     PROD │
 s|  gg                YYYYYh
 m|RRRRRRRRRRRRRRRRRRRRRRRRR
04|    checked 42s ago      │
 s|hhhhhhhhhhhhhhhhhhh      h
)"));
    EXPECT_EQ(d.regions, golden(R"(
Commands @80,0 12x1
Database 0 @0,3 25x2
Database 1 @0,5 25x2
Database 2 @0,7 25x2
AddDatabase @0,9 25x1
Tab Overview @27,1 12x1
Tab HealthTool @40,1 9x1
Tab Sql @50,1 7x1
Tab Data @58,1 8x1
Tab Branches @67,1 12x1
)"));
}

TEST(Frame, MinimumSizeScreen) {
    kvtest::FakeClock clock;
    const std::string small = golden(R"(
00|
01|
02|
03|
04|
05|
06|
07|
08|
09|
10|                              Terminal too small.
11|
12|                           Minimum recommended size:
 s|                           hhhhhhhhhhhhhhhhhhhhhhhhh
13|                                    80 × 24
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|
)");
    App app = three_databases(clock);
    app.mode = kv::UiMode::Help;  // no overlay below the minimum either
    app.add_form = kv::AddDatabaseForm{};
    EXPECT_EQ(draw(app, 79, 24, clock).text, small);
    EXPECT_EQ(app.hit_regions, std::vector<kv::HitRegion>{});
    // One row short: the same four lines, one row higher (the odd spare row goes below).
    const Drawn low = draw(app, 80, 23, clock);
    EXPECT_EQ(kvtest::frame_lines(low.buf)[9], "                              Terminal too small.");
    EXPECT_EQ(kvtest::frame_lines(low.buf)[12], "                                    80 × 24");
    EXPECT_EQ(low.regions, "");
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{79, 40}, {120, 23}}) {
        const Drawn d = draw(app, w, h, clock);
        EXPECT_NE(d.text.find("Terminal too small."), std::string::npos) << w << "x" << h;
        EXPECT_EQ(d.regions, "");
    }
    EXPECT_EQ(draw(app, 80, 24, clock).text.find("Terminal too small."), std::string::npos);
}

TEST(Frame, EmptyState) {
    kvtest::FakeClock clock;
    App app;
    app.hit_regions.push_back(kv::make_hit_region(0, 0, 1, 1, kv::HitTarget::commands()));  // from an earlier frame
    const Drawn d = draw(app, 80, 24, clock);
    EXPECT_EQ(d.text, golden(R"(
00|
01|
02|
03|
04|
05|                                     kavlin
 s|                                     ******
06|
07|                            No databases added yet.
08|
09|                           Add your current database:
 s|                           hhhhhhhhhhhhhhhhhhhhhhhhhh
10|
11|                              kavlin add production
12|
13|                                      Or:
 s|                                      hhh
14|
15|                  kavlin add production --env PROD_DATABASE_URL
16|
17|             [a] Add database   [:] Commands   [?] Help   [q] Quit
 s|             ***                ***            ***        ***
18|
19|
20|
21|
22|
23|
)"));
    EXPECT_EQ(d.regions, "");
}
