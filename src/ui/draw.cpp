/*
 * Lays out and draws one whole frame. When they apply, a too-small notice or an empty-state page
 * replaces everything. Otherwise it draws a header row, a sidebar or a one-line database strip,
 * the open database's tab bar and body, and a status row, with the help, palette and add-database
 * overlays painted last on top. Each step that shows something clickable appends to
 * app.hit_regions, which draw clears first, so the regions describe the frame just drawn. Overlays
 * come after the panes, so they cover them and their regions follow the panes' regions in the
 * list.
 */
#include "ui/draw.h"

#include <algorithm>
#include <optional>
#include <string>

#include "sanitize/sanitize.h"
#include "screens/looks.h"
#include "tui/layout.h"
#include "tui/widgets.h"
#include "ui/overlays.h"
#include "ui/sidebar.h"
#include "ui/spans.h"
#include "ui/tab_bar.h"
#include "ui/tab_body.h"
#include "ui/top_text.h"
#include "util/utf8.h"

namespace kv::ui {

namespace role = tui::role;
using tui::Constraint;

namespace {

// Below 80 by 24 the whole frame is replaced by a notice that quotes these two numbers.
constexpr std::uint16_t min_width = 80;
constexpr std::uint16_t min_height = 24;
// From 100 columns up, the sidebar takes 25 columns plus one for its border line. Narrower frames
// get a one-line database strip instead.
constexpr std::uint16_t sidebar_from_width = 100;
constexpr std::uint16_t sidebar_width = 25;

void draw_minimum_size(tui::Buffer& frame, tui::Rect area) {
    draw_top_text(frame, area,
                  {tui::Line("Terminal too small."), tui::Line(""), tui::Line("Minimum recommended size:", role::hint),
                   tui::Line(std::to_string(min_width) + " × " + std::to_string(min_height))});
}

void draw_empty_state(tui::Buffer& frame, tui::Rect area) {
    draw_top_text(frame, area,
                  {
                      tui::Line("kavlin", role::title),
                      tui::Line(""),
                      tui::Line("No databases added yet."),
                      tui::Line(""),
                      tui::Line("Add your current database:", role::hint),
                      tui::Line(""),
                      tui::Line("  kavlin add production"),
                      tui::Line(""),
                      tui::Line("Or:", role::hint),
                      tui::Line(""),
                      tui::Line("  kavlin add production --env PROD_DATABASE_URL"),
                      tui::Line(""),
                      tui::Line({{"[a]", role::title},
                                 {" Add database   "},
                                 {"[:]", role::title},
                                 {" Commands   "},
                                 {"[?]", role::title},
                                 {" Help   "},
                                 {"[q]", role::title},
                                 {" Quit"}}),
                  });
}

void draw_header(tui::Buffer& frame, tui::Rect area, App& app) {
    constexpr std::string_view hint = "^K commands  ? help ";
    constexpr std::size_t clickable = 12;  // "^K commands "; "? help" is not a button
    SpanRow row;
    row.push(" kavlin ", role::title);
    if (const DatabaseState* db = app.open_database()) {
        row.push("  ▸ " + db->profile.name);
        if (auto badge = screens::stage_badge(db->profile)) {
            row.push("  ");
            row.push(std::string(badge->label), badge->style);
        }
    }
    // The padding fills the gap so that the hint ends at the right edge. The count is computed
    // signed, so a name wider than the area yields a negative count instead of wrapping around.
    row.fill(std::ptrdiff_t(area.width) - std::ptrdiff_t(row.chars() + utf8::count(hint)));
    // push returns the column the hint starts at, and that column places the click region over the
    // hint's first 12 characters.
    const std::size_t at =
        row.push(std::string(hint), screens::hovered_if(role::hint, is_hovered(app, HitTarget::commands())));
    frame.set_line(area.x, area.y, row.take(), area.width);
    push_region(app, area.x + at, area.y, clickable, 1, HitTarget::commands());
}

void draw_status_line(tui::Buffer& frame, tui::Rect area, const App& app) {
    const DatabaseState* db = app.open_database();
    const std::string prompt = (db ? db->profile.name : std::string("kavlin")) + " > ";
    // What is typed may be a pasted question holding a connection string.
    std::string input = sanitize(app.command_input.text());
    const bool cursor = app.mode == UiMode::CommandBar;
    const std::optional<std::string> error =
        app.command_error ? std::optional(sanitize(*app.command_error)) : std::nullopt;  // it may quote what was typed
    const std::size_t around = utf8::count(prompt) + (cursor ? 1 : 0);
    // Only input that overflows is trimmed. The room left is the width minus the prompt, the
    // cursor and, when an error shows, its text and three-space gap, clamped at zero. For width
    // 80, a seven-character prompt, the cursor and a 20-character error, the input keeps 49
    // characters.
    if (around + utf8::count(input) > area.width) {
        const std::size_t after = error ? 3 + utf8::count(*error) : 0;
        input = TextInput::fit_end(std::move(input), area.width - std::min<std::size_t>(area.width, around + after));
    }
    SpanRow row;
    row.push(prompt, role::hint);
    row.push(std::move(input));
    if (cursor) row.push("█", role::cursor);
    if (error) {
        row.push("   ");
        row.push(*error, role::error);
    }
    frame.set_line(area.x, area.y, row.take(), area.width);
}

void draw_notice(tui::Buffer& frame, tui::Rect area, const App& app, const Clock& clock) {
    // A notice shows only while the monotonic clock is before its expiry; this function does not
    // clear an expired one.
    if (!app.notice || !(clock.mono() < app.notice->expires_at)) return;
    // The box holds the text plus a space on each side, clipped to the area width and
    // right-aligned in the row. draw calls this after the status line, so the notice covers the
    // line's right end.
    const std::size_t w = std::min<std::size_t>(utf8::count(app.notice->text) + 2, area.width);
    const tui::Rect box{std::uint16_t(area.right() - w), area.y, std::uint16_t(w), 1};
    frame.clear(box);
    frame.set_string(box.x, box.y, " " + app.notice->text + " ", role::notice, box.width);
}

// With the help overlay or the palette asked for, the frame is drawn even
// without databases: the overlay needs it as its background, and the keys it
// takes must show where they go.
bool overlay_open(const App& app) {
    return app.mode == UiMode::Help || (app.mode == UiMode::Palette && app.palette);
}

}  // namespace

void draw(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    // Cleared before any early return, so a too-small frame or the empty-state page leaves no
    // clickable regions from the previous frame.
    app.hit_regions.clear();
    if (area.width < min_width || area.height < min_height) {
        draw_minimum_size(frame, area);
        return;
    }
    // With no databases the empty page replaces the frame, unless the add dialog or an overlay is
    // open and needs the frame drawn behind it.
    if (app.databases.empty() && !app.add_form && !overlay_open(app)) {
        draw_empty_state(frame, area);
        return;
    }

    // Header row, body, status row.
    const auto rows = tui::vertical(area, {Constraint::length(1), Constraint::min(0), Constraint::length(1)});
    draw_header(frame, rows[0], app);

    tui::Rect main;
    if (area.width >= sidebar_from_width) {
        const auto cols = tui::horizontal(
            rows[1], {Constraint::length(sidebar_width), Constraint::length(1), Constraint::min(0)});
        draw_sidebar(frame, cols[0], app, clock);
        tui::Block().borders(tui::Borders::Left).border_style(role::hint).render(cols[1], frame);
        main = cols[2];
    } else {
        const auto parts = tui::vertical(rows[1], {Constraint::length(1), Constraint::min(0)});
        draw_database_strip(frame, parts[0], app);
        main = parts[1];
    }

    // Tab bar, a one-row top border, then the tab body. With no open database only the bar and the
    // border are drawn.
    const auto pane = tui::vertical(main, {Constraint::length(1), Constraint::length(1), Constraint::min(0)});
    draw_tab_bar(frame, pane[0], app, clock);
    tui::Block().borders(tui::Borders::Top).border_style(role::hint).render(pane[1], frame);
    if (const DatabaseState* db = app.open_database()) {
        // The view strip is the frame's; the health tab's body goes below it.
        if (db->tab == Tab::HealthTool) {
            const auto strip = tui::vertical(pane[2], {Constraint::length(1), Constraint::min(0)});
            draw_view_strip(frame, strip[0], app, *db);
        }
        draw_tab_body(frame, pane[2], app, clock);
    }

    draw_status_line(frame, rows[2], app);
    draw_notice(frame, rows[2], app, clock);

    // Overlays are drawn last and in this order, so if more than one is set, the add dialog lies
    // over the palette and the help.
    if (app.mode == UiMode::Help) draw_help_overlay(frame, area);
    if (app.mode == UiMode::Palette && app.palette) draw_palette_overlay(frame, area, app);
    if (app.add_form) draw_add_database_dialog(frame, area, app);
}

}  // namespace kv::ui
