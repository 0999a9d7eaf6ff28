// The health-tool tab drawn whole: the Inspect view with the health panel,
// Queries and Tables, the tool's reports, and the screens without data.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "support/app_builder.h"
#include "support/tab_body.h"
#include "ui/health_tab.h"

namespace {

using namespace std::chrono_literals;

// Builds a finding through kvtest::finding and gives it a detail made from its title, so each
// drawn finding has a "detail of <title>" line that the goldens below can match by text.
kv::Finding full_finding(std::string id, std::string severity, std::string title) {
    kv::Finding f = kvtest::finding(std::move(id), std::move(severity), std::move(title));
    f.detail = "detail of " + f.title;
    return f;
}

// Six findings, one per case the list must draw: evidence plus a remediation (a), an object, two
// evidence lines and a caveat (b), suppressed with no reason (c), an unfamiliar id with notice
// severity and no detail (d), suppressed with a reason (e), and a bare one (f). The Inspect golden
// lists critical before warning. Its panel counts one failing and two warnings, so the suppressed
// critical e leaves Vacuum at OK.
std::vector<kv::Finding> six_findings() {
    kv::Finding a = full_finding("connection_saturation", "warn", "Connections near the limit");
    a.evidence = {kvtest::text("42 of 100 used")};
    a.remediation = kvtest::text("Put a pooler in front");
    kv::Finding b = full_finding("blocking_chains", "critical", "Blocked sessions");
    b.object = kvtest::text("pid 4242");
    b.evidence = {kvtest::text("4242 blocks 4243"), kvtest::text("4242 blocks 4244")};
    b.caveats = {kvtest::text("a long report can hold locks briefly")};
    kv::Finding c = full_finding("table_bloat", "warn", "Bloat");
    c.suppressed = true;
    kv::Finding d = full_finding("some_future_check", "notice", "Something new");
    // Clears the detail that full_finding set, so this finding draws without a detail line.
    d.detail = {};
    kv::Finding e = full_finding("autovacuum_lagging", "critical", "Autovacuum behind");
    e.suppressed = true;
    e.suppression_reason = kvtest::text("known, fixed Friday");
    kv::Finding f = full_finding("unused_indexes", "warn", "Unused indexes");
    return {a, b, c, d, e, f};
}

// Builds an app holding only "shop" and sets the health tool tab before change runs. A change that
// replaces the whole state must therefore set the tab itself, as reports_database does.
kv::App one_database(const std::function<void(kv::DatabaseState&)>& change) {
    return kvtest::AppBuilder()
        .databases({"shop"})
        .db(0,
            [&](kv::DatabaseState& d) {
                d.tab = kv::Tab::HealthTool;
                change(d);
            })
        .build();
}


// Five statements against a total of 100,000,000 ms, picked so each time unit and the overflow
// case show up. For shares, 42,000 ms is 0.042% and draws 0.0%, 125,000 ms draws 0.1%, and
// 90,000,000 ms draws 90.0% and 1d1h (25 hours). The last statement, at 1e300, fills its columns
// and is cut at their width.
kv::Queries five_queries() {
    kv::Queries q;
    q.enabled = true;
    q.total_exec_ms = 100'000'000;
    auto stat = [](std::string query, std::int64_t calls, double total, double mean) {
        kv::QueryStat s;
        s.query = kvtest::text(query);
        s.calls = calls;
        s.total_ms = total;
        s.mean_ms = mean;
        return s;
    };
    // The first query's line breaks and doubled spaces come out as single spaces in the golden.
    // The means show rounding per unit: 0.5 draws 0.50 ms, 999.4 draws 999 ms, 1500 draws 1.5 s
    // and 2.25 draws 2 ms. 1,500,000 calls draw as 1.5M.
    q.top = {stat("SELECT  *\n  FROM orders\n WHERE id = $1", 1'500'000, 42'000, 0.5),
             stat("update stock set n = n - 1", 999, 125'000, 999.4),
             stat("select 1", 12, 5'400'000, 1500),
             stat("vacuum analyze", 3, 90'000'000, 2.25),
             stat("select pg_sleep($1)", 1, 1e300, 1e300)};
    return q;
}

// The golden rows show the aggregate fields in this order: schema, name, size in bytes, rows, dead
// fraction, seq scans and index scans, with the last two left default. 536870912 bytes draws 512
// MiB, 0.05 draws 5.0% and 90000 index scans draw 90.0k. The database's 1 << 30 draws 1.0 GiB.
kv::Tables two_tables() {
    kv::Tables t;
    t.db_size_bytes = 1 << 30;
    kv::TableStat a{kvtest::text("public"), kvtest::text("orders"), 536870912, 1000000, 0.05, 12, 90000, {}, {}};
    // At a width of 94 this long name is drawn whole in the last column.
    kv::TableStat b{kvtest::text("audit"), kvtest::text("events_with_a_very_long_name_indeed"), 8192, 10, 0, 5, 0, {},
                    {}};
    t.top = {a, b};
    return t;
}

// Three verdicts, one per grade form. catalog_proven with do_not_drop draws DO NOT DROP,
// needs_code_check draws CHECK CODE, and a confidence word the view does not know is drawn as it
// stands. The 6.6-day window draws as 7 days. cold_window adds a COLD WINDOW warning, which the
// 74-column Indexes shot cuts at the edge.
kv::IndexesReport three_verdicts() {
    kv::IndexesReport r;
    r.cold_window = true;
    r.stats_window_days = 6.6;
    auto verdict = [](std::string index, std::string confidence, bool keep, std::string reason) {
        kv::IndexVerdict v;
        v.index = kvtest::text(index);
        v.table = kvtest::text("orders");
        v.confidence = kvtest::text(confidence);
        v.do_not_drop = keep;
        v.reason = kvtest::text(reason);
        // 1 << 20 bytes draws 1.0 MiB for each verdict.
        v.size_bytes = 1 << 20;
        v.scans = 0;
        return v;
    };
    r.indexes = {verdict("orders_pkey", "catalog_proven", true, "primary key"),
                 verdict("orders_note_idx", "needs_code_check", false, "no scans in 6.6 days"),
                 verdict("orders_old_idx", "Inconclusive", false, "grading word the tool made up")};
    return r;
}

// Four chains cover the change line. 200 → 350 draws +75% (150 of 200), and 350 → 200 draws -43%
// (150 of 350, rounded). A before of 0 draws both times with no percentage, and a missing before
// draws no change line at all. Only the first chain has hops, so only it gets an Evidence block.
kv::WhyReport why_report() {
    kv::WhyReport r;
    r.snapshots = 4;
    r.analyzed_queries = 120;
    // Drawn in the title as set, not counted from the chains: ReportsEdges still sees 4 after
    // cutting the chains to one.
    r.regressions_found = 4;
    auto chain = [](std::string text, std::optional<double> before, std::optional<double> after,
                    std::vector<std::string> hops, double confidence) {
        kv::WhyChain c;
        c.symptom.text = kvtest::text(text);
        c.symptom.before = before;
        c.symptom.after = after;
        for (auto& h : hops)
            c.hops.push_back(kv::WhyHop{kvtest::text("cause"), kvtest::text(h), std::nullopt, std::nullopt});
        c.confidence = confidence;
        return c;
    };
    r.chains = {chain("checkout got slower", 200, 350, {"plan changed to a seq scan", "orders grew 3x"}, 0.82),
                chain("search got faster", 350, 200, {}, 0.5),
                chain("a new query", 0, 12.4, {}, 0.25),
                chain("one side missing", std::nullopt, 80, {}, 0.1)};
    r.notes = {kvtest::text("2 snapshots were skipped")};
    return r;
}

// The health tab of `db` alone, in an area of width × height.
std::string health_view(const kv::DatabaseState& db, std::uint16_t width, std::uint16_t height, const kv::Clock& clock) {
    // Draws only the health tab into a buffer of exactly width × height at the origin, without the
    // app around it. That is why these goldens start at row 00, unlike the draw_body shots.
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    kv::ui::draw_health_tab(buf, buf.area(), db, clock);
    return kvtest::frame_text(buf);
}

// One database at Warn with every report the tab can show filled in. A last_check 75 s before the
// clock's now draws as "1m ago" in the Inspect header. The answer "a\n\nb\n" draws as a, a blank
// row and b.
kv::DatabaseState reports_database(const kv::Clock& clock) {
    kv::DatabaseState d(kvtest::profile("shop"));
    d.tab = kv::Tab::HealthTool;
    d.monitor = kv::MonitorState::Warn;
    d.context = kvtest::context(160002, six_findings());
    d.context->queries = five_queries();
    d.context->tables = two_tables();
    d.indexes_report = three_verdicts();
    d.why_report = why_report();
    d.ask_answer = kvtest::text("a\n\nb\n");
    d.last_check = clock.mono() - 75s;
    return d;
}

// One golden case. draw is handed a fresh FakeClock, so any time the frame shows is measured from
// that clock's start. name is printed when the drawn text differs from golden.
struct Shot {
    const char* name;
    std::function<std::string(kvtest::FakeClock&)> draw;
    std::string golden;
};

// The first two shots draw the app body through draw_body, so their golden rows carry frame row
// numbers from 03 or 04. All the others draw the tab alone through health_view.
std::vector<Shot> shots() {
    return {
        {"InspectWithSixFindingsAt120x40", [](kvtest::FakeClock& clock) {
             // The whole state is replaced by reports_database, which sets the health tool tab
             // again itself.
             kv::App app = one_database([&](kv::DatabaseState& d) { d = reports_database(clock); });
             return kvtest::draw_body(app, 120, 40, clock).text;
         },
         kvtest::golden(R"(
03|
04|
05|  shop  PostgreSQL 16                                                     last check: 1m ago
 s|  ****  hhhhhhhhhhhhh                                                     hhhhhhhhhhhhhhhhhh
06|
07|  DATABASE HEALTH   83 / 100
 s|  hhhhhhhhhhhhhhh   yyyyyyyy
08|  Connections    WARN   —
 s|                 yyyy
09|  Cache          OK     —
 s|                 gg
10|  Locks          FAIL   —
 s|                 RRRR
11|  Queries        OK     5 tracked
 s|                 gg
12|  Indexes        WARN   —
 s|                 yyyy
13|  Vacuum         OK     —
 s|                 gg
14|  Replication    OK     —
 s|                 gg
15|
16|  1 failing · 2 warnings · 4 healthy
17|
18|
19|  INSPECT  6 findings
 s|  *******  hhhhhhhhhh
20|
21|  CRITICAL  Blocked sessions  pid 4242
 s|  RRRRRRRR  ****************hhhhhhhhhh
22|           detail of Blocked sessions
23|             · 4242 blocks 4243
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhh
24|             · 4242 blocks 4244
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhh
25|             but: a long report can hold locks briefly
 s|  yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy
26|
27|  CRITICAL  Autovacuum behind  (suppressed: known, fixed Friday)
 s|  RRRRRRRR  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
28|
29|  WARNING   Connections near the limit
 s|  yyyyyyyy  **************************
30|           detail of Connections near the limit
31|             · 42 of 100 used
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhh
32|             → Put a pooler in front
 s|  hhhhhhhhhhhhh
33|
34|  WARNING   Bloat  (suppressed: no reason given)
 s|  yyyyyyyy  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
35|
36|  WARNING   Unused indexes
 s|  yyyyyyyy  **************
37|           detail of Unused indexes
)")},
        {"PanelAloneAt80x24", [](kvtest::FakeClock& clock) {
             // The same state in an 80 × 24 body is too short for the findings list. The list is
             // left out, and the panel ends with a one-line pointer to the full report.
             kv::App app = one_database([&](kv::DatabaseState& d) { d = reports_database(clock); });
             return kvtest::draw_body(app, 80, 24, clock).text;
         },
         kvtest::golden(R"(
04|
05|
06|  shop  PostgreSQL 16                                       last check: 1m ago
 s|  ****  hhhhhhhhhhhhh                                       hhhhhhhhhhhhhhhhhh
07|
08|  DATABASE HEALTH   83 / 100
 s|  hhhhhhhhhhhhhhh   yyyyyyyy
09|
10|  Connections    WARN   —
 s|                 yyyy
11|  Cache          OK     —
 s|                 gg
12|  Locks          FAIL   —
 s|                 RRRR
13|  Queries        OK     5 tracked
 s|                 gg
14|  Indexes        WARN   —
 s|                 yyyy
15|  Vacuum         OK     —
 s|                 gg
16|  Replication    OK     —
 s|                 gg
17|
18|  1 failing · 2 warnings · 4 healthy
19|  1 other finding — press 1 for the full report
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)")},
        {"Queries", [](kvtest::FakeClock& clock) {
             // Queries view at 94 × 11: the title, the header, one row per statement and the
             // footnote.
             auto d = reports_database(clock);
             d.view = kv::HealthView::Queries;
             return health_view(d, 94, 11, clock);
         },
         kvtest::golden(R"(
00|
01|  QUERIES  top 5 by total execution time
 s|  *******  hhhhhhhhhhhhhhhhhhhhhhhhhhhhh
02|
03|  TIME     SHARE  CALLS   MEAN      QUERY
 s|  hhhh     hhhhh  hhhhh   hhhh      hhhhh
04|  42.0s    0.0%   1.5M    0.50 ms   SELECT * FROM orders WHERE id = $1
05|  2m 5s    0.1%   999     999 ms    update stock set n = n - 1
06|  1h 30m   5.4%   12      1.5 s     select 1
07|  1d1h     90.0%  3       2 ms      vacuum analyze
08|  11574074 100000 1       100000000 select pg_sleep($1)
09|  share = % of total execution time across all statements
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
10|
)")},
        {"Tables", [](kvtest::FakeClock& clock) {
             // At 94 columns the Tables footnote wraps over two rows.
             auto d = reports_database(clock);
             d.view = kv::HealthView::Tables;
             return health_view(d, 94, 9, clock);
         },
         kvtest::golden(R"(
00|
01|  TABLES  top 2 by total size · 1.0 GiB database
 s|  ******  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
02|
03|  SIZE      ROWS    DEAD%  SEQ SCANS IDX SCANS TABLE
 s|  hhhh      hhhh    hhhhh  hhhhhhhhh hhhhhhhhh hhhhh
04|  512 MiB   1.0M    5.0%   12        90.0k     public.orders
05|  8.0 KiB   10      0.0%   5         0         audit.events_with_a_very_long_name_indeed
06|  size = heap + indexes + TOAST. A large table with heavy seq scans and few
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
07|  index scans is a likely missing-index candidate.
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
08|
)")},
        {"IndexesCutAtTheEdgeOfTheSmallestBody", [](kvtest::FakeClock& clock) {
             // At 74 columns the title line, the INDEX column and the WHY column are all cut, not
             // wrapped.
             auto d = reports_database(clock);
             d.view = kv::HealthView::Indexes;
             return health_view(d, 74, 10, clock);
         },
         kvtest::golden(R"(
00|
01|  INDEXES  3 graded · stats window 7 days  COLD WINDOW — counters too yo
 s|  *******  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy
02|
03|  GRADE        SIZE      SCANS   INDEX                WHY
 s|  hhhhh        hhhh      hhhhh   hhhhh                hhh
04|  DO NOT DROP  1.0 MiB   0       orders.orders_pkey   primary key
 s|  RRRRRRRRRRR                                         hhhhhhhhhhh
05|  CHECK CODE   1.0 MiB   0       orders.orders_note_i no scans in 6.6 da
 s|  yyyyyyyyyy                                          hhhhhhhhhhhhhhhhhh
06|  Inconclusive 1.0 MiB   0       orders.orders_old_id grading word the t
 s|                                                      hhhhhhhhhhhhhhhhhh
07|  grades are ruvok's evidence-based verdicts — verify before acting
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
08|
09|
)")},
        {"Why", [](kvtest::FakeClock& clock) {
             // Twenty-nine rows fit all four chains and the note, so nothing here depends on
             // scrolling.
             auto d = reports_database(clock);
             d.view = kv::HealthView::Why;
             return health_view(d, 94, 29, clock);
         },
         kvtest::golden(R"(
00|
01|  WHY  4 snapshots · 120 queries analyzed · 4 regressions
 s|  ***  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
02|
03|  checkout got slower
 s|  *******************
04|  200 ms → 350 ms   +75%
05|
06|  Evidence:
 s|  hhhhhhhhh
07|    plan changed to a seq scan
08|    orders grew 3x
09|
10|  Confidence: 82%
 s|  hhhhhhhhhhhhhhh
11|
12|  search got faster
 s|  *****************
13|  350 ms → 200 ms   -43%
14|
15|  Confidence: 50%
 s|  hhhhhhhhhhhhhhh
16|
17|  a new query
 s|  ***********
18|  0.00 ms → 12 ms
19|
20|  Confidence: 25%
 s|  hhhhhhhhhhhhhhh
21|
22|  one side missing
 s|  ****************
23|
24|  Confidence: 10%
 s|  hhhhhhhhhhhhhhh
25|
26|  note: 2 snapshots were skipped
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
27|
28|
)")},
        {"Ask", [](kvtest::FakeClock& clock) {
             // The answer is drawn from row 03 with its blank middle line kept.
             auto d = reports_database(clock);
             d.view = kv::HealthView::Ask;
             return health_view(d, 94, 8, clock);
         },
         kvtest::golden(R"(
00|
01|  ASK  grounded on ruvok's findings, answered by your configured AI
 s|  ***  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
02|
03|  a
04|
05|  b
06|
07|
)")},
        {"UnavailableScreen", [](kvtest::FakeClock& clock) {
             // No data, a WhyJob in flight and monitor Unavailable: the unavailable screen wins
             // over the running one. The TimedOut error is quoted under the connect line, and
             // last_ok_check draws as 2h ago.
             kv::DatabaseState d(kvtest::profile("shop"));
             d.view = kv::HealthView::Why;
             d.monitor = kv::MonitorState::Unavailable;
             d.in_flight = {kv::HealthJob::WhyJob};
             d.health_error = kv::TaskError{"no answer within 30s", kv::TaskErrorKind::TimedOut};
             d.last_ok_check = clock.mono() - 2h;
             return health_view(d, 60, 14, clock);
         },
         kvtest::golden(R"(
00|
01|                            shop
 s|                            ****
02|
03|                        UNAVAILABLE
 s|                        RRRRRRRRRRR
04|
05|              Could not connect to PostgreSQL.
06|
07|              timed out: no answer within 30s
 s|              hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
08|
09|                   Last successful check:
 s|                   hhhhhhhhhhhhhhhhhhhhhh
10|                           2h ago
11|
12|                         [r] Retry
 s|                         ***
13|
)")},
        {"RunningScreen", [](kvtest::FakeClock& clock) {
             // A status check in flight with no data draws the running screen, with the 75 s since
             // last_check shown as elapsed time.
             kv::DatabaseState d(kvtest::profile("shop"));
             d.in_flight = {kv::HealthJob::StatusCheck};
             d.last_check = clock.mono() - 75s;
             return health_view(d, 60, 6, clock);
         },
         kvtest::golden(R"(
00|
01|                     shop ◌ checking...
 s|                     ****cccccccccccccc
02|
03|                 Running health inspection
 s|                 hhhhhhhhhhhhhhhhhhhhhhhhh
04|                            75s
05|
)")},
        {"NotFetchedScreen", [](kvtest::FakeClock& clock) {
             // An empty context and no indexes report give the Indexes view nothing to draw. With
             // no job running, it offers to run.
             kv::DatabaseState d(kvtest::profile("shop"));
             d.view = kv::HealthView::Indexes;
             d.context = kvtest::context();
             return health_view(d, 60, 7, clock);
         },
         kvtest::golden(R"(
00|
01|                            shop
 s|                            ****
02|
03|                    Nothing fetched yet.
04|
05|                         [r] Run it
 s|                         ***
06|
)")},
        {"AskingScreen", [](kvtest::FakeClock& clock) {
             // An AskJob in flight draws the asking screen even at Unavailable; the Ask view does
             // not fall back to the unavailable screen.
             kv::DatabaseState d(kvtest::profile("shop"));
             d.view = kv::HealthView::Ask;
             d.monitor = kv::MonitorState::Unavailable;
             d.in_flight = {kv::HealthJob::AskJob};
             return health_view(d, 70, 5, clock);
         },
         kvtest::golden(R"(
00|
01|                             ◌ asking...
 s|                             ccccccccccc
02|
03|     ruvok gathers findings and sends them to your configured AI
 s|     hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
04|
)")},
        {"AskPrompt", [](kvtest::FakeClock& clock) {
             // With no answer and no job, the Ask view draws its prompt and what it needs to
             // answer.
             kv::DatabaseState d(kvtest::profile("shop"));
             d.view = kv::HealthView::Ask;
             return health_view(d, 80, 7, clock);
         },
         kvtest::golden(R"(
00|
01|                      Ask a question about this database:
02|
03|                        / ask why did checkout get slower?
04|
05|    needs OPENAI_API_KEY or GEMINI_API_KEY — ruvok sends its findings there
 s|    hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
06|
)")},
    };
}

}  // namespace

// Each shot gets its own FakeClock, so no shot's times depend on another's. EXPECT_EQ keeps going
// after a mismatch, so one run reports every shot that differs.
TEST(HealthTabFrame, Views) {
    for (const auto& shot : shots()) {
        kvtest::FakeClock clock;
        EXPECT_EQ(shot.draw(clock), shot.golden) << shot.name;
    }
}

namespace {

// The health tab of `db` alone, as plain rows.
std::vector<std::string> health_rows(const kv::DatabaseState& db, std::uint16_t width, std::uint16_t height,
                                     const kv::Clock& clock) {
    // Draws the same thing as health_view but returns a row list. The tests below rely on the list
    // ending at the last row with text: at height 10 the disabled Queries view yields five rows,
    // and a tab with nothing drawn yields none.
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    kv::ui::draw_health_tab(buf, buf.area(), db, clock);
    return kvtest::drawn_rows(buf);
}

// True when text appears anywhere in any row, so a test can check which screen was drawn without
// pinning down its layout.
bool shows(const std::vector<std::string>& rows, std::string_view text) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != r.npos; });
}

}  // namespace

// The findings list needs 21 rows of area. At 20 only the panel draws. At 21 the list title sits
// on row 15 and its first finding on row 17, and the last row stays blank, since only 20 rows come
// back.
TEST(HealthTabFrame, FindingsListFromTwentyOneRows) {
    kvtest::FakeClock clock;
    kv::DatabaseState d = reports_database(clock);
    EXPECT_FALSE(shows(health_rows(d, 94, 20, clock), "INSPECT"));
    const auto rows = health_rows(d, 94, 21, clock);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[15], "  INSPECT  6 findings");
    EXPECT_EQ(rows[17], "  CRITICAL  Blocked sessions  pid 4242");

    // An offset past the list leaves it empty under its title.
    d.scroll[kv::HealthView::Inspect] = 1000;
    // Rows 0 to 15 remain: the panel and the list title, with no entries under it.
    EXPECT_EQ(health_rows(d, 94, 30, clock).size(), 16u);
    // Without findings the panel has the whole area.
    d.context->findings.clear();
    EXPECT_FALSE(shows(health_rows(d, 94, 40, clock), "INSPECT"));
}

TEST(HealthTabFrame, AScrolledFindingsListShowsTheLinesOfTheWholeList) {
    // Only the lines in the list's area are built: at every offset, what a
    // short area shows is the same stretch of the list a tall one shows whole.
    kvtest::FakeClock clock;
    kv::DatabaseState d = reports_database(clock);
    // Longer entries for two findings make the list run well past the short area.
    d.context->findings[0].caveats = {kvtest::text("first caveat"), kvtest::text("second caveat")};
    d.context->findings[5].evidence = {kvtest::text("idx_a"), kvtest::text("idx_b"), kvtest::text("idx_c"),
                                        kvtest::text("idx_d"), kvtest::text("idx_e")};
    // kListRow is the row of the first entry, as the previous test found. kTall fits the whole
    // list, and kShort cuts it.
    constexpr std::size_t kListRow = 17, kTall = 200, kShort = 30;
    std::vector<std::string> whole = health_rows(d, 94, kTall, clock);
    whole.erase(whole.begin(), whole.begin() + kListRow);
    ASSERT_GT(whole.size(), kShort - kListRow);  // longer than the short area shows
    // Offsets run one past the list's end, where the short area must show nothing below the title.
    for (std::size_t offset = 0; offset <= whole.size() + 1; ++offset) {
        SCOPED_TRACE(offset);
        d.scroll[kv::HealthView::Inspect] = std::uint16_t(offset);
        std::vector<std::string> shown = health_rows(d, 94, kShort, clock);
        // min keeps the erase in range when the short area drew fewer than kListRow rows.
        shown.erase(shown.begin(), shown.begin() + std::min(kListRow, shown.size()));
        // The short area shows kShort - kListRow - 1 = 12 list rows from the offset, which is rows
        // 17 to 28 for kShort 30. Trailing blank rows are dropped because health_rows stops at the
        // last drawn row.
        std::vector<std::string> want(whole.begin() + std::ptrdiff_t(std::min(offset, whole.size())),
                                      whole.begin() + std::ptrdiff_t(std::min(offset + kShort - kListRow - 1, whole.size())));
        while (!want.empty() && want.back().empty()) want.pop_back();
        EXPECT_EQ(shown, want);
    }
}

TEST(HealthTabFrame, WhichScreenAViewWithoutDataShows) {
    using kv::HealthJob;
    using kv::HealthView;
    using kv::MonitorState;
    struct Case {
        HealthView view;
        MonitorState monitor;
        std::set<HealthJob> in_flight;
        const char* want;  // a text only that screen shows
    };
    // With no data, the screen depends on the monitor and on the jobs in flight. No job draws
    // Nothing fetched at Checking or Ok. FullInspect for Tables, StatusCheck or IndexesJob for
    // Indexes, and WhyJob for Why draw the running screen. A WhyJob does not count for Indexes.
    // Unavailable wins over a running FullInspect, and Ask shows its prompt even at Unavailable.
    const Case cases[] = {
        {HealthView::Inspect, MonitorState::Checking, {}, "Nothing fetched yet."},
        {HealthView::Queries, MonitorState::Ok, {}, "Nothing fetched yet."},
        {HealthView::Tables, MonitorState::Warn, {HealthJob::FullInspect}, "Running health inspection"},
        {HealthView::Indexes, MonitorState::Ok, {HealthJob::StatusCheck}, "Running health inspection"},
        {HealthView::Indexes, MonitorState::Ok, {HealthJob::IndexesJob}, "Running health inspection"},
        {HealthView::Indexes, MonitorState::Ok, {HealthJob::WhyJob}, "Nothing fetched yet."},
        {HealthView::Why, MonitorState::Ok, {HealthJob::WhyJob}, "Running health inspection"},
        {HealthView::Inspect, MonitorState::Unavailable, {HealthJob::FullInspect}, "UNAVAILABLE"},
        {HealthView::Ask, MonitorState::Unavailable, {}, "Ask a question about this database:"},
    };
    kvtest::FakeClock clock;
    for (const auto& c : cases) {
        kv::DatabaseState d(kvtest::profile("shop"));
        d.view = c.view;
        d.monitor = c.monitor;
        d.in_flight = c.in_flight;
        // int(c.view) tells failing cases apart, since the same want text repeats across several
        // of them.
        EXPECT_TRUE(shows(health_rows(d, 80, 20, clock), c.want)) << int(c.view) << " " << c.want;
    }

    // Data present: the view, whatever the monitor and the jobs say.
    kv::DatabaseState d = reports_database(clock);
    d.monitor = kv::MonitorState::Unavailable;
    d.in_flight = {kv::HealthJob::FullInspect};
    d.view = kv::HealthView::Tables;
    EXPECT_TRUE(shows(health_rows(d, 94, 12, clock), "TABLES  top 2 by total size"));
    // Without a successful check the unavailable screen says "never".
    kv::DatabaseState never(kvtest::profile("shop"));
    never.monitor = kv::MonitorState::Unavailable;
    EXPECT_TRUE(shows(health_rows(never, 80, 20, clock), "never"));
    // No health_error was set, so no error line is drawn.
    EXPECT_FALSE(shows(health_rows(never, 80, 20, clock), "timed out"));
}

// The line under UNAVAILABLE blames the connection only when the error is
// about reaching the server; the error itself is quoted below it either way.
TEST(HealthTabFrame, UnavailableSaysWhatFailed) {
    using Kind = kv::TaskErrorKind;
    // The two texts a case may expect. Each case checks that its own text is shown and the other
    // is not.
    constexpr const char* connect = "Could not connect to PostgreSQL.";
    constexpr const char* check = "The health check failed.";
    struct Case {
        std::optional<Kind> kind;
        const char* want;
    };
    // No error at all, EnvMissing, ConnectionFailed and TimedOut blame the connection. The other
    // three kinds name the health check instead.
    const Case cases[] = {
        {std::nullopt, connect},
        {Kind::EnvMissing, connect},
        {Kind::ConnectionFailed, connect},
        {Kind::TimedOut, connect},
        {Kind::HealthToolNotFound, check},
        {Kind::UnexpectedOutput, check},
        {Kind::BadInvocation, check},
    };
    kvtest::FakeClock clock;
    for (const auto& c : cases) {
        kv::DatabaseState d(kvtest::profile("shop"));
        d.monitor = kv::MonitorState::Unavailable;
        // With no kind, health_error stays unset; this covers a state where nothing recorded why
        // the check failed.
        if (c.kind) d.health_error = kv::TaskError{"x", *c.kind};
        const auto rows = health_rows(d, 80, 20, clock);
        // -1 stands for the case with no error in the failure messages.
        const int kind = c.kind ? int(*c.kind) : -1;
        EXPECT_TRUE(shows(rows, c.want)) << kind;
        EXPECT_FALSE(shows(rows, c.want == connect ? check : connect)) << kind;
    }
}

TEST(HealthTabFrame, QueriesAndTablesWithoutTheirSections) {
    kvtest::FakeClock clock;
    kv::DatabaseState d = reports_database(clock);
    d.view = kv::HealthView::Queries;
    // With no queries section the view draws nothing at all, not even its title row.
    d.context->queries.reset();
    EXPECT_TRUE(health_rows(d, 94, 10, clock).empty());

    // A default Queries draws the two explanatory lines instead of the table, after three blank
    // rows.
    d.context->queries = kv::Queries{};
    EXPECT_EQ(health_rows(d, 94, 10, clock),
              (std::vector<std::string>{"", "", "", "  pg_stat_statements is required for query stats.",
                                        "  pg_stat_statements not enabled"}));
    d.context->queries->reason = kvtest::text("");
    EXPECT_EQ(health_rows(d, 94, 10, clock).size(), 4u);  // an empty reason is an empty line

    d.context->queries = five_queries();
    // With a total of 0 the share can't be a percentage. The share column draws a mark in its
    // place, while the time and calls columns are unchanged.
    d.context->queries->total_exec_ms = 0;
    const auto rows = health_rows(d, 94, 11, clock);
    EXPECT_TRUE(rows[4].starts_with("  42.0s    \xE2\x80\x94      1.5M")) << rows[4];

    d.view = kv::HealthView::Tables;
    d.context->tables.reset();
    // With no tables section, the view draws a single line saying what access is needed.
    EXPECT_EQ(health_rows(d, 94, 10, clock),
              (std::vector<std::string>{"", "", "", "  no user tables visible (need SELECT on pg_stat_user_tables)"}));
    d.context->tables = two_tables();
    // A database size of 0 drops the size part from the title.
    d.context->tables->db_size_bytes = 0;
    EXPECT_EQ(health_rows(d, 94, 10, clock)[1], "  TABLES  top 2 by total size");

    // An empty inner area leaves the tables views blank; the state screens still draw.
    EXPECT_TRUE(health_rows(d, 3, 10, clock).empty());
    d.view = kv::HealthView::Queries;
    // A single row leaves the Queries view nothing to draw either, while a fresh state's screen
    // still returns a row at 20 × 1.
    EXPECT_TRUE(health_rows(d, 94, 1, clock).empty());
    kv::DatabaseState fresh(kvtest::profile("shop"));
    EXPECT_FALSE(health_rows(fresh, 20, 1, clock).empty());
}

TEST(HealthTabFrame, ReportsEdges) {
    kvtest::FakeClock clock;
    kv::DatabaseState d = reports_database(clock);
    d.view = kv::HealthView::Indexes;
    // An empty note leaves its footer row blank, so the rows end at the last verdict on row 06,
    // giving 7.
    d.indexes_report->note = kvtest::text("");
    auto rows = health_rows(d, 94, 10, clock);
    EXPECT_EQ(rows.size(), 7u);  // the footer row stays empty
    // With no verdicts, only the title, the blank row and the column header remain.
    d.indexes_report->indexes.clear();
    rows = health_rows(d, 94, 10, clock);
    EXPECT_EQ(rows.size(), 4u);  // the header row alone
    EXPECT_EQ(rows[3].substr(0, 7), "  GRADE");

    d.view = kv::HealthView::Why;
    // With 0 snapshots, the no-history explanation comes before the remaining chain. The title's
    // counts still come straight from the report fields.
    d.why_report->snapshots = 0;
    d.why_report->chains.resize(1);
    d.why_report->chains[0].hops.clear();
    d.why_report->notes.clear();
    rows = health_rows(d, 94, 20, clock);
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "",
                        "  WHY  0 snapshots \xC2\xB7 120 queries analyzed \xC2\xB7 4 regressions",
                        "",
                        "  No history yet.",
                        "",
                        "  why compares snapshots over time \xE2\x80\x94 each refresh of Inspect (r on view 1)",
                        "  stores one. Come back after a few runs.",
                        "  checkout got slower",
                        "  200 ms \xE2\x86\x92 350 ms   +75%",
                        "",
                        "  Confidence: 82%",
                    }));
    // With snapshots but no chains, the view ends with the no-regressions line.
    d.why_report->snapshots = 3;
    d.why_report->chains.clear();
    EXPECT_EQ(health_rows(d, 94, 20, clock).back(), "  No regressions found in the observed window.");
    // An offset of 4 scrolls past everything this view draws here, so no row comes back.
    d.scroll[kv::HealthView::Why] = 4;
    EXPECT_TRUE(health_rows(d, 94, 20, clock).empty());

    d.view = kv::HealthView::Ask;
    d.ask_answer = kvtest::text("x\r\ny");  // the carriage return is kept, and drawn as U+FFFD
    rows = health_rows(d, 94, 20, clock);
    // The answer starts on row 3, and each of its lines is indented two columns.
    EXPECT_EQ(rows[3], "  x\xEF\xBF\xBD");
    EXPECT_EQ(rows[4], "  y");
    d.scroll[kv::HealthView::Ask] = 4;
    // As with Why, an offset of 4 leaves no row drawn.
    EXPECT_TRUE(health_rows(d, 94, 20, clock).empty());
}
