/*
 * Draws a database's branches tab, either as a message explaining why no list is shown or as a
 * table with a status glyph, name, status, parent, PG version and age per branch. message picks
 * the case, checking in order for a missing project, a load error, branches not yet loaded and an
 * empty list. Both cases share the BRANCHES title and a blank row, and are drawn as one Paragraph
 * one column in from each side. When the table is shown, hit regions keyed by HitTarget::branch
 * are added for its rows.
 */
#include "ui/branches_tab.h"

#include <string>
#include <vector>

#include "app/actions.h"
#include "app/keymap.h"
#include "format/format.h"
#include "format/cut.h"
#include "sanitize/sanitize.h"
#include "screens/looks.h"
#include "screens/line_parts.h"
#include "task_error/task_error.h"
#include "tui/widgets.h"
#include "ui/list_rows.h"
#include "ui/sidebar.h"

namespace kv::ui {
namespace {

using tui::Line;
using tui::Span;
namespace role = tui::role;

std::string missing_project(std::string_view name) {
    const std::string n(name);
    return "No skivo project set for " + n + ". Add one to config.toml:\n\n  [[databases]]\n  name = \"" + n +
           "\"\n  skivo_project = \"<slug>\"\n\nThen press " + hint_key(KeyAction::Refresh) +
           ". `skivo project list` shows your projects.";
}

// The message in place of the list, or none when the list is shown.
std::optional<std::string> message(const DatabaseState& db) {
    // The checks run in order, so a missing project hides any branch error or loaded list.
    if (!db.profile.skivo_project) return missing_project(db.profile.name);
    if (db.branch_error) return fmt_task_error(*db.branch_error) + "\n\n[" + hint_key(KeyAction::Refresh) + "] retry";
    // Unset branches means nothing has loaded; branches_loading chooses between a waiting note and
    // a prompt to refresh.
    if (!db.branches)
        return db.branches_loading ? "Asking skivo for branches\xE2\x80\xA6"
                                   : "Press " + hint_key(KeyAction::Refresh) + " to load branches.";
    if (db.branches->empty()) return "No branches yet.\n\n  skivo branch create <project> --name <n>";
    return std::nullopt;
}

// Example: "a\r\n\nb" becomes the title, a blank row, then rows "a", "" and "b"; a '\r' is dropped
// only before a newline.
std::vector<Line> message_lines(std::string_view text) {
    std::vector<Line> lines{Line{Span("BRANCHES", role::title)}, Line{}};
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        // With no newline left, the npos count takes the rest of the text.
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(Line{Span(std::string(line), role::hint)});
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The sidebar's glyph for the same branch, followed by a space.
Span status_glyph(const Branch& b) {
    const Glyph glyph = branch_glyph(b);
    return Span(std::string(glyph.text) + " ", glyph.style);
}

std::string parent_name(const std::vector<Branch>& branches, const Branch& b) {
    if (!b.parent_branch_id) return "\xE2\x80\x94";
    for (const auto& other : branches)
        if (other.id == *b.parent_branch_id) return kv::shown(other.name);
    // A parent id not among the loaded branches is shown as the id itself.
    return kv::shown(*b.parent_branch_id);
}

std::string cell(std::string_view text, std::size_t width) {
    // Truncating before padding gives every header and row cell the same width, so the columns
    // line up.
    return pad_chars(truncate_chars(text, width), width);
}

// Rows stop at `shown` lines, the paragraph's height: rows below it are
// neither drawn nor clickable.
std::vector<Line> table_lines(std::size_t shown, const App& app, const DatabaseState& db, const Clock& clock) {
    const auto& branches = *db.branches;
    std::vector<Line> lines{
        Line{Span("BRANCHES", role::title), Span("   " + std::to_string(branches.size())),
             Span("   " + hint_key(KeyAction::Open) + " open \xC2\xB7 " + hint_key(KeyAction::Refresh) + " refresh",
                  role::hint)},
        Line{},
        Line{Span("  " + cell("NAME", 26) + " " + cell("STATUS", 10) + " " + cell("PARENT", 14) + " " + cell("PG", 8) +
                      " AGE",
                  role::hint)},
    };
    // lines.size() counts the three header lines, so at most shown minus 3 branches get rows
    // before the footer.
    for (std::size_t i = 0; i < branches.size() && lines.size() < shown; ++i) {
        const Branch& b = branches[i];
        const std::string name = kv::shown(b.name);
        // The base marker is added before the cut, so it competes with the name for the 26
        // columns.
        const std::string cells = cell(b.is_base ? name + " (base)" : name, 26) + " " +
                                  cell(kv::shown(b.status), 10) + " " + cell(parent_name(branches, b), 14) + " " +
                                  cell(kv::shown(b.postgres_version), 8) + " " + branch_age(b, clock.wall());
        // The glyph span keeps its own style, while list_row_style marks only the cells for
        // selection and hover.
        lines.push_back(Line{status_glyph(b), Span(cells, list_row_style(i == db.branch_selected,
                                                                         app.hover == HitTarget::branch(i)))});
    }
    lines.emplace_back();
    lines.push_back(Line{Span(" Opening a branch adds it as a session tab \xE2\x80\x94 its URL stays in memory,", role::hint)});
    lines.push_back(Line{Span(" never in config. Create and delete branches with the skivo CLI.", role::hint)});
    return lines;
}

}  // namespace

void draw_branches_tab(tui::Buffer& frame, tui::Rect area, App& app, const DatabaseState& db, const Clock& clock) {
    // One column is kept free on each side; the top and bottom rows are used.
    const tui::Rect inner = area.inset(1, 0, 1, 0);
    if (inner.empty()) return;
    if (auto text = message(db)) {
        tui::Paragraph(message_lines(*text)).render(inner, frame);
        return;
    }
    tui::Paragraph(table_lines(inner.height, app, db, clock)).render(inner, frame);
    // Reached only when the table was drawn, so a message never leaves clickable rows behind.
    push_visible_row_regions(app.hit_regions, inner, kFirstRowLine, db.branches->size(), HitTarget::branch);
}

}  // namespace kv::ui
