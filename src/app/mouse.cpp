/*
 * Routes mouse input to hover tracking or click handling, using the hit regions stored in the App.
 * Moves and drags update `app.hover` and may request a pointer shape. Presses resolve the target
 * region and hand off to the shared actions, most of which act only in Normal mode. Every other
 * event kind returns no effects.
 */
#include "app/mouse.h"

#include "app/add_dialog.h"
#include "app/data.h"
#include "app/actions.h"
#include "app/palette_items.h"

namespace kv {

namespace {

using term::MouseKind;
using Kind = HitTarget::Kind;

void hover(App& app, const MouseInput& mouse) {
    // Hover is recorded even with the pointer setting off, and it becomes empty when no region
    // lies under the pointer.
    app.hover = hit_test(app.hit_regions, mouse.column, mouse.row);
    // With `app.pointer` unset, no shape change is ever requested.
    if (!app.pointer) return;
    // Only a change of shape is sent: moving between two clickable elements
    // requests nothing.
    const bool shown = app.hover.has_value();
    if (shown == app.pointer_shown) return;
    app.pointer_shown = shown;
    // Entering any region asks for the hand, and leaving all regions asks for the default shape.
    app.pointer_change = shown ? PointerShape::Hand : PointerShape::Default;
}

// A press acts on the first region under the pointer; a target outside the
// modes it acts in swallows the press.
std::vector<Effect> press(App& app, const MouseInput& mouse) {
    const auto target = hit_test(app.hit_regions, mouse.column, mouse.row);
    if (!target) return {};
    const bool normal = app.mode == UiMode::Normal;
    // This is null when no database is open; the selection writes below are then skipped, but the
    // open call still runs.
    DatabaseState* db = app.open_database();
    switch (target->kind) {
        // Database and AddDatabase clicks act in every mode.
        case Kind::Database: select_database(app, target->payload); return {};
        case Kind::AddDatabase: open_add_database(app); return {};
        case Kind::View: return normal ? schedule_view_job(app, target->as_view()) : std::vector<Effect>{};
        case Kind::Tab: return normal ? switch_tab(app, target->as_tab()) : std::vector<Effect>{};
        case Kind::Branch:
            if (!normal) return {};
            // The click first moves the selection to the clicked row, so the open call acts on
            // that row.
            if (db) db->branch_selected = target->payload;
            return open_selected_branch(app);
        case Kind::SchemaRow:
            if (!normal) return {};
            if (db) db->schema_selected = target->payload;
            return open_data_selection(app);
        case Kind::TableRow:
            if (!normal) return {};
            if (db) db->table_selected = target->payload;
            return open_data_selection(app);
        case Kind::Commands: return normal ? open_palette(app) : std::vector<Effect>{};
        case Kind::PaletteRow:
            if (app.mode != UiMode::Palette) return {};
            // Only in Palette mode; `accept_palette` holds the payload to the last shown row.
            if (app.palette) app.palette->selected = target->payload;
            return accept_palette(app);
        // The buttons are not gated by mode here; `submit_add_database` decides what a press does.
        case Kind::TestButton: return submit_add_database(app, AddSubmit::Test);
        case Kind::AddButton: return submit_add_database(app, AddSubmit::Add);
        case Kind::CancelButton:
            // Dropping the form also makes `apply_new_database_checked` ignore any result still
            // pending for it.
            app.add_form.reset();
            app.mode = UiMode::Normal;
            return {};
    }
    return {};
}

}  // namespace

std::vector<Effect> handle_mouse(App& app, const MouseInput& mouse, const Clock&) {
    switch (mouse.kind) {
        case MouseKind::Press: return press(app, mouse);
        // Drag falls through and is treated as a move.
        case MouseKind::Drag:
        case MouseKind::Move: hover(app, mouse); return {};
        // Release does nothing, and the wheel scrolls no view.
        case MouseKind::Release:
        case MouseKind::WheelDown:
        case MouseKind::WheelUp:
        case MouseKind::WheelLeft:
        case MouseKind::WheelRight: return {};
    }
    return {};
}

}  // namespace kv
