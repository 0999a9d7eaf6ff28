#include "screens/sql.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include "app/keymap.h"
#include "config/config.h"
#include "format/cut.h"
#include "sanitize/sanitize.h"
#include "screens/line_parts.h"
#include "task_error/task_error.h"
#include "tui/layout.h"
#include "tui/styled_text.h"
#include "tui/widgets.h"

namespace kv::screens {
namespace {

using tui::Line;
using tui::Span;
namespace role = tui::role;

constexpr std::size_t kMinWidth = 4;
constexpr std::size_t kMaxCellWidth = 40;

// Narrows the columns by `excess` characters in total, one at a time from
// the widest (the rightmost of equals), never below kMinWidth. Worked out by
// level rather than character by character, so a wide result costs a few
// passes over the columns, not excess × columns.
void shrink(std::vector<std::size_t>& w, std::size_t excess) {
    // Characters it takes to bring every column down to `level`.
    auto cost = [&](std::size_t level) {
        std::size_t sum = 0;
        for (auto x : w) sum += x > level ? x - level : 0;
        return sum;
    };
    if (cost(kMinWidth) <= excess) {
        for (auto& x : w) x = std::min(x, kMinWidth);
        return;
    }
    // The lowest level the excess pays for in full; it lies above kMinWidth.
    std::size_t lo = kMinWidth + 1, hi = *std::max_element(w.begin(), w.end());
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (cost(mid) <= excess) hi = mid;
        else lo = mid + 1;
    }
    std::size_t left = excess - cost(lo);
    for (auto& x : w) x = std::min(x, lo);
    // What remains is less than one more level: the rightmost columns at the
    // level give one character each.
    for (std::size_t i = w.size(); i-- > 0 && left > 0;)
        if (w[i] == lo) --w[i], --left;
}

// The first `count` texts, text(i) for i below it, each fitted to its column,
// as far as a row `room` columns wide shows them: the cells past its edge
// are left out, so a result of many columns costs what the pane shows. The
// clusters are the renderer's, and a cluster is settled once text follows
// it, so each cell is walked once; cells stop only when what is settled
// already passes the edge, where the renderer has cut the line.
template <class TextAt>
std::string joined_cells(TextAt text, std::size_t count, const std::vector<std::size_t>& w, std::size_t room) {
    std::string out = " ";
    std::size_t settled = 0;        // bytes of out in clusters no later text can change
    std::size_t settled_width = 0;  // their columns
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += fit_cell(text(i), w[i]);
        tui::GraphemeIter it(std::string_view(out).substr(settled));
        tui::Grapheme g;
        std::size_t last_start = 0, last_width = 0;
        while (true) {
            const std::size_t start = it.offset();
            if (!it.next(g)) break;
            settled_width += last_width;
            last_start = start;
            last_width = g.width;
        }
        settled += last_start;
        if (settled_width > room + 2) break;
    }
    return out;
}

std::string joined_cells(const std::vector<std::string>& texts, std::size_t count, const std::vector<std::size_t>& w,
                         std::size_t room) {
    return joined_cells([&](std::size_t i) -> std::string_view { return texts[i]; }, count, w, room);
}

Line title_line(const DatabaseProfile& profile) {
    Span badge("read only", role::ok);
    switch (write_mode(profile)) {
        case WriteMode::ReadOnly: break;
        case WriteMode::AskFirst: badge = Span("writes on \xC2\xB7 PROD asks first", role::warn); break;
        case WriteMode::WritesOn: badge = Span("writes on", role::warn); break;
    }
    return Line{Span("SQL", role::title), Span("   "), std::move(badge),
                Span("   " + hint_key(KeyAction::RunQuery) + " or Ctrl-Enter runs \xC2\xB7 Esc leaves the editor",
                     role::hint)};
}

// The start of `text` that a row `columns` wide shows, with a little more:
// the renderer cuts it at the edge, so drawing a long line costs what the row
// shows, not what the line holds. The clusters are the renderer's; the margin
// covers a mark that the span's leading space takes into its cluster.
std::string_view visible_start(std::string_view text, std::size_t columns) {
    tui::GraphemeIter it(text);
    tui::Grapheme g;
    std::size_t used = 0;
    std::size_t end = 0;
    while (it.next(g)) {
        if (g.width > 0 && used > columns + 2) break;
        used += g.width;
        end = it.offset();
    }
    return text.substr(0, end);
}

// The first `rows` display lines of the editor, each cut to what `columns`
// show: the box shows no more, and a long line or a large paste need not be
// copied into cells nobody sees.
std::vector<Line> editor_lines(const Editor& editor, std::size_t rows, std::size_t columns) {
    if (editor.empty())
        return {Line{Span(" ", role::selected), Span("SELECT * FROM \xE2\x80\xA6 then F5", role::placeholder)}};
    std::vector<Line> out;
    for (std::size_t r = 0; r < editor.line_count() && r < rows; ++r) {
        const auto [before, rest] = editor.line(r);
        if (r != editor.row()) {
            out.push_back(Line{Span(" " + std::string(visible_start(before, columns)))});
            continue;
        }
        const std::string_view shown = visible_start(before, columns);
        if (shown.size() < before.size()) {
            // The cursor lies past the right edge.
            out.push_back(Line{Span(" " + std::string(shown))});
            continue;
        }
        const std::string_view at = rest.empty() ? std::string_view(" ") : utf8::take(rest, 1);
        const std::string_view after = rest.empty() ? std::string_view() : rest.substr(at.size());
        out.push_back(Line{Span(" " + std::string(before)), Span(std::string(at), role::selected),
                           Span(std::string(visible_start(after, columns)))});
    }
    return out;
}

// The results pane shows, first to last: the prod confirmation, "Running…",
// the error, the grid, the placeholder. The grid alone is kept as drawn.
bool shows_grid(const DatabaseState& db) {
    return db.sql_result && !db.confirm_input && !db.sql_busy && !db.sql_error;
}

std::string_view error_guidance(const TaskError& error) {
    switch (error.kind) {
        case TaskErrorKind::EnvMissing: return " Export the variable this database references, then restart kavlin.";
        case TaskErrorKind::TimedOut:
            if (error.server_went_silent)
                return " The server stopped answering within the limit. Check its load, then retry.";
            [[fallthrough]];
        case TaskErrorKind::ConnectionFailed:
            return " kavlin could not reach this database. Check its connection, then run again.";
        case TaskErrorKind::ConnectionLost: return " The session with this database ended; the next run opens a new one.";
        default: return " Fix the query and run it again.";
    }
}

std::vector<Line> results_lines(const DatabaseState& db, std::uint16_t width, std::uint16_t height) {
    const std::string& name = db.profile.name;
    if (db.confirm_input)
        return {Line{Span(" This writes to " + name + ", a PROD database.", role::warn.add(tui::Modifier::Bold))},
                Line{},
                Line{Span(" Type its name to run it, or Esc to go back: " + name, role::hint)},
                Line{Span(" > " + TextInput::fit_end(sanitize(db.confirm_input->text()), tui::saturating_sub(width, 4))),
                     Span("\xE2\x96\x88", role::cursor)}};
    if (db.sql_busy) return {Line{Span(" Running\xE2\x80\xA6", role::accent)}};
    if (db.sql_error)
        return {Line{Span(" " + fmt_task_error(*db.sql_error), role::error)}, Line{},
                Line{Span(std::string(error_guidance(*db.sql_error)), role::hint)}};
    if (shows_grid(db)) return draw_sql_results(*db.sql_result, width, height);
    return {Line{Span(" Results appear here. Every statement runs in a transaction with a 30s timeout.", role::hint)}};
}

// The grid as drawn into a pane of one size, kept with its table, so that a
// frame in which only the editor, a dialog or the status changed copies the
// grid's cells instead of laying out and measuring its text again. The
// rows change only by being added, which drops it; the fields a table holds
// in the open are compared whole (a few short strings), so a table changed
// by hand is drawn afresh.
struct DrawnGrid final : db::ResultTable::ViewMemo {
    std::uint16_t width = 0, height = 0;
    std::vector<std::string> columns, column_types;
    std::optional<std::string> status;
    std::uint64_t elapsed_ms = 0;
    bool truncated = false;
    std::size_t rows = 0;
    tui::Buffer cells;

    DrawnGrid(const db::ResultTable& t, std::uint16_t w, std::uint16_t h)
        : width(w), height(h), columns(t.columns), column_types(t.column_types), status(t.status),
          elapsed_ms(t.elapsed_ms), truncated(t.truncated), rows(t.row_count()), cells(tui::Rect{0, 0, w, h}) {
        tui::Paragraph(draw_sql_results(t, w, h)).render(cells.area(), cells);
    }

    bool drew(const db::ResultTable& t, std::uint16_t w, std::uint16_t h) const {
        return width == w && height == h && rows == t.row_count() && elapsed_ms == t.elapsed_ms &&
               truncated == t.truncated && status == t.status && columns == t.columns &&
               column_types == t.column_types;
    }
};

}  // namespace

void draw_results_grid(tui::Buffer& frame, tui::Rect area, const db::ResultTable& table) {
    if (area.empty()) return;
    auto& slot = table.view_memo();
    const auto* drawn = dynamic_cast<const DrawnGrid*>(slot.get());
    if (!drawn || !drawn->drew(table, area.width, area.height)) {
        auto made = std::make_shared<const DrawnGrid>(table, area.width, area.height);
        drawn = made.get();
        slot = std::move(made);
    }
    frame.copy_block(drawn->cells, area.x, area.y);
}

std::vector<std::size_t> result_column_widths(const db::ResultTable& table, std::size_t available) {
    const std::size_t n = table.columns.size();
    std::vector<std::size_t> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = std::max(kMinWidth, utf8::count(table.columns[i]));
    // Every column some row has a cell in is as wide as its widest cell, up to
    // kMaxCellWidth; the table knows its widest cells, so no frame reads them.
    const auto widest = table.widest();
    for (std::size_t j = 0; j < n && j < widest.size(); ++j)
        w[j] = std::min(kMaxCellWidth, std::max<std::size_t>(w[j], widest[j]));
    if (n == 0) return w;
    const std::size_t need = std::accumulate(w.begin(), w.end(), std::size_t(0)) + (n - 1);
    if (need <= available) return w;
    const std::size_t excess = need - available;
    if (n == 1) w[0] = w[0] > kMinWidth + excess ? w[0] - excess : kMinWidth;
    else shrink(w, excess);
    return w;
}

std::vector<Line> draw_sql_results(const db::ResultTable& table, std::uint16_t width, std::size_t max_lines) {
    const std::string ms = std::to_string(table.elapsed_ms) + " ms";
    std::vector<Line> lines;
    if (table.columns.empty()) {
        if (max_lines > 0) lines.push_back(Line{Span(" " + table.status.value_or("done") + " \xC2\xB7 " + ms, role::hint)});
        return lines;
    }

    const std::size_t available = width >= 2 ? width - 2u : 0u;
    const std::size_t n = table.columns.size();
    // The widths follow every row, so they are worked out once per table and
    // room, not once per frame.
    auto& memo = table.column_widths_memo();
    if (memo.room != available || memo.columns != n) {
        memo.widths = result_column_widths(table, available);
        memo.room = available;
        memo.columns = n;
    }
    const auto& w = memo.widths;
    lines.reserve(std::min(table.row_count() + 4, max_lines));
    lines.push_back(Line{Span(joined_cells(table.columns, n, w, width), role::title)});
    lines.push_back(
        Line{Span(joined_cells(table.column_types, std::min(n, table.column_types.size()), w, width), role::hint)});
    for (std::size_t r = 0; r < table.row_count() && lines.size() < max_lines; ++r)
        lines.push_back(Line{Span(joined_cells([&](std::size_t j) { return table.cell(r, j); },
                                               std::min(n, table.cell_count(r)), w, width))});
    if (lines.size() < max_lines) lines.emplace_back();
    if (lines.size() < max_lines) {
        const std::size_t rows = table.row_count();
        std::string status = " " + std::to_string(rows) + " row" + (rows == 1 ? "" : "s") + " \xC2\xB7 " + ms;
        if (table.truncated) status += " \xC2\xB7 truncated \xE2\x80\x94 add a LIMIT to see the rest";
        lines.push_back(Line{Span(std::move(status), role::hint)});
    }
    if (lines.size() > max_lines) lines.resize(max_lines);
    return lines;
}

void draw_sql_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db) {
    // Signed: in a tiny area "height − 4" must not wrap around.
    const std::int64_t wanted = std::int64_t(db.editor.line_count()) + 2;
    const std::int64_t most = std::max<std::int64_t>(std::int64_t(area.height) - 4, 5);
    const auto box_height = std::uint16_t(std::clamp<std::int64_t>(wanted, 5, most));
    const auto parts = tui::vertical(
        area, {tui::Constraint::length(1), tui::Constraint::length(box_height), tui::Constraint::min(0)});

    tui::Paragraph({title_line(db.profile)}).render(parts[0], frame);
    tui::Block box;
    box.borders(tui::Borders::All).title(Line(" query "));
    box.render(parts[1], frame);
    const tui::Rect text_area = box.inner(parts[1]);
    tui::Paragraph(editor_lines(db.editor, text_area.height, text_area.width)).render(text_area, frame);
    // The grid, when it is what the pane shows, is copied as drawn before.
    if (shows_grid(db))
        draw_results_grid(frame, parts[2], *db.sql_result);
    else tui::Paragraph(results_lines(db, parts[2].width, parts[2].height)).render(parts[2], frame);
}

}  // namespace kv::screens
