/*
 * Draws the database list in two forms: a sidebar and a one-row strip. The sidebar can add a
 * detail line under each database and, for an open database whose profile names a project, a list
 * of its branches. Both forms build rows with SpanRow and style each database through
 * row_modifiers and sidebar_glyph. They record click regions into the App while drawing. The
 * sidebar first collects SidebarLine entries, each with an optional target and a height, and then
 * turns them into regions and paragraph lines in a single pass.
 */
#include "ui/sidebar.h"

#include <algorithm>
#include <vector>

#include "app/actions.h"
#include "app/keymap.h"
#include "format/format.h"
#include "format/cut.h"
#include "sanitize/sanitize.h"
#include "screens/finding_looks.h"
#include "screens/looks.h"
#include "screens/line_parts.h"
#include "tui/widgets.h"
#include "ui/spans.h"
#include "util/utf8.h"


namespace kv::ui {

namespace role = tui::role;
using tui::Modifier;

namespace {

// At most this many branches get rows of their own; any beyond them are summed up as a count.
constexpr std::size_t shown_branches = 8;

// Signed, so a width that comes out negative is zero rather than huge.
std::size_t at_least_zero(std::ptrdiff_t n) { return n > 0 ? std::size_t(n) : 0; }

// REVERSED for the open database, BOLD when it asks for attention,
// UNDERLINED under the pointer: laid over every span of its row.
tui::Style row_modifiers(const App& app, std::size_t i) {
    // The styles are applied in a fixed order: the selected style, then bold for attention, then
    // the hover style laid last.
    tui::Style s;
    if (i == app.current) s = s.patch(role::selected);
    if (app.databases[i].attention) s = s.add(Modifier::Bold);
    if (is_hovered(app, HitTarget::database(i))) s = s.patch(role::hovered);
    return s;
}

std::string detail_text(const DatabaseState& db, MonoTime now) {
    // Precedence runs as follows. Unavailable shows the error detail, or "unavailable". No context
    // yet shows "checking…". Warn or Critical shows the title of the first finding flagged for
    // attention. Anything else shows how long ago the last check ran, or a dash if none has.
    if (db.monitor == MonitorState::Unavailable)
        return db.health_error ? error_detail(*db.health_error) : std::string("unavailable");
    if (!db.context) return "checking…";
    if (db.monitor == MonitorState::Warn || db.monitor == MonitorState::Critical) {
        const auto& attention = db.context.attention();
        return attention.empty() ? std::string("needs attention")
                                 : shown(db.context->findings[attention.front()].title);
    }
    return "checked " + (db.last_check ? format_ago(screens::whole_seconds_since(*db.last_check, now)) : std::string("—"));
}

// A sidebar line before rendering. Its height is the number of rows its click region spans: two
// for a database row followed by its detail line, so the detail line itself carries no target.
struct SidebarLine {
    tui::Line line;
    std::optional<HitTarget> target;
    std::uint16_t height = 1;
};

}  // namespace

Glyph sidebar_glyph(const DatabaseState& db) {
    // A database with no context that is being checked shows the checking glyph whatever its
    // monitor state. Unavailable falls through to the hollow hint glyph.
    if (!db.context && db.being_checked()) return {"◌", role::accent};
    switch (db.monitor) {
        case MonitorState::Ok: return {"●", role::ok};
        case MonitorState::Warn: return {"!", role::warn};
        case MonitorState::Critical: return {"!", role::error};
        case MonitorState::Checking: return {"◌", role::accent};
        case MonitorState::Unavailable: break;
    }
    return {"○", role::hint};
}

Glyph branch_glyph(const Branch& branch) {
    if (branch.status.is("failed")) return {"!", role::error};
    if (transitional_branch_state(branch.status)) return {"◌", role::accent};
    return {"●", branch.is_base ? screens::blue : role::ok};
}

std::string branch_age(const Branch& branch, std::chrono::system_clock::time_point now) {
    if (!branch.created_at) return format_age_short(std::nullopt, now);
    return format_age_short(kv::shown(*branch.created_at), now);
}

void draw_sidebar(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    // The width is signed so that the subtractions below can go negative before at_least_zero
    // clamps them.
    const std::ptrdiff_t width = area.width;
    // Spans are built only for the lines the sidebar shows; a row wholly
    // below it has no region either, so the rest of the list costs nothing.
    const std::size_t shown = area.height;
    std::vector<SidebarLine> lines;
    lines.push_back({tui::Line(" DATABASES", role::hint), {}, 1});
    lines.push_back({});

    // The loop stops once the lines fill the sidebar's height, counting the title and the blank
    // line already pushed. A database row is still pushed when its detail line no longer fits.
    for (std::size_t i = 0; i < app.databases.size() && lines.size() < shown; ++i) {
        const DatabaseState& db = app.databases[i];
        const tui::Style mods = row_modifiers(app, i);
        const auto badge = screens::stage_badge(db.profile);
        const std::ptrdiff_t reserved = badge ? std::ptrdiff_t(badge->label.size()) + 1 : 0;
        // Four columns go to the leading space, the marker, the glyph and the glyph's space, and
        // the badge takes its label plus a space. For example, width 25 with a four-letter badge
        // leaves 25-4-5 = 16 for the name.
        const std::size_t name_width = at_least_zero(width - 4 - reserved);
        const Glyph glyph = sidebar_glyph(db);
        // The pointer marker appears only on the open database, and only while the sidebar has
        // focus.
        const bool marked = i == app.current && app.focus == Focus::Sidebar;

        SpanRow row;
        row.push(" ", mods);
        row.push(marked ? "▸" : " ", mods);
        // The glyph keeps its own colour, with the row modifiers patched over it.
        row.push(std::string(glyph.text) + " ", glyph.style.patch(mods));
        // The name is cut and then padded to exactly name_width characters, so every badge starts
        // in the same column.
        row.push(pad_chars(cut_chars(db.profile.name, name_width), name_width), mods);
        if (badge) row.push(std::string(badge->label) + " ", badge->style.patch(mods));
        const std::uint16_t height = app.sidebar_detail ? 2 : 1;
        lines.push_back({row.take(), HitTarget::database(i), height});
        if (app.sidebar_detail && lines.size() < shown) {
            std::string text = cut_chars(detail_text(db, clock.mono()), at_least_zero(width - 6));
            lines.push_back({tui::Line("    " + text, role::hint), {}, 1});
        }
    }
    // Past the databases only when all of them fitted.
    const bool rest_shown = lines.size() < shown;

    if (rest_shown)
        lines.push_back({tui::Line(" + Add database", screens::hovered_if(role::hint, is_hovered(app, HitTarget::add_database()))),
                         HitTarget::add_database(), 1});

    const DatabaseState* open = app.open_database();
    // Branches are listed only when every database fitted and the open database's profile has a
    // project.
    if (rest_shown && open && open->profile.skivo_project) {
        lines.push_back({});
        lines.push_back({tui::Line(" BRANCHES", role::hint), {}, 1});
        // There are three cases here: not loaded (a loading message or the key hint), loaded but
        // empty, and loaded with entries.
        if (!open->branches) {
            // The branches tab's key: the list is loaded there.
            lines.push_back({tui::Line(open->branches_loading ? std::string("    loading…")
                                                              : "    " + hint_key(KeyAction::BranchesTab) + " to load",
                                       role::hint),
                             {},
                             1});
        } else if (open->branches->empty()) {
            lines.push_back({tui::Line("    none yet", role::hint), {}, 1});
        } else {
            const auto& branches = *open->branches;
            for (std::size_t j = 0; j < branches.size() && j < shown_branches && lines.size() < shown; ++j) {
                const Branch& b = branches[j];
                const Glyph glyph = branch_glyph(b);
                // A status is drawn only as the program's own word for it.
                const auto state = transitional_branch_state(b.status);
                std::string right = state ? std::string(*state) : branch_age(b, clock.wall());
                // The right column holds the transitional state word or the age, and the name gets
                // what is left after it and six fixed columns. With width 25 and a three-character
                // right text, the name gets 16.
                const std::size_t name_width = at_least_zero(width - std::ptrdiff_t(utf8::count(right) + 6));
                SpanRow row;
                row.push("  " + std::string(glyph.text) + " ", glyph.style);
                row.push(pad_chars(cut_chars(kv::shown(b.name), name_width), name_width),
                         screens::hovered_if({}, is_hovered(app, HitTarget::branch(j))));
                row.push(right + " ", role::hint);
                lines.push_back({row.take(), HitTarget::branch(j), 1});
            }
            // The count is of branches beyond the first eight, not of rows hidden by the sidebar's
            // height. For example, 11 branches give "3 more".
            if (branches.size() > shown_branches)
                lines.push_back({tui::Line("    … " + std::to_string(branches.size() - shown_branches) + " more — 5",
                                           role::hint),
                                 {}, 1});
        }
    }

    // Regions follow the lines, cut to the sidebar so that a row scrolled
    // below it never claims the status line; one wholly below is left out.
    std::vector<tui::Line> text;
    text.reserve(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        auto& l = lines[k];
        if (l.target) {
            // Line k sits on row area.y+k. Widening to 32 bits keeps the sum from wrapping.
            const std::uint32_t y = std::uint32_t(area.y) + std::uint32_t(k);
            if (y < area.bottom())
                push_region(app, area.x, y, area.width, std::min<std::uint32_t>(l.height, area.bottom() - y), *l.target);
        }
        text.push_back(std::move(l.line));
    }
    tui::Paragraph(std::move(text)).render(area, frame);
}

void draw_database_strip(tui::Buffer& frame, tui::Rect area, App& app) {
    SpanRow row;
    for (std::size_t i = 0; i < app.databases.size(); ++i) {
        const DatabaseState& db = app.databases[i];
        const tui::Style mods = row_modifiers(app, i);
        const Glyph glyph = sidebar_glyph(db);
        // The region starts at the column push returns and spans the name and the glyph in display
        // columns; the separating space pushed after them is left out.
        const std::size_t start = row.push(" " + db.profile.name + " ", mods);
        row.push(std::string(glyph.text) + " ", glyph.style.patch(mods));
        push_region(app, area.x + start, area.y, row.columns() - start, 1, HitTarget::database(i));
        row.push(" ");
    }
    const std::size_t add_at =
        row.push(" + Add DB ", screens::hovered_if(role::hint, is_hovered(app, HitTarget::add_database())));
    // The region is a fixed ten columns, the width of the label just pushed.
    push_region(app, area.x + add_at, area.y, 10, 1, HitTarget::add_database());
    frame.set_line(area.x, area.y, row.take(), area.width);
}

}  // namespace kv::ui
