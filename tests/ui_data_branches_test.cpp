// The data and branches tabs: their lists with one region per visible row,
// and the states that stand in for a list.
#include <gtest/gtest.h>

#include "support/app_builder.h"
#include "support/tab_body.h"
#include "ui/branches_tab.h"
#include "ui/data_tab.h"
#include "support/result_rows.h"

namespace {

using namespace std::chrono_literals;

// Builds an app with the single database "shop", whose tab is set to Data before change runs, so
// the change can still adjust the tab or the data level.
kv::App data_app(const std::function<void(kv::DatabaseState&)>& change) {
    return kvtest::AppBuilder()
        .databases({"shop"})
        .db(0,
            [&](kv::DatabaseState& d) {
                d.tab = kv::Tab::Data;
                change(d);
            })
        .build();
}

// Five branches, one for each column case: a base whose id another branch names as parent, a
// branch with a known parent and its own version, one whose parent id matches no branch, a failed
// base with an unparseable creation time, and one with a status longer than its column and no
// creation time.
std::vector<kv::Branch> branch_list() {
    // The fake clock's wall time is 2023-11-14T22:13:20Z.
    kv::Branch main = kvtest::branch("main", "ready", true, "2023-11-04T22:13:20Z");
    main.id = kv::OutsideText::read("br-main");
    kv::Branch feature = kvtest::branch("feature-checkout", "ready", false, "2023-11-14T21:13:20Z");
    // The parent matches main's id, so the PARENT column shows "main" rather than the id.
    feature.parent_branch_id = kv::OutsideText::read("br-main");
    feature.postgres_version = kv::OutsideText::read("16.2");
    // Its creation time lies after the fake clock's time, which the table shows as "now".
    kv::Branch orphan = kvtest::branch("orphan-with-a-name-of-thirty", "creating", false, "2030-01-01T00:00:00Z");
    orphan.parent_branch_id = kv::OutsideText::read("br-0123456789abcdef");
    // "yesterday" is not a parseable time, and AGE shows a dash for it, as it does for the missing
    // time below.
    kv::Branch broken = kvtest::branch("old-base", "failed", true, "yesterday");
    kv::Branch fresh = kvtest::branch("tmp", "a-status-too-long", false, std::nullopt);
    return {main, feature, orphan, broken, fresh};
}

}  // namespace

TEST(DataFrame, Schemas) {
    kvtest::FakeClock clock;
    kv::App app = data_app([](kv::DatabaseState& d) {
        d.schemas = std::vector<std::string>{"public", "audit", "reporting"};
        d.schema_selected = 1;
    });
    app.hover = kv::HitTarget::schema_row(1);
    // Draws the whole app at 80 by 24 against the fake clock and returns the screen text and the
    // hit regions in golden form.
    const auto f = kvtest::draw_body(app, 80, 24, clock);
    EXPECT_EQ(f.text, kvtest::golden(R"(
04|  DATA   schemas   Enter opens · Esc goes back · r reloads
 s|  ****          hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05|
06|    SCHEMA
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
07|    public
08|    audit
 m|  ++++++++++++++++++++++++++++++++++++++++++
09|    reporting
)"));
    // Each schema row gets a region one row high, starting at x 2 and 76 wide: the 80 columns less
    // two on each side.
    EXPECT_EQ(f.regions, kvtest::golden(R"(
SchemaRow 0 @2,7 76x1
SchemaRow 1 @2,8 76x1
SchemaRow 2 @2,9 76x1
)"));
}

TEST(DataFrame, TablesOfASchema) {
    kvtest::FakeClock clock;
    kv::App app = data_app([](kv::DatabaseState& d) {
        d.data_level = kv::DataLevel::Tables;
        d.schemas = std::vector<std::string>{"public"};
        // The 45-character name overflows its column and pushes the row count and size to the
        // right, so the second row's marker line runs longer.
        d.tables = std::vector<kv::TableEntry>{{"orders", "1000000", "512 MB"}, {std::string(45, 't'), "12", "16 kB"}};
    });
    app.hover = kv::HitTarget::table_row(1);
    const auto f = kvtest::draw_body(app, 120, 40, clock);
    // A name longer than its column pushes the other two along.
    EXPECT_EQ(f.text, kvtest::golden(R"(
03|  DATA   schemas › public   Enter opens · Esc goes back · r reloads
 s|  ****                   hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
04|
05|    TABLE                                             ~ROWS         SIZE
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
06|    orders                                          1000000       512 MB
 m|  RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR
07|    ttttttttttttttttttttttttttttttttttttttttttttt             12        16 kB
 m|  UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU
08|
09|    Row counts are the planner's estimate, not a COUNT(*).
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
    // At 120 columns the table row regions start at x 28 and are 90 wide.
    EXPECT_EQ(f.regions, kvtest::golden(R"(
TableRow 0 @28,6 90x1
TableRow 1 @28,7 90x1
)"));
}

TEST(DataFrame, RowsOfATable) {
    kvtest::FakeClock clock;
    kv::App app = data_app([](kv::DatabaseState& d) {
        d.data_level = kv::DataLevel::Rows;
        d.schemas = std::vector<std::string>{"public"};
        d.tables = std::vector<kv::TableEntry>{{"orders", "1000000", "512 MB"}};
        kv::db::ResultTable t;
        t.elapsed_ms = 4;
        t.columns = {"id", "total"};
        t.column_types = {"int8", "numeric"};
        // The total column is as wide as "120.00", 6 cells, so the 7-letter type "numeric" is cut
        // to fit with an ellipsis.
        kvtest::set_rows(t, {{"1", "9.99"}, {"2", "120.00"}});
        d.data_rows = t;
    });
    const auto f = kvtest::draw_body(app, 80, 24, clock);
    EXPECT_EQ(f.text, kvtest::golden(R"(
04|  DATA   schemas › public › orders   Enter opens · Esc goes back · r reloads
 s|  ****                            hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05|
06|   id   total
 s|  ************
07|   int8 numer…
 s|  hhhhhhhhhhhh
08|   1    9.99
09|   2    120.00
10|
11|   2 rows · 4 ms
 s|  hhhhhhhhhhhhhh
)"));
    // A result grid adds no hit regions.
    EXPECT_EQ(f.regions, "");
}

TEST(BranchesFrame, WithoutAProject) {
    kvtest::FakeClock clock;
    kv::App app = kvtest::AppBuilder()
                      .databases({"shop"})
                      .db(0,
                          [](kv::DatabaseState& d) {
                              d.tab = kv::Tab::Branches;
                              d.branches = branch_list();  // a list or an error does not matter without a project
                              d.branch_error = kv::TaskError{"boom", kv::TaskErrorKind::BranchToolFailed};
                          })
                      .build();
    // Without a project the tab shows how to set one up. It ignores the loaded list and the error,
    // and it adds no regions.
    const auto f = kvtest::draw_body(app, 80, 24, clock);
    EXPECT_EQ(f.text, kvtest::golden(R"(
04|  BRANCHES
 s|  ********
05|
06|  No skivo project set for shop. Add one to config.toml:
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
07|
08|    [[databases]]
 s|  hhhhhhhhhhhhhhh
09|    name = "shop"
 s|  hhhhhhhhhhhhhhh
10|    skivo_project = "<slug>"
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhh
11|
12|  Then press r. `skivo project list` shows your projects.
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
    EXPECT_EQ(f.regions, "");
}

TEST(BranchesFrame, Table) {
    kvtest::FakeClock clock;
    kv::App app = kvtest::AppBuilder()
                      .databases({"shop"})
                      .db(0,
                          [](kv::DatabaseState& d) {
                              d.tab = kv::Tab::Branches;
                              // With a project set, the list is drawn as a table.
                              d.profile.skivo_project = "shop";
                              d.branches = branch_list();
                              d.branch_selected = 1;
                          })
                      .build();
    // Hover on branch 2 and the selection on branch 1 give the two marker lines, under rows 08 and
    // 07.
    app.hover = kv::HitTarget::branch(2);
    const auto f = kvtest::draw_body(app, 120, 40, clock);
    // Unknown parents show their id, names and statuses are cut to their
    // columns, a failed base is red and a healthy one blue.
    EXPECT_EQ(f.text, kvtest::golden(R"(
03|  BRANCHES   5   Enter open · r refresh
 s|  ********    hhhhhhhhhhhhhhhhhhhhhhhhh
04|
05|    NAME                       STATUS     PARENT         PG       AGE
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
06|  ● main (base)                ready      —              16       10d
 s|  bb
07|  ● feature-checkout           ready      main           16.2     1h
 s|  gg
 m|    RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR
08|  ◌ orphan-with-a-name-of-thi… creating   br-0123456789… 16       now
 s|  cc
 m|    UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU
09|  ! old-base (base)            failed     —              16       —
 s|  rr
10|  ● tmp                        a-status-… —              16       —
 s|  gg
11|
12|   Opening a branch adds it as a session tab — its URL stays in memory,
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
13|   never in config. Create and delete branches with the skivo CLI.
 s|  hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
    // One region per branch row, all at x 28 and 90 wide, like the table rows of the data tab at
    // the same width.
    EXPECT_EQ(f.regions, kvtest::golden(R"(
Branch 0 @28,6 90x1
Branch 1 @28,7 90x1
Branch 2 @28,8 90x1
Branch 3 @28,9 90x1
Branch 4 @28,10 90x1
)"));
}

namespace {

// The rows one tab drew on its own, and the hit regions it added while drawing.
struct TabDrawn {
    std::vector<std::string> rows;  // without the blank rows at the end
    std::vector<kv::HitRegion> regions;
};

// The data or branches tab of database 0 alone, in an area of width × height.
TabDrawn draw_alone(kv::App& app, std::uint16_t width, std::uint16_t height) {
    // Only the tab of database 0 is drawn, into a buffer of the given size with no surrounding
    // app, so row 0 is the tab's title row.
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    // Cleared first so the result holds only the regions added by this draw.
    app.hit_regions.clear();
    // A fresh fake clock for each call; only the branches tab takes it, for branch ages.
    kvtest::FakeClock clock;
    if (app.databases[0].tab == kv::Tab::Data) kv::ui::draw_data_tab(buf, buf.area(), app, app.databases[0]);
    else kv::ui::draw_branches_tab(buf, buf.area(), app, app.databases[0], clock);
    return TabDrawn{kvtest::drawn_rows(buf), app.hit_regions};
}

}  // namespace

TEST(DataFrame, RegionsOnlyForVisibleRows) {
    kv::App app = data_app([](kv::DatabaseState& d) {
        d.schemas = std::vector<std::string>();
        for (int i = 0; i < 100; ++i) d.schemas->push_back("schema" + std::to_string(i));
        d.schema_selected = 50;  // below the visible part: not shown, no region
    });
    const TabDrawn d = draw_alone(app, 60, 20);
    // In 20 rows the title, its blank row and the header take rows 0 to 2. That leaves rows 3 to
    // 19 for 17 schemas, 0 through 16, and schema 50 is not scrolled into view.
    ASSERT_EQ(d.regions.size(), 17u);
    // Regions start at x 1 and are 58 wide, one column in from each side of 60.
    EXPECT_EQ(d.regions.front(), kv::make_hit_region(1, 3, 58, 1, kv::HitTarget::schema_row(0)));
    EXPECT_EQ(d.regions.back(), kv::make_hit_region(1, 19, 58, 1, kv::HitTarget::schema_row(16)));
    EXPECT_EQ(d.rows.back(), "   schema16");

    // One column: nothing drawn, nothing to click.
    const TabDrawn narrow = draw_alone(app, 1, 20);
    EXPECT_TRUE(narrow.rows.empty());
    EXPECT_TRUE(narrow.regions.empty());
}

// A schema with more tables than the list holds says so above the list,
// which fills the pane long before its end; a whole list says nothing.
TEST(DataFrame, ATableListCutShortSaysSo) {
    for (bool truncated : {true, false}) {
        kv::App app = data_app([truncated](kv::DatabaseState& d) {
            d.data_level = kv::DataLevel::Tables;
            d.schemas = std::vector<std::string>{"public"};
            d.tables.emplace();
            for (int i = 0; i < 1000; ++i) d.tables->push_back({"t" + std::to_string(i), "1", "8 kB"});
            d.tables_truncated = truncated;
        });
        const TabDrawn d = draw_alone(app, 100, 20);
        ASSERT_GE(d.rows.size(), 4u);
        // The notice takes row 1, the blank row under the title. The header therefore stays at row
        // 2 and the list keeps its 17 rows in both cases.
        EXPECT_EQ(d.rows[1], truncated ? "  The 1000 largest tables \xC2\xB7 truncated \xE2\x80\x94 the schema has more" : "")
            << truncated;
        EXPECT_TRUE(d.rows[2].starts_with("   TABLE")) << d.rows[2];
        EXPECT_EQ(d.regions.size(), 17u);
    }
}

TEST(DataFrame, StatesAndBreadcrumbs) {
    const std::string accent_loading = "  Loading\xE2\x80\xA6";
    struct Case {
        const char* label;
        std::function<void(kv::DatabaseState&)> set;
        const char* title;
        const char* body;  // the first line under the title's blank line
    };
    // A Tables level without a schema list, or a Rows level without a table, falls back to the
    // schemas breadcrumb and shows loading. An error wins over busy.
    const Case cases[] = {
        {"fresh", [](kv::DatabaseState&) {}, " DATA   schemas", "  Press r to load."},
        {"no schemas", [](kv::DatabaseState& d) { d.schemas.emplace(); }, " DATA   schemas", "  No schemas."},
        {"tables without a schema list",
         [](kv::DatabaseState& d) { d.data_level = kv::DataLevel::Tables; }, " DATA   schemas", "  Loading\xE2\x80\xA6"},
        {"no tables",
         [](kv::DatabaseState& d) {
             d.data_level = kv::DataLevel::Tables;
             d.schemas = std::vector<std::string>{"public"};
             d.tables.emplace();
         },
         " DATA   schemas \xE2\x80\xBA public", "  No tables in this schema."},
        {"rows with a schema but no table",
         [](kv::DatabaseState& d) {
             d.data_level = kv::DataLevel::Rows;
             d.schemas = std::vector<std::string>{"public"};
         },
         " DATA   schemas", "  Loading\xE2\x80\xA6"},
        {"busy",
         [](kv::DatabaseState& d) {
             d.data_busy = true;
             d.schemas = std::vector<std::string>{"public"};
         },
         " DATA   schemas", "  Loading\xE2\x80\xA6"},
        {"an error hides the rest, busy or not",
         [](kv::DatabaseState& d) {
             d.data_busy = true;
             d.schemas = std::vector<std::string>{"public"};
             d.data_error = kv::TaskError{"relation does not exist", kv::TaskErrorKind::Postgres};
         },
         " DATA   schemas", "  postgres: relation does not exist"},
    };
    for (const auto& c : cases) {
        kv::App app = data_app(c.set);
        const TabDrawn d = draw_alone(app, 100, 10);
        ASSERT_GE(d.rows.size(), 3u) << c.label;
        // Row 0 is the breadcrumb title followed by the key hints, row 1 is blank, and row 2 is
        // the state's message. None of these states draws a list, so none adds regions.
        EXPECT_TRUE(d.rows[0].starts_with(std::string(c.title) + "   Enter opens")) << c.label << ": " << d.rows[0];
        EXPECT_EQ(d.rows[2], c.body) << c.label;
        EXPECT_TRUE(d.regions.empty()) << c.label;
    }
}

TEST(BranchesFrame, States) {
    struct Case {
        const char* label;
        std::function<void(kv::DatabaseState&)> set;
        std::vector<std::string> lines;  // under "BRANCHES" and its blank line
    };
    // The error case shows the error although a list is loaded. Its CRLF message is split into two
    // lines with only the first prefixed, followed by a blank row and a retry hint.
    const Case cases[] = {
        {"not loaded", [](kv::DatabaseState&) {}, {" Press r to load branches."}},
        {"loading", [](kv::DatabaseState& d) { d.branches_loading = true; }, {" Asking skivo for branches\xE2\x80\xA6"}},
        {"none yet", [](kv::DatabaseState& d) { d.branches.emplace(); },
         {" No branches yet.", "", "   skivo branch create <project> --name <n>"}},
        {"an error over a list, its CRLF lines split",
         [](kv::DatabaseState& d) {
             d.branches = branch_list();
             d.branch_error = kv::TaskError{"project not found\r\nrun skivo login", kv::TaskErrorKind::BranchToolFailed};
         },
         {" skivo: project not found", " run skivo login", "", " [r] retry"}},
    };
    for (const auto& c : cases) {
        kv::App app = kvtest::AppBuilder()
                          .databases({"shop"})
                          .db(0,
                              [&](kv::DatabaseState& d) {
                                  d.tab = kv::Tab::Branches;
                                  d.profile.skivo_project = "shop";
                                  c.set(d);
                              })
                          .build();
        const TabDrawn d = draw_alone(app, 80, 12);
        std::vector<std::string> want{" BRANCHES", ""};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        // Comparing whole rows checks that nothing is drawn below the expected lines, since
        // trailing blank rows are dropped.
        EXPECT_EQ(d.rows, want) << c.label;
        EXPECT_TRUE(d.regions.empty()) << c.label;
    }
}

TEST(BranchesFrame, FortyBranchesInTwentyRows) {
    kv::App app = kvtest::AppBuilder()
                      .databases({"shop"})
                      .db(0,
                          [](kv::DatabaseState& d) {
                              d.tab = kv::Tab::Branches;
                              d.profile.skivo_project = "shop";
                              d.branches.emplace();
                              for (int i = 0; i < 40; ++i) d.branches->push_back(kvtest::branch("b" + std::to_string(i)));
                          })
                      .build();
    const TabDrawn d = draw_alone(app, 80, 20);
    // As with schemas, 20 rows leave 17 for branches after the title, its blank row and the
    // header. The last region is branch 16 at y 19, 78 wide in 80 columns.
    ASSERT_EQ(d.regions.size(), 17u);
    EXPECT_EQ(d.regions.back(), kv::make_hit_region(1, 19, 78, 1, kv::HitTarget::branch(16)));
}
