// The SQL tab drawn whole: title and write mode, the editor box with its
// cursor, and each state of the results area.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/keys.h"
#include "screens/sql.h"
#include "support/app_builder.h"
#include "support/tab_body.h"
#include "tui/render.h"
#include "ui/draw.h"

namespace {

// One row, three typed columns. The 60-character note is wider than the 40-cell column cap, so
// frames show it cut with an ellipsis.
kv::db::ResultTable one_row() {
    kv::db::ResultTable t;
    t.elapsed_ms = 3;
    t.columns = {"id", "name", "note"};
    t.column_types = {"int4", "text", "text"};
    t.add_row({"1", "widget", std::string(60, 'x')});
    return t;
}

// Builds an App with one database profile of the given name, puts its first database on the SQL
// tab, then applies the test's change. The change is taken by reference and runs inside build(),
// before this function returns.
kv::App sql_app(const std::function<void(kv::DatabaseState&)>& change, std::string name = "shop") {
    return kvtest::AppBuilder()
        .database(kvtest::profile(std::move(name)))
        .db(0,
            [&](kv::DatabaseState& d) {
                d.tab = kv::Tab::Sql;
                change(d);
            })
        .build();
}

}  // namespace

// With an empty editor, the box shows the placeholder hint and the results area shows the
// transaction and timeout note.
TEST(SqlFrame, Placeholder) {
    kvtest::FakeClock clock;
    kv::App app = sql_app([](kv::DatabaseState&) {});
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| SQL   read only   F5 or Ctrl-Enter runs · Esc leaves the editor
 s| ***   ggggggggghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05| ┌ query ─────────────────────────────────────────────────────────────────────┐
06| │ SELECT * FROM … then F5                                                    │
 s|   hhhhhhhhhhhhhhhhhhhhhhh
 m|  RIIIIIIIIIIIIIIIIIIIIIII
07| │                                                                            │
08| │                                                                            │
09| └────────────────────────────────────────────────────────────────────────────┘
10|  Results appear here. Every statement runs in a transaction with a 30s timeout
 s| hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
}

TEST(SqlFrame, CursorMidLineAndOneRow) {
    kvtest::FakeClock clock;
    kv::App app = sql_app([](kv::DatabaseState& d) {
        d.editor = kv::Editor({"SELECT id, name, note", "FROM widgets"}, 0, 7);
        d.sql_result = one_row();
    });
    // In the golden text each numbered line is a screen row, and the lines under it mark cell
    // styles and modifiers. The 60-character note is cut to 39 cells plus an ellipsis.
    EXPECT_EQ(kvtest::draw_body(app, 120, 40, clock).text, kvtest::golden(R"(
03| SQL   read only   F5 or Ctrl-Enter runs · Esc leaves the editor
 s| ***   ggggggggghhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
04| ┌ query ───────────────────────────────────────────────────────────────────────────────────┐
05| │ SELECT id, name, note                                                                    │
 m|          R
06| │ FROM widgets                                                                             │
07| │                                                                                          │
08| └──────────────────────────────────────────────────────────────────────────────────────────┘
09|  id   name   note
 s| *****************************************************
10|  int4 text   text
 s| hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
11|  1    widget xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…
12|
13|  1 row · 3 ms
 s| hhhhhhhhhhhhh
)"));
}

TEST(SqlFrame, ErrorOverAnOlderResult) {
    kvtest::FakeClock clock;
    kv::App app = sql_app([](kv::DatabaseState& d) {
        // Column 10 is just past the last character, so the mark falls on the blank cell after
        // "1/0".
        d.editor = kv::Editor({"SELECT 1/0"}, 0, 10);
        d.sql_result = one_row();
        // An error is set over an older result: the golden shows only the error and its guidance,
        // not the grid.
        d.sql_error = kv::TaskError{"ERROR: division by zero (SQLSTATE 22012)", kv::TaskErrorKind::Postgres};
        // Writes on changes the title's mode text and its style.
        d.profile.writes = true;
    });
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| SQL   writes on   F5 or Ctrl-Enter runs · Esc leaves the editor
 s| ***   yyyyyyyyyhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05| ┌ query ─────────────────────────────────────────────────────────────────────┐
06| │ SELECT 1/0                                                                 │
 m|             R
07| │                                                                            │
08| │                                                                            │
09| └────────────────────────────────────────────────────────────────────────────┘
10|  postgres: ERROR: division by zero (SQLSTATE 22012)
 s| rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
11|
12|  Fix the query and run it again.
 s| hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
)"));
}

TEST(SqlFrame, Confirmation) {
    kvtest::FakeClock clock;
    kv::App app = sql_app(
        [](kv::DatabaseState& d) {
            d.editor = kv::Editor({"DELETE FROM widgets"});
            d.profile.writes = true;
            // The user has typed "shop-pr", one character short of the name the prompt asks for.
            d.confirm_input = kv::TextInput("shop-pr");
        },
        "shop-prod");
    // The longer title is cut at the 80-column edge rather than wrapped.
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| SQL   writes on · PROD asks first   F5 or Ctrl-Enter runs · Esc leaves the edi
 s| ***   yyyyyyyyyyyyyyyyyyyyyyyyyyyhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05| ┌ query ─────────────────────────────────────────────────────────────────────┐
06| │ DELETE FROM widgets                                                        │
 m|   R
07| │                                                                            │
08| │                                                                            │
09| └────────────────────────────────────────────────────────────────────────────┘
10|  This writes to shop-prod, a PROD database.
 s| YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY
11|
12|  Type its name to run it, or Esc to go back: shop-prod
 s| hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
13|  > shop-pr█
 s|           w
)"));
}

TEST(SqlFrame, Running) {
    kvtest::FakeClock clock;
    kv::App app = sql_app([](kv::DatabaseState& d) {
        d.editor = kv::Editor({"SELECT pg_sleep(5)"});
        // A busy query replaces the results area with "Running…".
        d.sql_busy = true;
        d.profile.writes = true;
        // A Dev stage gives plain "writes on" in the title, with no PROD note.
        d.profile.stage = kv::Stage::Dev;
    });
    EXPECT_EQ(kvtest::draw_body(app, 80, 24, clock).text, kvtest::golden(R"(
04| SQL   writes on   F5 or Ctrl-Enter runs · Esc leaves the editor
 s| ***   yyyyyyyyyhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
05| ┌ query ─────────────────────────────────────────────────────────────────────┐
06| │ SELECT pg_sleep(5)                                                         │
 m|   R
07| │                                                                            │
08| │                                                                            │
09| └────────────────────────────────────────────────────────────────────────────┘
10|  Running…
 s| ccccccccc
)"));
}

namespace {

// The SQL tab alone in an area of width × height, as plain rows.
std::vector<std::string> sql_rows(const kv::DatabaseState& db, std::uint16_t width, std::uint16_t height) {
    // The buffer is exactly the area, so the returned rows number exactly height, which the height
    // loop below relies on.
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    kv::screens::draw_sql_tab(buf, buf.area(), db);
    return kvtest::frame_lines(buf);
}

}  // namespace

TEST(SqlFrame, EditorBoxHeight) {
    kv::DatabaseState db(kvtest::profile("shop"));
    db.editor = kv::Editor({"select 1", "from t"});
    auto rows = sql_rows(db, 40, 20);
    // Row 0 is the title and rows 1 to 5 the box: three text rows between the borders, though the
    // editor holds two lines.
    EXPECT_TRUE(rows[5].starts_with("\xE2\x94\x94")) << rows[5];  // 5 rows: one line of text less than the minimum

    std::vector<std::string> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back("line " + std::to_string(i));
    db.editor = kv::Editor(std::move(thirty), 20, 0);
    rows = sql_rows(db, 40, 20);
    // 16 rows leave 4 for the title and the results: lines 0 to 13 show, the cursor's line 20 does not.
    EXPECT_TRUE(rows[16].starts_with("\xE2\x94\x94")) << rows[16];
    EXPECT_EQ(rows[2], "\xE2\x94\x82 line 0                               \xE2\x94\x82");
    EXPECT_EQ(rows[15], "\xE2\x94\x82 line 13                              \xE2\x94\x82");

    // An area shorter than the title and a 5-row box: the box is still the
    // minimum, cut by the area, and nothing wraps around.
    for (std::uint16_t h = 0; h < 7; ++h) {
        rows = sql_rows(db, 40, h);
        ASSERT_EQ(rows.size(), h);
        if (h >= 3) {
            EXPECT_TRUE(rows[1].starts_with("\xE2\x94\x8C query")) << h;
        }
    }
}

TEST(SqlFrame, CursorAtTheEndAndWithoutText) {
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, 30, 8});
    kv::DatabaseState db(kvtest::profile("shop"));
    db.editor = kv::Editor({"", "ab"}, 1, 2);
    kv::screens::draw_sql_tab(buf, buf.area(), db);
    EXPECT_EQ(kvtest::frame_lines(buf)[3], "\xE2\x94\x82 ab                         \xE2\x94\x82");
    EXPECT_TRUE(buf.cell(4, 3).style.has(kv::tui::Modifier::Reversed));  // the space after "ab"
    EXPECT_FALSE(buf.cell(2, 2).style.has(kv::tui::Modifier::Reversed));  // an empty line that is not the only one
}

// Row 8 of a 12-row area holds the guidance line: title row 0, box rows 1 to 5, error row 6, blank
// row 7.
TEST(SqlFrame, ErrorGuidanceByKind) {
    using kv::TaskError;
    using kv::TaskErrorKind;
    // A timeout with server_went_silent set is expected to read differently from a plain timeout,
    // which shares ConnectionFailed's text.
    const TaskError silent = [] {
        TaskError e{"no answer from the server within 45s", TaskErrorKind::TimedOut};
        e.server_went_silent = true;
        return e;
    }();
    const std::pair<TaskError, const char*> cases[] = {
        {TaskError{"x", TaskErrorKind::EnvMissing}, " Export the variable this database references, then restart kavlin."},
        {TaskError{"x", TaskErrorKind::ConnectionFailed},
         " kavlin could not reach this database. Check its connection, then run again."},
        {TaskError{"no connection within 15s", TaskErrorKind::TimedOut},
         " kavlin could not reach this database. Check its connection, then run again."},
        // A reached server that stops answering is no unreachable database.
        {silent,
         " The server stopped answering within the limit. Check its load, then retry."},
        {TaskError{"x", TaskErrorKind::ConnectionLost},
         " The session with this database ended; the next run opens a new one."},
        {TaskError{"x", TaskErrorKind::Postgres}, " Fix the query and run it again."},
        {TaskError{"x", TaskErrorKind::UnexpectedOutput}, " Fix the query and run it again."},
    };
    for (const auto& [error, want] : cases) {
        kv::DatabaseState db(kvtest::profile("shop"));
        db.sql_error = error;
        // task_error_detail labels the failing case.
        EXPECT_EQ(sql_rows(db, 100, 12)[8], want) << kv::task_error_detail(error);
    }
}

// Twenty names of 7 or 8 characters all narrow to the 4-cell minimum. That needs 20 × 4 + 19 = 99
// cells, and in 40 columns only 8 fit: 1 + 8 × 4 + 7 separators = 40.
TEST(SqlFrame, TwentyColumnsAreCutAtTheRight) {
    kv::DatabaseState db(kvtest::profile("shop"));
    kv::db::ResultTable t;
    std::vector<std::string> row;
    for (int i = 0; i < 20; ++i) {
        t.columns.push_back("column" + std::to_string(i));
        row.push_back(std::to_string(i));
    }
    t.add_row(row);
    db.sql_result = t;
    const auto rows = sql_rows(db, 40, 12);
    // Row 6 is the header, after title row 0 and box rows 1 to 5; row 7 is the empty types row,
    // since no column types are set.
    EXPECT_EQ(rows[6], " col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6 col\xE2\x80\xA6");
    EXPECT_EQ(rows[8], " 0    1    2    3    4    5    6    7");
    // Row 10 is the status line after data row 8 and blank row 9; elapsed_ms was never set, and 0
    // ms is expected.
    EXPECT_EQ(rows[10], " 1 row \xC2\xB7 0 ms");
}

TEST(SqlFrame, LinesLongerThanTheBoxShowWhatFits) {
    // 28 columns inside the box: a space, then 27 for the text. The cut is
    // made by what the cells show, not by counting characters.
    const std::string e_acute = "e\xCC\x81";  // e and a combining accent: two characters, one cell
    const std::string wide = "\xE4\xB8\xAD";   // two cells
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    kv::DatabaseState db(kvtest::profile("shop"));
    // The three lines fill 40, 40 and 5001 cells, each wider than the 27 text cells.
    const std::vector<std::string> three = {repeat(e_acute, 40), repeat(wide, 20), std::string(5000, 'x') + "y"};
    const std::string bar = "\xE2\x94\x82";

    db.editor = kv::Editor(three, 1, 20);  // past the right edge
    auto rows = sql_rows(db, 30, 12);
    EXPECT_EQ(rows[2], bar + " " + repeat(e_acute, 27) + bar);
    EXPECT_EQ(rows[3], bar + " " + repeat(wide, 13) + " " + bar);  // the 14th would straddle the edge
    EXPECT_EQ(rows[4], bar + " " + std::string(27, 'x') + bar);

    db.editor = kv::Editor(three, 2, 3);
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, 30, 12});
    kv::screens::draw_sql_tab(buf, buf.area(), db);
    EXPECT_EQ(kvtest::frame_lines(buf)[4], bar + " " + std::string(27, 'x') + bar);
    EXPECT_TRUE(buf.cell(5, 4).style.has(kv::tui::Modifier::Reversed));  // the cursor, on the fourth x
    // x = 28 is the last text cell inside the box, so only the cursor cell is reversed.
    EXPECT_FALSE(buf.cell(28, 4).style.has(kv::tui::Modifier::Reversed));
}

namespace {

// 1000 rows of 20 columns, every value `value` and its row number.
kv::db::ResultTable thousand_rows(const std::string& value) {
    // Twenty text columns and 1000 rows, each cell the value followed by its row number; large
    // enough that measuring the grid again would show in the counts.
    kv::db::ResultTable t;
    for (int c = 0; c < 20; ++c) {
        t.columns.push_back("column" + std::to_string(c));
        t.column_types.push_back("text");
    }
    std::vector<std::string> row(20);
    for (int r = 0; r < 1000; ++r) {
        for (auto& cell : row) cell = value + std::to_string(r);
        t.add_row(row);
    }
    return t;
}

}  // namespace

// A key in the editor with a grid on screen costs the frame what it costs
// with nothing in the results pane: the grid, laid out once for its table
// and size, is copied into later frames rather than measured again, and the
// bytes written for the key are the same, the editor's row alone.
TEST(SqlFrame, AKeyInTheEditorLeavesTheGridAsDrawn) {
    kvtest::FakeClock clock;
    // One plain ASCII value and one mixing multi-byte, two-cell and combining characters, so the
    // count covers text that needs real measuring.
    const std::string values[] = {"value ", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81 "};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const kv::db::ResultTable table = thousand_rows(value);
        struct KeyFrame {
            std::size_t measured;
            std::string written;
            std::vector<std::string> rows;
        };
        // Draws and flushes a first frame so the renderer holds what is on screen, then types "x"
        // and draws again. It records the clusters measured for that second frame, the bytes its
        // flush writes, and its rows.
        auto key_frame = [&](bool with_grid) {
            kv::App app = sql_app([&](kv::DatabaseState& d) {
                d.editor = kv::Editor({"select 1"}, 0, 8);
                if (with_grid) d.sql_result = table;
            });
            kv::tui::Renderer screen(kv::tui::Rect{0, 0, 200, 50});
            std::string written;
            kv::ui::draw(screen.buffer(), screen.area(), app, clock);
            screen.flush(written);
            kv::handle_key(app, kv::KeyPress::character(U'x'), clock);
            kv::ui::draw(screen.buffer(), screen.area(), app, clock);
            KeyFrame out{screen.buffer().clusters_measured(), {}, kvtest::frame_lines(screen.buffer())};
            screen.flush(out.written);
            return out;
        };
        const KeyFrame without = key_frame(false);
        const KeyFrame with = key_frame(true);
        // With the grid, the second frame may measure no more than without it, so the grid's text
        // is not measured again.
        EXPECT_LE(with.measured, without.measured);
        // The same bytes go out in both runs: only the editor row changed between the two frames.
        EXPECT_EQ(with.written, without.written);
        // The grid is on screen: its header, and its first row.
        EXPECT_TRUE(std::any_of(with.rows.begin(), with.rows.end(),
                                [](const std::string& row) { return row.find(" column0 ") != std::string::npos; }));
        EXPECT_TRUE(std::any_of(with.rows.begin(), with.rows.end(), [&](const std::string& row) {
            return row.find("\xE2\x94\x82  " + value.substr(0, 3)) != std::string::npos;
        }));
    }
}

// The grid kept from an earlier frame goes once the table changes.
TEST(SqlFrame, AGridDrawnBeforeFollowsItsTable) {
    // Each sql_rows call draws a fresh buffer from the same state. Rows in a 60 × 14 area: header
    // 6, types 7, first data row 8, blank 9, status 10.
    kv::DatabaseState db(kvtest::profile("shop"));
    db.sql_result = one_row();
    EXPECT_EQ(sql_rows(db, 60, 14)[10], " 1 row \xC2\xB7 3 ms");
    // The table is changed in place. A grid kept for it must notice the new row, which moves the
    // status line down to row 11.
    db.sql_result->add_row({"2", "gadget", "y"});
    EXPECT_EQ(sql_rows(db, 60, 14)[9], " 2    gadget y");
    // Only the elapsed time changes, and the status line must still show it.
    db.sql_result->elapsed_ms = 4;
    EXPECT_EQ(sql_rows(db, 60, 14)[11], " 2 rows \xC2\xB7 4 ms");
}
