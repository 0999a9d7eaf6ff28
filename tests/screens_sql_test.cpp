/*
 * Checks the SQL result grid's two entry points. result_column_widths is compared with a
 * step-by-step narrowing model on fixed cases and on 2000 seeded random cases. draw_sql_results is
 * checked for its header, type, row and status lines, for building only the first n lines, for
 * cutting long cells, for binary float8 text, and for rows that leave out cells past the pane's
 * edge. That last check renders both outputs into buffers and compares them cell by cell.
 */
#include "db/cells.h"
#include "format/cut.h"
#include "screens/sql.h"
#include "tui/widgets.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>

using kv::db::ResultTable;
using kv::screens::draw_sql_results;
using kv::screens::result_column_widths;

namespace {

// The narrowing as stated: one character at a time from the widest column,
// the rightmost of equals, until the excess is gone or the widest is below 5.
std::vector<std::size_t> narrow_step_by_step(std::vector<std::size_t> w, std::size_t available) {
    // Each column plus one separator between neighbours. Callers here always pass at least one
    // width, so size() − 1 does not wrap.
    std::size_t need = std::accumulate(w.begin(), w.end(), std::size_t(0)) + w.size() - 1;
    if (need <= available) return w;
    std::size_t e = need - available;
    // A single column takes the whole excess but stops at 4: {40} in 30 gives 30, and {40} in 2
    // gives 4.
    if (w.size() == 1) {
        w[0] = std::max<std::size_t>(4, w[0] > e ? w[0] - e : 0);
        return w;
    }
    while (e > 0) {
        std::size_t widest = 0;
        // The >= makes the last of equal widths win, so ties shrink from the right.
        for (std::size_t i = 0; i < w.size(); ++i)
            if (w[i] >= w[widest]) widest = i;
        // Every start width is at least 4, so a widest below 5 means all columns sit at 4 and no
        // more can be taken.
        if (w[widest] < 5) break;
        --w[widest];
        --e;
    }
    return w;
}

// One row of x cells with one-character column names, so only the cells set each column's width.
ResultTable table_of_widths(const std::vector<std::size_t>& widths) {
    ResultTable t;
    std::vector<std::string> row;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        t.columns.push_back("c");
        row.push_back(std::string(widths[i], 'x'));
    }
    t.add_row(row);
    return t;
}

// Joins each line's spans into plain text so lines compare as strings.
std::vector<std::string> texts(const std::vector<kv::tui::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        std::string s;
        for (const auto& span : l.spans) s += span.text;
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(ResultGrid, ColumnWidths) {
    struct Case {
        const char* label;
        std::vector<std::size_t> cells;  // the widest cell of each column
        std::size_t available;
        std::vector<std::size_t> want;
    };
    // Traces: in "fits", need is 10 + 4 + 1 = 15 ≤ 80 and 3 only rises to the minimum 4. In
    // "widest first", 62 − 50 = 12 steps take 30 down to 20, then the right 20 to 19, then the
    // left to 19. In "nothing available", the steps stop once both are 4.
    const Case cases[] = {
        {"fits", {10, 3}, 80, {10, 4}},
        {"cell widths stop at 40", {60}, 80, {40}},
        {"two 40s in 48", {40, 40}, 48, {24, 23}},
        {"one column loses the excess", {40}, 30, {30}},
        {"one column stops at 4", {40}, 2, {4}},
        {"twenty columns all at 4 and still too wide", std::vector<std::size_t>(20, 10), 38, std::vector<std::size_t>(20, 4)},
        {"widest first, then the rightmost of equals", {30, 10, 20}, 50, {19, 10, 19}},
        {"nothing available", {5, 5}, 0, {4, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(result_column_widths(table_of_widths(c.cells), c.available), c.want) << c.label;
}

TEST(ResultGrid, NarrowingMatchesStepByStep) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        // 1 to 12 columns of 0 to 44 cells each, 0 to 199 cells available, seeded for repeatable
        // rounds.
        std::vector<std::size_t> cells(1 + rng() % 12);
        for (auto& w : cells) w = rng() % 45;
        const std::size_t available = rng() % 200;
        const ResultTable t = table_of_widths(cells);
        std::vector<std::size_t> start;
        // Mirrors the starting widths the grid is expected to use, each cell width clamped into 4
        // to 40.
        for (auto w : cells) start.push_back(std::min<std::size_t>(40, std::max<std::size_t>(4, w)));
        ASSERT_EQ(result_column_widths(t, available), narrow_step_by_step(start, available))
            << "round " << round << " available " << available;
    }
}

TEST(ResultGrid, ColumnNamesCountWhenNoRowIsWider) {
    ResultTable t;
    t.columns = {std::string(50, 'n'), "id"};
    // With no rows, the 50-character name keeps all 50 cells. Once a row exists, the same column
    // is capped at 40.
    EXPECT_EQ(result_column_widths(t, 200), (std::vector<std::size_t>{50, 4}));
    t.add_row({"a", "b"});
    EXPECT_EQ(result_column_widths(t, 200), (std::vector<std::size_t>{40, 4}));
}

TEST(ResultGrid, Lines) {
    ResultTable one;
    one.elapsed_ms = 3;
    one.columns = {"n"};
    one.column_types = {"int4"};
    one.add_row({"1"});
    // Lines in order: header, types, each row, a blank line, then the status with its row count
    // and elapsed time, padded to the 4-cell minimum.
    EXPECT_EQ(texts(draw_sql_results(one, 80)),
              (std::vector<std::string>{" n   ", " int4", " 1   ", "", " 1 row \xC2\xB7 3 ms"}));

    ResultTable none;
    none.elapsed_ms = 7;
    // Without columns there is only a status line: "done" while status is empty, otherwise the
    // status text itself.
    EXPECT_EQ(texts(draw_sql_results(none, 80)), (std::vector<std::string>{" done \xC2\xB7 7 ms"}));
    none.status = "0 rows";
    EXPECT_EQ(texts(draw_sql_results(none, 80)), (std::vector<std::string>{" 0 rows \xC2\xB7 7 ms"}));

    ResultTable many;
    many.elapsed_ms = 12;
    many.columns = {"id"};
    for (int i = 0; i < 1000; ++i) many.add_row({"x"});
    many.truncated = true;
    // A truncated result adds a hint to the status line after the row count.
    EXPECT_EQ(texts(draw_sql_results(many, 80)).back(),
              " 1000 rows \xC2\xB7 12 ms \xC2\xB7 truncated \xE2\x80\x94 add a LIMIT to see the rest");

    ResultTable untyped;
    untyped.columns = {"a", "b"};
    untyped.add_row({"1"});
    untyped.add_row({"1", "2", "3"});
    const auto lines = texts(draw_sql_results(untyped, 80));
    EXPECT_EQ(lines[1], " ");  // no type names
    EXPECT_EQ(lines[2], " 1   ");  // a short row fills only its own cells
    EXPECT_EQ(lines[3], " 1    2   ");  // cells past the last column are left out
}

TEST(ResultGrid, OnlyTheLinesAskedForAreBuilt) {
    ResultTable t;
    t.elapsed_ms = 5;
    t.columns = {"id", "name"};
    t.column_types = {"int4", "text"};
    t.add_row({"1", "a"});
    t.add_row({"2", "a rather longer name"});
    t.add_row({"3", "c"});
    ResultTable none;
    none.status = "UPDATE 3";
    for (const ResultTable* table : {&t, &none}) {
        // The full output is the reference. Asking for n lines must give exactly its first n, and
        // n past the end gives them all.
        const auto whole = texts(draw_sql_results(*table, 60));
        for (std::size_t n = 0; n <= whole.size() + 2; ++n) {
            SCOPED_TRACE(n);
            // The widths still follow every row, also those not built.
            const auto first = std::vector<std::string>(whole.begin(), whole.begin() + std::ptrdiff_t(std::min(n, whole.size())));
            EXPECT_EQ(texts(draw_sql_results(*table, 60, n)), first);
        }
    }
}

TEST(ResultGrid, LongCellIsCutWithAnEllipsis) {
    ResultTable t;
    t.columns = {"c"};
    t.add_row({std::string(60, 'x')});
    // 39 characters and an ellipsis fill the 40-cell cap.
    EXPECT_EQ(texts(draw_sql_results(t, 80))[2], " " + std::string(39, 'x') + "\xE2\x80\xA6");
}

TEST(ResultGrid, TinyAndHugeFloatsShowWholeInOneColumn) {
    // Writes the double's 64 bits into 8 bytes, most significant first, and turns them into cell
    // text through the binary path.
    auto float8_cell = [](double d) {
        std::string raw(8, '\0');
        auto bits = std::bit_cast<std::uint64_t>(d);
        for (int i = 7; i >= 0; --i, bits >>= 8) raw[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
        return kv::db::cell_text(701, kv::db::ValueFormat::Binary, raw);
    };
    ResultTable t;
    t.columns = {"x"};
    t.column_types = {"float8"};
    t.add_row({float8_cell(1e-300)});
    t.add_row({float8_cell(1e300)});
    const auto lines = texts(draw_sql_results(t, 80));
    EXPECT_EQ(lines[2], " 1e-300");
    EXPECT_EQ(lines[3], " 1e+300");
}

TEST(ResultGrid, RowsLeaveOutTheCellsPastTheEdgeButDrawTheSame) {
    // Each row built in full, every cell fitted to its column, as the grid
    // built it before it left out what lies past the pane's edge.
    auto whole_lines = [](const ResultTable& t, std::uint16_t width) {
        // Builds each header and data line with fit_cell for every column, whatever the pane
        // width, and keeps draw_sql_results' own type and status lines.
        const auto w = result_column_widths(t, width - 2u);
        std::vector<kv::tui::Line> out = draw_sql_results(t, width);
        auto joined = [&](auto text, std::size_t n) {
            std::string s = " ";
            for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + kv::fit_cell(text(i), w[i]);
            return s;
        };
        out[0].spans[0].text = joined([&](std::size_t i) { return std::string_view(t.columns[i]); }, t.columns.size());
        // Data row r is line r + 2, after the header and the types line.
        for (std::size_t r = 0; r < t.row_count(); ++r)
            out[r + 2].spans[0].text = joined([&](std::size_t i) { return t.cell(r, i); }, t.cell_count(r));
        return out;
    };
    auto table = [](std::size_t columns, const std::vector<std::string>& cells) {
        ResultTable t;
        for (std::size_t i = 0; i < columns; ++i) t.columns.push_back("c" + std::to_string(i));
        for (const auto& cell : cells) t.add_row(std::vector<std::string>(columns, cell));
        return t;
    };
    struct Case {
        const char* what;
        ResultTable table;
    };
    const Case cases[] = {
        {"1,600 columns of plain text", table(1600, {"abcdefgh", "x"})},
        {"wide characters meeting the edge", table(300, {"\u4e2d\u6587\u4e2d\u6587\u4e2d", "a\u4e2d"})},
        {"cells that open with a combining mark", table(300, {"\u0301\u0301\u0301\u0301\u0301\u0301", "\u0301a"})},
        {"zero-width cells", table(300, {"\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b"})},
    };
    for (const auto& c : cases) {
        for (std::uint16_t width : {std::uint16_t(20), std::uint16_t(79), std::uint16_t(80)}) {
            SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width));
            const auto lines = draw_sql_results(c.table, width);
            const auto whole = whole_lines(c.table, width);
            ASSERT_EQ(lines.size(), whole.size());
            kv::tui::Buffer drawn(kv::tui::Rect{0, 0, width, std::uint16_t(lines.size())});
            kv::tui::Buffer want(kv::tui::Rect{0, 0, width, std::uint16_t(lines.size())});
            // Both outputs are rendered into equal buffers; every cell must match, so leaving out
            // off-screen cells changes nothing that is drawn.
            kv::tui::Paragraph(lines).render(drawn.area(), drawn);
            kv::tui::Paragraph(whole).render(want.area(), want);
            for (std::uint16_t y = 0; y < lines.size(); ++y)
                for (std::uint16_t x = 0; x < width; ++x) ASSERT_EQ(drawn.cell(x, y), want.cell(x, y)) << x << "," << y;
            // Past the edge a row holds a few cells at most, not every column.
            for (const auto& t : texts(lines)) EXPECT_LT(kv::utf8::count(t), 4u * width);
        }
    }
}
