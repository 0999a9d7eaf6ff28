// The frame around every tab, drawn into buffers and compared as text with
// style marks and hit regions (see support/frame_text.h for the format).
#include "ui/draw.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "support/frame_text.h"
#include "format/cut.h"
#include "tui/layout.h"
#include "ui/sidebar.h"
#include "sanitize/sanitize.h"

#include <functional>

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
    // From 100 columns on, the body starts right of the 25-column sidebar and its gap, below the
    // header, tab bar and rule, and stops above the status line. Narrower screens add the database
    // strip, so it starts on row 4 at full width. At 80 × 24 that is {0, 4, 80, 19}, rows 4 to 22;
    // at 120 × 40 it is {26, 3, 94, 36}.
    if (area.width >= 100) return kv::tui::Rect{26, 3, std::uint16_t(area.width - 26), std::uint16_t(area.height - 4)};
    return kv::tui::Rect{0, 4, area.width, std::uint16_t(area.height - 5)};
}

// One drawn frame: the buffer stays for checks of single cells and styles, and the two texts are
// what the goldens compare.
struct Drawn {
    kv::tui::Buffer buf;
    std::string text;     // frame_text of the whole buffer
    std::string regions;  // hit_regions_text
};

// Blanks the body only on a normal frame. Below 80 × 24 the too-small message sits where the body
// would be, and with no open database the empty state fills it, so both stay whole. keep_body
// leaves the tab's own texts in for tests that look at them.
Drawn draw(App& app, std::uint16_t w, std::uint16_t h, const kv::Clock& clock, bool keep_body = false) {
    const kv::tui::Rect area{0, 0, w, h};
    // A fresh buffer for every call, so nothing from an earlier frame can show through.
    Drawn d{kv::tui::Buffer(area), {}, {}};
    kv::ui::draw(d.buf, area, app, clock);
    // A copy: app.hit_regions keeps every region the frame recorded, body ones included, for tests
    // that hit-test it directly.
    std::vector<kv::HitRegion> regions = app.hit_regions;
    if (!keep_body && w >= 80 && h >= 24 && app.open_database()) {
        auto body = body_area(area);
        // The health tool draws its view strip on the body's first row (row 4 at 80 × 24).
        // Shrinking the body by one row keeps the strip in the frame's golden.
        if (app.open_database()->tab == kv::Tab::HealthTool) body = body.inset(0, 1, 0, 0);
        d.buf.clear(body);
        // Only body-kind regions inside the body are dropped. Sidebar branch rows start at x = 0,
        // left of the body's column 26 on wide screens, so they stay.
        std::erase_if(regions, [&](const kv::HitRegion& r) {
            using K = kv::HitTarget::Kind;
            const bool body_kind = r.target.kind == K::Branch || r.target.kind == K::SchemaRow ||
                                   r.target.kind == K::TableRow;
            return body_kind && body.contains(r.x, r.y);
        });
    }
    // Text and regions are taken after the clearing, so the goldens hold only the frame.
    d.text = frame_text(d.buf);
    d.regions = hit_regions_text(regions);
    return d;
}

// Three databases: an open healthy PROD one, a critical one asking for
// attention, an unavailable one; and a notice about the critical one.
App three_databases(const kvtest::FakeClock& clock) {
    // Each database shows a different state glyph, detail and colour, and the notice fills the
    // status line's right end in every frame drawn with this clock.
    return kvtest::AppBuilder()
        .databases({"orders_prod", "billing", "analytics"})
        .db(0,
            [&](DatabaseState& d) {
                d.monitor = MonitorState::Ok;
                // A report with a server version: the tab bar shows it as "PostgreSQL 16".
                d.context = kvtest::context(160002);
                // 42 seconds before the clock, shown as "42s ago" in the tab bar and "checked 42s
                // ago" in the sidebar.
                d.last_check = clock.mono() - 42s;
            })
        .db(1,
            [&](DatabaseState& d) {
                // An explicit stage: the sidebar shows a STAGING badge for a name that would get
                // none on its own.
                d.profile.stage = kv::Stage::Staging;
                d.monitor = MonitorState::Critical;
                // Attention gives the strip's "!" its own colour, next to the name's.
                d.attention = true;
                // The sidebar detail is the critical finding, cut to fit: "Replication lag 5 m".
                d.context = kvtest::context(150004, {kvtest::finding("w", "warn", "Bloated tables"),
                                                     kvtest::finding("c", "critical", "Replication lag 5 min")});
                d.last_check = clock.mono() - 3s;
            })
        .db(2,
            [&](DatabaseState& d) {
                d.monitor = MonitorState::Unavailable;
                // The error's text, not its kind, becomes the sidebar detail "connection refused".
                d.health_error = kv::TaskError{"connection refused", kv::TaskErrorKind::ConnectionFailed};
                d.last_check = clock.mono() - 10s;
            })
        .set([&](App& a) { a.notice = kv::Notice{"billing is critical · [ to open", clock.mono() + 3s}; })
        .build();
}

// A row's text left of the sidebar's gap, without trailing blanks.
std::string sidebar_text(const std::string& row) {
    // find works in bytes, and substr takes the same byte count, so the wide bar glyph is cut
    // cleanly. With no bar, npos keeps the whole row.
    std::string s = row.substr(0, row.find("│"));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Trailing blanks are dropped so cases can compare short expected strings.
    return s;
}

}  // namespace

// Below 100 columns: one-row database strip on row 1, tab bar on row 2, rule on row 3, body
// blanked on rows 4 to 22, status on row 23.
TEST(Frame, OverviewWithThreeDatabasesAt80x24) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    const Drawn d = draw(app, 80, 24, clock);
    // In the m rows, R spans sit under the open database and the current tab.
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
    // The hint's region starts at 60, which is the width less 20; it is the same 100 at 120
    // columns and 80 at 100 columns.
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

// From 100 columns: a 25-column sidebar with its bar at column 25. Each database takes two rows,
// name and detail, so its region is 25 × 2. The tab bar moves to row 1, starting at column 27.
TEST(Frame, OverviewWithThreeDatabasesAt120x40) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    // At this size the body runs from column 26, rows 3 to 38, and is blanked; only the sidebar
    // and its bar remain there.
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
    // The tab regions keep the widths they had in the strip layout, shifted right by 26 columns.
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

// 100 columns is the switch point between the strip layout and the sidebar layout.
TEST(Frame, SidebarFromHundredColumns) {
    kvtest::FakeClock clock;
    App app = three_databases(clock);
    // 99 columns: the one-row strip, and the main pane as wide as the screen.
    Drawn d = draw(app, 99, 24, clock);
    // Only the top four rows are compared; the rest is the blanked body and the status line.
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
    // The tab bar's info keeps its left end and loses its right end at the pane's edge: "· 42".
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
    // The same tab regions as at 120 columns: only the hint moves, to 80.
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

// Below 80 columns or 24 rows, the frame holds only a centred message and no regions.
TEST(Frame, MinimumSizeScreen) {
    kvtest::FakeClock clock;
    // Ten blank rows above and ten below the four message rows on a 24-row screen.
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
    // Help mode and a form would each open an overlay on a normal frame; here they must not.
    app.mode = kv::UiMode::Help;  // no overlay below the minimum either
    app.add_form = kv::AddDatabaseForm{};
    // draw leaves this buffer unblanked because w < 80, so the message is what it compares.
    EXPECT_EQ(draw(app, 79, 24, clock).text, small);
    // Not just empty in draw's copy: the app's own list holds no region either.
    EXPECT_EQ(app.hit_regions, std::vector<kv::HitRegion>{});
    // One row short: the same four lines, one row higher (the odd spare row goes below).
    const Drawn low = draw(app, 80, 23, clock);
    EXPECT_EQ(kvtest::frame_lines(low.buf)[9], "                              Terminal too small.");
    EXPECT_EQ(kvtest::frame_lines(low.buf)[12], "                                    80 × 24");
    EXPECT_EQ(low.regions, "");
    // Either dimension alone below the minimum is enough, even with the other one large.
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{79, 40}, {120, 23}}) {
        const Drawn d = draw(app, w, h, clock);
        EXPECT_NE(d.text.find("Terminal too small."), std::string::npos) << w << "x" << h;
        EXPECT_EQ(d.regions, "");
    }
    // Exactly 80 × 24 is large enough for the normal frame.
    EXPECT_EQ(draw(app, 80, 24, clock).text.find("Terminal too small."), std::string::npos);
}

// A default App has no databases, so the body shows the empty state instead of a tab.
TEST(Frame, EmptyState) {
    kvtest::FakeClock clock;
    App app;
    // A stale region: the frame must replace the list, not append to it.
    app.hit_regions.push_back(kv::make_hit_region(0, 0, 1, 1, kv::HitTarget::commands()));  // from an earlier frame
    // No open database, so draw blanks nothing and the empty state is compared in full.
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
    // The key hints of the empty state record no regions, and the stale one is gone.
    EXPECT_EQ(d.regions, "");
}

// Branch ages are measured against the clock's wall time: four days before shows "4d", two hours
// before shows "2h", a minute ahead shows "now", and a text that is not a time shows "—".
TEST(Frame, SidebarWithNineBranches) {
    kvtest::FakeClock clock;  // wall clock 2023-11-14T22:13:20Z
    App app = kvtest::AppBuilder()
                  .databases({"shop_dev", "shop"})
                  .db(0,
                      [&](DatabaseState& db) {
                          db.profile.skivo_project = "shop";
                          // A check in flight with no report yet shows ◌.
                          db.in_flight.insert(kv::HealthJob::StatusCheck);
                          db.branches = std::vector<kv::Branch>{
                              kvtest::branch("main", "ready", true, "2023-11-10T22:13:20Z"),
                              kvtest::branch("feature-login-with-a-long-name", "ready", false, "2023-11-14T20:13:20Z"),
                              kvtest::branch("broken", "failed", true),
                              kvtest::branch("fresh", "creating"),
                              kvtest::branch("soon", "ready", false, "2023-11-14T22:14:20Z"),
                              kvtest::branch("odd", "ready", false, "not a time"),
                              kvtest::branch("g"),
                              kvtest::branch("h"),
                              kvtest::branch("ninth")};
                      })
                  .set([](App& a) {
                      a.focus = kv::Focus::Sidebar;
                      // Hover puts U marks under the second branch's name only, not its age.
                      a.hover = kv::HitTarget::branch(1);
                      // Without detail lines each database takes one row, so its region is 25 × 1.
                      a.sidebar_detail = false;
                  })
                  .build();
    // At 120 × 24 the sidebar has rows 1 to 22. The section shows eight branches, then "… 1 more —
    // 5", with 5 the branches tab's key.
    const Drawn d = draw(app, 120, 24, clock);
    // Rows 1 to 17 from column 0, the sidebar left of its bar.
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 1, 25, 17}), golden(R"(
01| DATABASES
 s|hhhhhhhhhh
02|
03| ▸◌ shop_dev         DEV
 s|  cc                 GGGG
 m|RRRRRRRRRRRRRRRRRRRRRRRRR
04|  ◌ shop
 s|  cc
05| + Add database
 s|hhhhhhhhhhhhhhh
06|
07| BRANCHES
 s|hhhhhhhhh
08|  ● main             4d
 s|bbbb                 hhh
09|  ● feature-login-wit2h
 s|gggg                 hhh
 m|    UUUUUUUUUUUUUUUUU
10|  ! broken       failed
 s|rrrr             hhhhhhh
11|  ◌ fresh      creating
 s|cccc           hhhhhhhhh
12|  ● soon            now
 s|gggg                hhhh
13|  ● odd               —
 s|gggg                  hh
14|  ● g                 —
 s|gggg                  hh
15|  ● h                 —
 s|gggg                  hh
16|    … 1 more — 5
 s|hhhhhhhhhhhhhhhh
17|
)"));
    // The ninth branch has neither a row nor a region.
    EXPECT_EQ(d.regions, golden(R"(
Commands @100,0 12x1
Database 0 @0,3 25x1
Database 1 @0,4 25x1
AddDatabase @0,5 25x1
Branch 0 @0,8 25x1
Branch 1 @0,9 25x1
Branch 2 @0,10 25x1
Branch 3 @0,11 25x1
Branch 4 @0,12 25x1
Branch 5 @0,13 25x1
Branch 6 @0,14 25x1
Branch 7 @0,15 25x1
Tab Overview @27,1 12x1
Tab HealthTool @40,1 9x1
Tab Sql @50,1 7x1
Tab Data @58,1 8x1
Tab Branches @67,1 12x1
)"));
}

TEST(Frame, BranchesSectionBeforeTheList) {
    kvtest::FakeClock clock;
    struct Case {
        bool loading;
        std::optional<std::vector<kv::Branch>> branches;
        const char* line;
    };
    // Each case is one state of the branch list before there is anything to list.
    const Case cases[] = {
        {false, std::nullopt, "    5 to load"},  // 5 is the branches tab's key
        {true, std::nullopt, "    loading…"},
        {false, std::vector<kv::Branch>{}, "    none yet"},
    };
    for (const auto& c : cases) {
        App app = kvtest::AppBuilder()
                      .databases({"shop"})
                      .db(0,
                          [&](DatabaseState& db) {
                              db.profile.skivo_project = "shop";
                              db.branches_loading = c.loading;
                              db.branches = c.branches;
                          })
                      .build();
        // At 100 columns row 1 is DATABASES, row 2 is blank, rows 3–4 are shop, row 5 is the add
        // row and row 6 is blank, so the section header lands on row 7 and its line on row 8.
        const Drawn d = draw(app, 100, 24, clock);
        const auto rows = kvtest::frame_lines(d.buf);
        EXPECT_EQ(rows[7].substr(0, 10), " BRANCHES ");
        EXPECT_EQ(sidebar_text(rows[8]), c.line);
    }
    // No project, no section.
    App plain = kvtest::AppBuilder().databases({"shop"}).build();
    const Drawn d = draw(plain, 100, 24, clock);
    EXPECT_EQ(d.text.find("BRANCHES"), std::string::npos);
}

// Each case sets up the second database, whose name lands on row 5 and whose detail lands on row
// 6, below the first database's rows 3 and 4.
TEST(Frame, SidebarDetailLines) {
    kvtest::FakeClock clock;
    using kv::TaskError;
    using kv::TaskErrorKind;
    struct Case {
        const char* what;
        std::function<void(DatabaseState&)> set;
        const char* glyph;
        const char* detail;
    };
    const Case cases[] = {
        {"fresh", [](DatabaseState&) {}, "◌", "checking…"},
        {"unavailable, no error stored", [](DatabaseState& d) { d.monitor = MonitorState::Unavailable; }, "○",
         "unavailable"},
        {"unavailable with an error",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Unavailable;
             d.health_error = TaskError{"no route to host", TaskErrorKind::ConnectionFailed};
         },
         "○", "no route to host"},
        {"an error without detail shows its kind",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Unavailable;
             // An empty message falls back to the kind's own words.
             d.health_error = TaskError{"", TaskErrorKind::TimedOut};
         },
         "○", "timed out"},
        {"checking again after a failure",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Unavailable;
             // A check in flight with no report turns the glyph to ◌, but the detail stays the
             // last known state.
             d.in_flight.insert(kv::HealthJob::FullInspect);
         },
         "◌", "unavailable"},
        {"warn without attention findings",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Warn;
             // The only finding is made with the extra true flag, and its title "hidden" never
             // reaches the sidebar: the detail is generic.
             d.context = kvtest::context(160000, {kvtest::finding("x", "warn", "hidden", true)});
         },
         "!", "needs attention"},
        {"critical",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Critical;
             d.context = kvtest::context(
                 160000, {kvtest::finding("w", "warn", "Bloat"), kvtest::finding("c", "critical", "Wraparound soon")});
             d.in_flight.insert(kv::HealthJob::StatusCheck);  // a context exists: the state's glyph stays
         },
         "!", "Wraparound soon"},
        {"ok, never finished a check",
         [](DatabaseState& d) {
             d.monitor = MonitorState::Ok;
             // A report without a last check shows a dash for the age.
             d.context = kvtest::context();
         },
         "●", "checked —"},
        {"ok", [&](DatabaseState& d) {
             d.monitor = MonitorState::Ok;
             d.context = kvtest::context();
             // 3 h 59 min rounds down to "3h".
             d.last_check = clock.mono() - 3h - 59min;
         },
         "●", "checked 3h ago"},
        {"long detail is cut", [&](DatabaseState& d) {
             d.monitor = MonitorState::Unavailable;
             // The detail gets 19 columns: 4 of indent plus 19 makes 23, leaving two blanks before
             // the bar at column 25.
             d.health_error = TaskError{"password authentication failed for user x", TaskErrorKind::ConnectionFailed};
         },
         "○", "password authentica"},
    };
    for (const auto& c : cases) {
        App app = kvtest::AppBuilder().databases({"db", "other"}).db(1, c.set).build();
        const Drawn d = draw(app, 100, 24, clock);
        const auto rows = kvtest::frame_lines(d.buf);
        // The glyphs are several UTF-8 bytes each, so the prefix is measured in bytes, not
        // columns.
        EXPECT_EQ(sidebar_text(rows[5]).substr(0, 2 + std::string(c.glyph).size()), std::string("  ") + c.glyph)
            << c.what;
        EXPECT_EQ(sidebar_text(rows[6]), std::string("    ") + c.detail) << c.what;
    }
}

TEST(Frame, SidebarRegionsStayInsideTheSidebar) {
    // At 100 × 24 the sidebar has 22 rows: with ten databases and their
    // detail lines the add row falls on the status line, and with eight the
    // branch rows do. Regions are cut to the sidebar, in their usual order.
    kvtest::FakeClock clock;
    // Eight databases push the branch rows past the sidebar; ten push the add row past it; eleven
    // and twelve push databases past it.
    for (std::size_t n : {8u, 9u, 10u, 11u, 12u}) {
        App app = kvtest::AppBuilder()
                      .databases(n)
                      .db(0,
                          [](DatabaseState& d) {
                              d.profile.skivo_project = "p";
                              d.branches = std::vector<kv::Branch>{kvtest::branch("a"), kvtest::branch("b"),
                                                                   kvtest::branch("c")};
                          })
                      .build();
        const Drawn d = draw(app, 100, 24, clock);
        // Rows 1 to 22: the rows between the header and the status line.
        const kv::tui::Rect sidebar{0, 1, 25, 22};
        for (const auto& r : app.hit_regions) {
            // Regions right of the sidebar belong to the header and the tab bar.
            if (r.x >= 25) continue;  // the header's and the tab bar's
            if (r.target.kind == kv::HitTarget::Kind::Commands) continue;
            EXPECT_TRUE(sidebar.contains(r.x, r.y)) << n << ": " << kvtest::hit_target_text(r.target);
            // A region may start inside and still run past the bottom: this also checks its
            // height.
            EXPECT_LE(r.y + r.height, sidebar.bottom()) << n << ": " << kvtest::hit_target_text(r.target);
        }
        // Row 23 is the status line: no sidebar region may reach it at its left, middle or right
        // column.
        for (std::uint16_t x : {0, 5, 24}) EXPECT_EQ(kv::hit_test(app.hit_regions, x, 23), std::nullopt) << n;
    }
    // Without branches, database i sits on rows 3 + 2i and 4 + 2i, so database 10 would start on
    // row 23.
    App eleven = kvtest::AppBuilder().databases(11).build();
    draw(eleven, 100, 24, clock);
    // Database 9 fills rows 21 and 22; database 10 and the add row are below the sidebar.
    EXPECT_EQ(kv::hit_test(eleven.hit_regions, 3, 22), kv::HitTarget::database(9));
    EXPECT_EQ(std::count_if(eleven.hit_regions.begin(), eleven.hit_regions.end(),
                            [](const kv::HitRegion& r) { return r.target.kind == kv::HitTarget::Kind::Database; }),
              10);
}

// A database region is its name's columns plus 4: 4 + 4 = 8 here, and 1 + 4 = 5 for "b".
TEST(Frame, WideCharactersAreClickableWhereTheyAreDrawn) {
    kvtest::FakeClock clock;
    // Two wide characters: four columns, two characters.
    App app = kvtest::AppBuilder().databases({"数据", "b"}).build();
    const Drawn d = draw(app, 80, 24, clock);
    EXPECT_EQ(kvtest::frame_lines(d.buf)[1], " 数据 ◌   b ◌   + Add DB");
    // The offset skips the Commands line; 62 bytes cover the next three lines.
    EXPECT_EQ(d.regions.substr(d.regions.find('\n') + 1, 62), "Database 0 @0,1 8x1\nDatabase 1 @9,1 5x1\nAddDatabase @15,1 10x1");
    // Column 7, the region's last, is still database 0. The one-column gap at 8 is skipped, and
    // database 1 starts at 9.
    EXPECT_EQ(kv::hit_test(app.hit_regions, 7, 1), kv::HitTarget::database(0));
    EXPECT_EQ(kv::hit_test(app.hit_regions, 9, 1), kv::HitTarget::database(1));
    // The header's filler counts characters, so the hint moves right by the
    // two extra columns and its region follows it.
    EXPECT_EQ(kvtest::frame_lines(d.buf)[0], " kavlin   ▸ 数据" + std::string(46, ' ') + "^K commands  ? hel");
    EXPECT_EQ(app.hit_regions.front(), kv::make_hit_region(62, 0, 12, 1, kv::HitTarget::commands()));
}

// A name longer than the row: cut at the edge, with no filler or hint.
TEST(Frame, TooLongTextsAreCutNotPadded) {
    kvtest::FakeClock clock;
    App app = kvtest::AppBuilder().databases({std::string(100, 'n')}).build();
    const Drawn d = draw(app, 80, 24, clock);
    const auto rows = kvtest::frame_lines(d.buf);
    // 80 − 12 = 68 columns of the name fit after " kavlin   ▸ ".
    EXPECT_EQ(rows[0], " kavlin   ▸ " + std::string(68, 'n'));
    // The region is still recorded right after the 12-column prefix and the 100-character name, at
    // 112, past the 80-column screen.
    EXPECT_EQ(app.hit_regions.front(), kv::make_hit_region(112, 0, 12, 1, kv::HitTarget::commands()));
    // A sidebar narrower than its fixed parts: widths come out as zero.
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, 3, 4});
    app.hit_regions.clear();
    // Three columns: the header is cut to " DA" and the database row keeps only its glyph.
    kv::ui::draw_sidebar(buf, kv::tui::Rect{0, 0, 3, 4}, app, clock);
    EXPECT_EQ(kvtest::frame_lines(buf), (std::vector<std::string>{" DA", "", "  ◌", ""}));
}

// The status line shows the typed input, then an error or a cursor, then any notice at the right
// end.
TEST(Frame, StatusLineAndNotice) {
    kvtest::FakeClock clock;
    App app = kvtest::AppBuilder().databases({"db"}).build();
    app.command_input = kv::TextInput("why");
    app.command_error = "`why` takes no arguments";
    // The error shows with the bar closed too.
    EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[23], "db > why   `why` takes no arguments");
    // Clearing the error and opening the bar ends the line with the cursor block.
    app.mode = kv::UiMode::CommandBar;
    app.command_error.reset();
    Drawn d = draw(app, 80, 24, clock);
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 23, 80, 1}), "23|db > why█\n s|hhhhh   w\n");

    // The notice covers the right end until the instant it expires.
    app.notice = kv::Notice{"db2 is unavailable · [ to open", clock.mono() + 5s};
    // One nanosecond before the expiry instant, the notice still shows.
    clock.advance(5s - 1ns);
    // 9 columns of prompt and cursor, then blanks, then the notice with one blank before it.
    EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[23],
              "db > why█" + std::string(39, ' ') + " db2 is unavailable · [ to open");
    // At the expiry instant itself, the notice is gone.
    clock.advance(1ns);
    EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[23], "db > why█");
    // Longer than the row: the whole row, cut at its edge.
    app.notice = kv::Notice{std::string(100, 'x'), clock.mono() + 1s};
    d = draw(app, 80, 24, clock);
    // A notice wider than the row takes all 80 columns: a blank, then 79 of its characters. Its
    // style and mark span the whole row.
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 23, 80, 1}),
              "23| " + std::string(79, 'x') + "\n s|" + std::string(80, 'k') + "\n m|" + std::string(80, 'y') + "\n");
}

TEST(Frame, AnInputWiderThanTheStatusLineShowsItsEnd) {
    kvtest::FakeClock clock;
    App app = kvtest::AppBuilder().databases({"db"}).build();
    // "0123456789" over and over, ending in its last digit: where a cut falls shows.
    auto digits = [](std::size_t n) {
        std::string s;
        // For n = 12 the first digit is (10 − 2) % 10 = 8, so the string runs 8, 9, 0, … and ends
        // in 9.
        for (std::size_t i = 0; i < n; ++i) s += char('0' + (i + 10 - n % 10) % 10);
        return s;
    };
    const std::string refused = "not taken: the command line would hold more than 64 KiB";
    const std::string long_error = "unknown command `" + std::string(100, 'x') + "`";
    struct Case {
        const char* name;
        std::size_t typed;
        bool open;
        std::optional<std::string> error;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"fits exactly: as typed", 74, true, {}, "db > " + digits(74) + "█"},
        {"one more: its end, behind …", 75, true, {}, "db > …" + digits(73) + "█"},
        {"with the refusal after it", 200, true, refused, "db > …" + digits(15) + "█   " + refused},
        {"the bar closed", 100, false, {}, "db > …" + digits(74)},
        // Only a line too long for the row is cut; an error too long is cut at the edge.
        {"a short input and a long error", 3, true, long_error,
         "db > " + digits(3) + "█   " + long_error.substr(0, 68)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.command_input = kv::TextInput(digits(c.typed));
        app.mode = c.open ? kv::UiMode::CommandBar : kv::UiMode::Normal;
        app.command_error = c.error;
        EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[23], c.want);
    }
    // The refusal keeps its colour.
    app.command_input = kv::TextInput(digits(200));
    app.mode = kv::UiMode::CommandBar;
    app.command_error = refused;
    // Style row: the prompt's 5 columns, 16 unstyled for … and the digits, the cursor, 3 blanks,
    // then 55 columns of the refusal's colour.
    EXPECT_EQ(frame_text(draw(app, 80, 24, clock).buf, kv::tui::Rect{0, 23, 80, 1}),
              "23|db > …" + digits(15) + "█   " + refused + "\n s|hhhhh" + std::string(16, ' ') + "w   " +
                  std::string(55, 'r') + "\n");
}

TEST(Frame, HoverUnderlinesTheElementUnderThePointer) {
    kvtest::FakeClock clock;
    App app = kvtest::AppBuilder().databases({"a", "b"}).build();
    // Draws with the given hover and returns just the mark row of screen row y.
    auto marks = [&](kv::HitTarget hover, std::uint16_t w, std::uint16_t y) {
        app.hover = hover;
        const Drawn d = draw(app, w, 24, clock);
        const std::string rows = frame_text(d.buf, kv::tui::Rect{0, y, w, 1});
        return rows.substr(rows.find(" m|") + 3);
    };
    // The underline spans all 20 columns of "^K commands  ? help", though the region is 12 wide.
    EXPECT_EQ(marks(kv::HitTarget::commands(), 80, 0), std::string(60, ' ') + std::string(20, 'U') + "\n");
    // Overview keeps its R mark as the current tab while Sql, at columns 24 to 30, gets the hover
    // marks.
    EXPECT_EQ(marks(kv::HitTarget::tab(kv::Tab::Sql), 80, 2), " RRRRRRRRRRRR" + std::string(11, ' ') + "UUUUUUU\n");
    // Database 0's region is 5 wide (1 + 4), so column 5, the gap, is left unmarked.
    EXPECT_EQ(marks(kv::HitTarget::database(1), 80, 1), "RRRRR UUUUU\n");  // not the gap after it
    EXPECT_EQ(marks(kv::HitTarget::add_database(), 80, 1), "RRRRR" + std::string(7, ' ') + std::string(10, 'U') + "\n");
    // At 100 columns the add row sits on row 7, below two two-row databases.
    EXPECT_EQ(marks(kv::HitTarget::add_database(), 100, 7), std::string(15, 'U') + "\n");
    // "? help" is not part of the clickable hint.
    draw(app, 80, 24, clock);
    // Column 71 is the region's last column, 60 + 11; column 74 lies inside "? help".
    EXPECT_EQ(kv::hit_test(app.hit_regions, 71, 0), kv::HitTarget::commands());
    EXPECT_EQ(kv::hit_test(app.hit_regions, 74, 0), std::nullopt);
}

TEST(Frame, TabBarAndViewStrip) {
    kvtest::FakeClock clock;
    struct Case {
        const char* what;
        std::function<void(DatabaseState&)> set;
        std::string tab_bar;  // the tab bar row from the glyph on
        bool ruvok_bold;
    };
    const Case cases[] = {
        {"no report yet", [](DatabaseState&) {}, "◌ PostgreSQL · —", false},
        {"version 16",
         [&](DatabaseState& d) {
             d.context = kvtest::context(160002);
             d.monitor = MonitorState::Ok;
             d.last_check = clock.mono() - 90s;
         },
         "● PostgreSQL 16 · 1m ago", false},
        {"an old server's own text",
         [&](DatabaseState& d) {
             d.context = kvtest::context(9999, {}, "PostgreSQL 9.6.24");
             d.monitor = MonitorState::Warn;
             // A check stamped after the clock shows 0 seconds, not a negative age.
             d.last_check = clock.mono() + 5s;  // not yet: 0 seconds
         },
         "! PostgreSQL 9.6.24 · 0s ago", false},
        {"findings changed",
         [](DatabaseState& d) {
             // A finding id absent from the previous set makes the Ruvok tab label bold.
             d.finding_ids = kvtest::keys({"a", "b"});
             d.previous_finding_ids = kvtest::keys({"a"});
         },
         "◌ PostgreSQL · —", true},
        {"findings the same",
         [](DatabaseState& d) {
             d.finding_ids = kvtest::keys({"a"});
             d.previous_finding_ids = kvtest::keys({"a"});
         },
         "◌ PostgreSQL · —", false},
        {"no earlier findings", [](DatabaseState& d) { d.finding_ids = kvtest::keys({"a"}); },
         "◌ PostgreSQL · —", false},
    };
    for (const auto& c : cases) {
        App app = kvtest::AppBuilder().databases({"db"}).db(0, c.set).build();
        const Drawn d = draw(app, 120, 24, clock);
        const std::string row = kvtest::frame_lines(d.buf)[1];
        EXPECT_EQ(row.substr(row.size() - c.tab_bar.size() - 1), " " + c.tab_bar) << c.what;
        // At 120 columns the Ruvok tab's region starts at column 40, so column 41 lies on its
        // label.
        EXPECT_EQ(d.buf.cell(41, 1).style.has(kv::tui::Modifier::Bold), c.ruvok_bold) << c.what;
    }

    // The view strip: "Ask" once an answer exists or the ask view is chosen.
    App app = kvtest::AppBuilder().databases({"db"}).db(0, [](DatabaseState& d) { d.tab = kv::Tab::HealthTool; }).build();
    // On the health tool tab at 80 × 24, the view strip is row 4, without Ask while no answer
    // exists.
    EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[4], "  Inspect   Queries   Indexes   Tables   Why");
    // Choosing Ask shows it and gives it the R mark; the hovered Queries gets U marks.
    app.databases[0].view = kv::HealthView::Ask;
    app.hover = kv::HitTarget::view(kv::HealthView::Queries);
    const Drawn d = draw(app, 80, 24, clock);
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{0, 4, 80, 1}), golden(R"(
04|  Inspect   Queries   Indexes   Tables   Why   Ask
 s| wwwwwwwww wwwwwwwww wwwwwwwww wwwwwwww wwwww
 m|           UUUUUUUUU                          RRRRR
)"));
    EXPECT_NE(d.regions.find("View Why @40,4 5x1\nView Ask @46,4 5x1\n"), std::string::npos);
    app.databases[0].view = kv::HealthView::Why;
    // Once an answer exists, Ask stays in the strip after another view is chosen.
    app.databases[0].ask_answer = kvtest::text("because");
    EXPECT_EQ(kvtest::frame_lines(draw(app, 80, 24, clock).buf)[4], "  Inspect   Queries   Indexes   Tables   Why   Ask");
}

// The header badge comes from the name when no stage is set, and an explicit stage overrides it.
TEST(Frame, StageBadges) {
    kvtest::FakeClock clock;
    struct Case {
        std::string name;
        std::optional<kv::Stage> stage;
        std::string header;  // after the name
        char mark;
    };
    const Case cases[] = {
        {"eu_prod", std::nullopt, "  PROD", 'Y'},         {"eu_prod", kv::Stage::Dev, "  DEV", 'G'},
        {"stage2", std::nullopt, "  STAGING", 'C'},       {"localdev", std::nullopt, "  LOCAL", 'H'},
        {"analytics", std::nullopt, "", ' '},
    };
    for (const auto& c : cases) {
        App app = kvtest::AppBuilder().database(kvtest::profile(c.name, c.stage)).build();
        const Drawn d = draw(app, 80, 24, clock);
        const std::string row = kvtest::frame_lines(d.buf)[0];
        // An offset in bytes, the multi-byte ▸ included, to match substr on the row's bytes.
        const std::size_t at = std::string(" kavlin   ▸ ").size() + c.name.size();
        std::string badge = row.substr(at, row.find("^K") - at);
        while (!badge.empty() && badge.back() == ' ') badge.pop_back();
        EXPECT_EQ(badge, c.header) << c.name;
        // The badge's first column: the 12-column prefix, the name (ASCII here, so bytes equal
        // columns) and two blanks.
        EXPECT_EQ(kvtest::colour_mark(d.buf.cell(std::uint16_t(12 + c.name.size() + 2), 0).style), c.mark) << c.name;
    }
}

// Outside texts are redacted when a frame first shows them and when the
// session has learned a secret since; a frame in which nothing changed
// redacts nothing, on every tab that shows a report's or a branch's texts.
TEST(Frame, AFrameWithNothingNewRedactsNothing) {
    kvtest::FakeClock clock;
    // Each tab shows a different outside text from the same database: the server version, a
    // finding title or a branch name.
    const std::pair<kv::Tab, std::string> tabs[] = {
        {kv::Tab::Overview, "PostgreSQL 16.2"},
        {kv::Tab::HealthTool, "Locks pile up on branch login"},
        {kv::Tab::Branches, "feature-a"},
    };
    for (const auto& [tab, shows] : tabs) {
        App app = kvtest::AppBuilder()
                      .databases({"shop"})
                      .db(0,
                          [&](DatabaseState& d) {
                              d.tab = tab;
                              d.profile.skivo_project = "shop";
                              kv::Finding f = kvtest::finding("lock_waits", "warn", "Locks pile up on branch login");
                              f.detail = kvtest::text("seen on feature-a");
                              f.evidence = {kvtest::text("pid 4242 waits")};
                              d.context = kvtest::context(160002, {f, kvtest::finding("bloat", "critical", "Bloat")});
                              d.branches = std::vector<kv::Branch>{kvtest::branch("main", "ready", true),
                                                                   kvtest::branch("feature-a", "creating")};
                          })
                      .set([](App& a) { a.current = 0; })
                      .build();
        // keep_body leaves the tab's texts in the frame, so the texts and redactions are the tab's
        // own.
        const std::string first = draw(app, 120, 40, clock, true).text;
        EXPECT_NE(first.find(shows), std::string::npos) << first;
        // A counter across the whole process, compared only before and after the draws below.
        const std::uint64_t before = kv::outside_redactions();
        const std::string again = draw(app, 120, 40, clock, true).text;
        // The second identical frame must redact nothing and draw the same text.
        EXPECT_EQ(kv::outside_redactions(), before) << "tab " << int(tab);
        EXPECT_EQ(again, first) << "tab " << int(tab);
        // A secret learned since: the next frame shows each text anew.
        kv::session_secrets().learn("postgres://u:Fr4me-" + std::to_string(int(tab)) + "-pw@h/db");
        draw(app, 120, 40, clock, true);
        // Any outside text drawn after the new secret is redacted again.
        EXPECT_GT(kv::outside_redactions(), before) << "tab " << int(tab);
    }
}
