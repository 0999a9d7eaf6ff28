/*
 * Draws the overlays that sit on top of a frame: the help box built from the key bindings table,
 * the command palette with its filtered items, and the add-database dialog. Each clears a box and
 * draws a border with open_box, then renders a paragraph inside it. The palette and the dialog
 * also push hit regions for their rows and buttons, at positions worked out to match the lines
 * they render. A change to those lines must therefore move the regions with them.
 */
#include "ui/overlays.h"

#include <algorithm>
#include <vector>

#include "app/keymap.h"
#include "app/palette_items.h"
#include "format/cut.h"
#include "sanitize/sanitize.h"
#include "screens/looks.h"
#include "tui/layout.h"
#include "tui/widgets.h"
#include "ui/spans.h"

namespace kv::ui {

namespace role = tui::role;

namespace {

// Clears the box and draws its border; returns the area inside.
tui::Rect open_box(tui::Buffer& frame, tui::Rect box, std::string title) {
    // Clearing first keeps the panes behind from showing through the box's blank cells.
    tui::Clear{}.render(box, frame);
    tui::Block block;
    block.borders(tui::Borders::All).title(tui::Line(std::move(title)));
    block.render(box, frame);
    return block.inner(box);
}

// Splits on newlines without a final empty piece: "a\n\nb\n" gives "a", "", "b", and an empty text
// gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

struct Section {
    KeyScope scope;
    const char* title;
};
// Sections print in this order. A binding is listed only under the section with its scope, so a
// scope missing from this table keeps its bindings out of the help.
constexpr Section help_sections[] = {
    {KeyScope::Navigation, "NAVIGATION"}, {KeyScope::Sidebar, "SIDEBAR"},  {KeyScope::Overview, "OVERVIEW"},
    {KeyScope::RuvokTab, "RUVOK TAB"},    {KeyScope::SqlTab, "SQL TAB"},   {KeyScope::DataTab, "DATA TAB"},
    {KeyScope::BranchesTab, "BRANCHES TAB"}, {KeyScope::General, "GENERAL"},
};


// While a test runs, or once one has a result, the line shows that state in place of the buttons,
// and no button regions are pushed.
tui::Line action_line(App& app, const AddDatabaseForm& form, tui::Rect row) {
    if (form.busy) return tui::Line("◌ testing...", role::accent);
    if (form.status) {
        if (const auto* ok = std::get_if<std::string>(&*form.status)) return tui::Line(*ok, role::ok);
        const auto& error = std::get<TaskError>(*form.status);
        // A missing variable and a refused input say all in their detail.
        const bool detail_only = error.kind == TaskErrorKind::EnvMissing || error.kind == TaskErrorKind::BadInvocation;
        return tui::Line(detail_only ? error_detail(error) : fmt_task_error(error), role::error);
    }
    const bool active = app.mode == UiMode::AddDatabase;
    // Hover is shown only while the dialog has the input mode, so a pointer over a button lights
    // nothing while another mode is active.
    auto button = [&](tui::Style style, HitTarget target) {
        return screens::hovered_if(style, active && is_hovered(app, target));
    };
    SpanRow line;
    const std::size_t test = line.push("[ Test ]", button(role::accent, HitTarget::test_button()));
    line.push("  Ctrl+T    ");
    const std::size_t add = line.push("[ Add ]", button(role::ok, HitTarget::add_button()));
    line.push("  Enter    ");
    const std::size_t cancel = line.push("[ Cancel ]", button(role::hint, HitTarget::cancel_button()));
    line.push("  Esc");
    // The region widths equal the labels' lengths, 8, 7 and 10 characters, placed at the columns
    // push returned.
    push_region(app, row.x + test, row.y, 8, 1, HitTarget::test_button());
    push_region(app, row.x + add, row.y, 7, 1, HitTarget::add_button());
    push_region(app, row.x + cancel, row.y, 10, 1, HitTarget::cancel_button());
    return line.take();
}

}  // namespace

std::string help_text() {
    // Sections are separated by a blank line. Each binding's keys, joined with " / ", are padded
    // to 18 characters before its help text.
    std::string text = "kavlin\n";
    for (const auto& section : help_sections) {
        text += "\n";
        text += section.title;
        text += "\n";
        for (const auto& binding : KEY_BINDINGS) {
            if (binding.scope != section.scope) continue;
            std::string keys;
            for (std::size_t k = 0; k < binding.keys.size(); ++k) {
                if (k) keys += " / ";
                keys += binding.keys[k];
            }
            text += pad_chars(keys, 18) + " " + std::string(binding.help) + "\n";
        }
    }
    return text;
}

void draw_help_overlay(tui::Buffer& frame, tui::Rect screen) {
    const std::string text = help_text();
    std::vector<tui::Line> lines;
    for (auto line : split_lines(text)) lines.emplace_back(std::string(line));
    // Two rows are added for the border, capped at the screen height; the paragraph clips what
    // does not fit.
    const auto height = std::uint16_t(std::min<std::size_t>(screen.height, lines.size() + 2));
    const tui::Rect inner = open_box(frame, tui::centered(screen, 50, height), " help — any key closes ");
    tui::Paragraph(std::move(lines)).render(inner, frame);
}

void draw_palette_overlay(tui::Buffer& frame, tui::Rect screen, App& app) {
    if (!app.palette) return;
    const auto items = palette_items(app.databases);
    const auto matches = filter_palette(items, app.palette->query.text());
    const std::size_t shown = palette_shown_rows(matches.size());
    const std::size_t highlighted = palette_highlighted_row(app.palette->selected, shown);

    // Two rows below the top, never into the last two rows of the screen.
    const tui::Rect column = tui::center_horizontally(screen, 60);
    const std::uint16_t top = tui::saturating_add(screen.y, 2);
    const std::uint16_t room = tui::saturating_sub(screen.bottom(), std::uint32_t(top) + 2);
    // The height is the shown rows plus 4 (two border rows, the query line and the blank), capped
    // by the room left above the last two screen rows.
    const tui::Rect box{column.x, top, column.width, std::uint16_t(std::min<std::size_t>(shown + 4, room))};
    const tui::Rect inner = open_box(frame, box, " commands ");

    std::vector<tui::Line> lines;
    const std::size_t query_room = tui::saturating_sub(inner.width, 3);  // "> " and the cursor
    lines.push_back(tui::Line(
        {{"> ", role::hint}, {TextInput::fit_end(sanitize(app.palette->query.text()), query_room)}, {"█", role::cursor}}));
    lines.emplace_back("");
    for (std::size_t i = 0; i < shown; ++i) {
        tui::Style style = i == highlighted ? role::selected : tui::Style{};
        style = screens::hovered_if(style, is_hovered(app, HitTarget::palette_row(i)));
        // matches holds indices into items, in filtered order.
        lines.emplace_back(" " + items[matches[i]].label + " ", style);
        // Item i sits below the top border, the query line and the blank, so at box.y + 3 + i. It
        // spans the box's width inside the borders.
        push_region(app, std::size_t(box.x) + 1, std::size_t(box.y) + 3 + i, tui::saturating_sub(box.width, 2), 1,
                    HitTarget::palette_row(i));
    }
    tui::Paragraph(std::move(lines)).render(inner, frame);
}

tui::Line dialog_field_line(AddFormField field, std::string text, std::string_view placeholder,
                            AddFormField focused, UiMode mode, std::uint16_t width) {
    // A field shows focus only while the dialog takes input, so with another mode active no field
    // draws the cursor.
    const bool has_focus = field == focused && mode == UiMode::AddDatabase;
    tui::Line line;
    if (!text.empty()) {
        // When focused, one column is kept back for the cursor.
        text = TextInput::fit_end(std::move(text), tui::saturating_sub(width, has_focus ? 1 : 0));
        line.spans.emplace_back(std::move(text), has_focus ? role::selected : tui::Style{});
        if (has_focus) line.spans.emplace_back("█", role::cursor);
    } else {
        // An empty field draws the cursor before its placeholder.
        if (has_focus) line.spans.emplace_back("█", role::cursor);
        line.spans.emplace_back(std::string(placeholder), role::placeholder);
    }
    return line;
}

void draw_add_database_dialog(tui::Buffer& frame, tui::Rect screen, App& app) {
    if (!app.add_form) return;
    const AddDatabaseForm& form = *app.add_form;
    // The box is 56 by 17, and the twelve paragraph lines below are laid out to fit inside it.
    const tui::Rect inner = open_box(frame, tui::centered(screen, 56, 17), " Add Database ");
    const bool stage_focused = form.field == AddFormField::Stage && app.mode == UiMode::AddDatabase;
    const std::string_view stage = form.stage ? stage_label(*form.stage) : "auto";

    std::vector<tui::Line> lines;
    lines.emplace_back("Name", role::hint);
    // A connection string pasted into the wrong field stays there after the refusal.
    lines.push_back(dialog_field_line(AddFormField::Name, sanitize(form.name.text()), "production", form.field, app.mode,
                                    inner.width));
    lines.emplace_back("");
    lines.emplace_back("Stage", role::hint);
    lines.push_back(tui::Line({{std::string(stage), stage_focused ? role::selected : tui::Style{}},
                               {"   ←/→  auto · prod · staging · dev · local", role::hint}}));
    lines.emplace_back("");
    lines.emplace_back("Connection", role::hint);
    // The input may hold a pasted connection string: never show its password.
    lines.push_back(dialog_field_line(AddFormField::Connection, sanitize(form.connection.text()),
                                      "STAGING_DATABASE_URL='postgresql://...'", form.field, app.mode, inner.width));
    lines.emplace_back("paste NAME='URL' — connects now, saves only the NAME", role::hint);
    lines.emplace_back("(bare URL: session-only · bare NAME: exported var)", role::hint);
    lines.emplace_back("");
    // The action line is the twelfth paragraph line, index 11 counting the Name label as 0, and
    // the button regions are placed on this row. Adding or removing a line above the action line
    // must change this offset.
    const tui::Rect action_row{inner.x, tui::saturating_add(inner.y, 11), inner.width, 1};
    lines.push_back(action_line(app, form, action_row));
    tui::Paragraph(std::move(lines)).render(inner, frame);
}

}  // namespace kv::ui
