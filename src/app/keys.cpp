/*
 * Turns each key press into changes to the application state and a list of effects for the main
 * loop. Control+C quits first; otherwise the UI mode picks the handler. The help overlay closes on
 * any key, and the command bar, palette and Add Database dialog each handle their own keys. In
 * normal mode on the SQL tab with the main pane focused, the key goes first to the confirmation
 * prompt, then to the run keys, then to the editor. Whatever is left is looked up in the key table
 * under scopes chosen from focus and tab, and the action found is performed.
 */
#include "app/keys.h"

#include "app/add_dialog.h"
#include "app/data.h"
#include "app/keymap.h"
#include "app/actions.h"
#include "app/palette_items.h"
#include "app/sql_run.h"
#include "app/text_input.h"
#include "app/typing.h"
#include "editor/editor.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>

namespace kv {

namespace {

using term::KeyCode;

bool control(const KeyPress& key) { return key.mods.has(term::Modifiers::Control); }

bool is_char(const KeyPress& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }

// The key's character as UTF-8 text, the form the inputs append.
std::string typed(const KeyPress& key) {
    std::string text;
    utf8::append(text, key.ch);
    return text;
}

// ---- UiMode::CommandBar ----------------------------------------------------

std::vector<Effect> command_bar_key(App& app, const KeyPress& key) {
    switch (key.code) {
        case KeyCode::Backspace: app.command_input.backspace(); return {};
        // A character is appended even while Control is held.
        case KeyCode::Char: append_command_input(app, typed(key)); return {};
        case KeyCode::Enter: {
            // On a parse error the text stays for correcting and the message shows; only a parsed
            // command closes and clears the bar before it runs.
            auto command = parse_command(app.command_input.text());
            if (!command) {
                app.command_error = std::move(command.error());
                return {};
            }
            app.command_input.clear();
            app.command_error.reset();
            app.mode = UiMode::Normal;
            return run_command(app, *command);
        }
        case KeyCode::Esc:
            // The typed text stays for the next time the bar opens.
            app.mode = UiMode::Normal;
            app.command_error.reset();
            return {};
        default: return {};
    }
}

// ---- UiMode::Palette -------------------------------------------------------

std::vector<Effect> palette_key(App& app, const KeyPress& key) {
    // Palette mode with no palette state goes back to Normal.
    if (!app.palette) {
        app.mode = UiMode::Normal;
        return {};
    }
    PaletteState& palette = *app.palette;
    switch (key.code) {
        // Editing the query changes the filtered list, so the highlight goes back to the first
        // row; a typed character does so only when append_palette_query returns true.
        case KeyCode::Backspace:
            palette.query.backspace();
            palette.selected = 0;
            return {};
        case KeyCode::Char:
            if (append_palette_query(app, typed(key))) palette.selected = 0;
            return {};
        case KeyCode::Up:
        case KeyCode::Down: {
            // The selection moves over the shown rows only, so Up after
            // running off the end moves at once; it starts from the
            // highlighted row, which the list may have shrunk under. A lone
            // row can still be selected away from 0, because a selection
            // other than 0 is what makes Enter take the row over the typed
            // command.
            const std::size_t shown =
                palette_shown_rows(filter_palette(palette_items(app.databases), palette.query.text()).size());
            // Worked: 3 shown rows give last 2; 1 shown row gives last 1, so the lone row can be
            // left; 0 shown rows give 0 and the selection stays at 0.
            const std::size_t last = shown == 0 ? 0 : std::max<std::size_t>(shown - 1, 1);
            palette.selected = std::min(palette.selected, last);
            if (key.code == KeyCode::Up && palette.selected > 0) --palette.selected;
            if (key.code == KeyCode::Down && palette.selected < last) ++palette.selected;
            return {};
        }
        case KeyCode::Enter: return accept_palette(app);
        case KeyCode::Esc:
            // Unlike the command bar, Esc drops the palette's state, its query included.
            app.palette.reset();
            app.command_error.reset();
            app.mode = UiMode::Normal;
            return {};
        default: return {};
    }
}

// ---- UiMode::AddDatabase ---------------------------------------------------

// auto, prod, staging, dev, local, and round again.
std::optional<Stage> step_stage(std::optional<Stage> stage, int step) {
    constexpr int choices = 5;
    const int at = stage ? static_cast<int>(*stage) + 1 : 0;
    // Position 0 is auto and positions 1 to 4 are Stage values 0 to 3. The double modulo keeps
    // negative steps in range: from auto, step -1 gives ((0-1)%5+5)%5 = 4, which is Stage value 3;
    // from Stage value 3, step +1 gives 5%5 = 0, which is auto again.
    const int next = ((at + step) % choices + choices) % choices;
    if (next == 0) return std::nullopt;
    return static_cast<Stage>(next - 1);
}

AddFormField step_field(AddFormField field, int step) {
    constexpr int fields = 3;
    // Three fields that wrap both ways: field 0 with step -1 gives field 2.
    return static_cast<AddFormField>(((static_cast<int>(field) + step) % fields + fields) % fields);
}

std::vector<Effect> add_dialog_key(App& app, const KeyPress& key) {
    if (!app.add_form) {
        app.mode = UiMode::Normal;
        return {};
    }
    AddDatabaseForm& form = *app.add_form;
    const bool on_stage = form.field == AddFormField::Stage;
    switch (key.code) {
        case KeyCode::Backspace:
            // When dialog_focused_input gives none, Backspace does nothing.
            if (TextInput* input = dialog_focused_input(form)) input->backspace();
            return {};
        case KeyCode::Tab:
        case KeyCode::Down: form.field = step_field(form.field, +1); return {};
        case KeyCode::BackTab:
        case KeyCode::Up: form.field = step_field(form.field, -1); return {};
        case KeyCode::Right:
            if (on_stage) form.stage = step_stage(form.stage, +1);
            return {};
        case KeyCode::Left:
            if (on_stage) form.stage = step_stage(form.stage, -1);
            return {};
        case KeyCode::Char:
            // Control+T is checked before typing, so it runs a test instead of reaching a field;
            // other Control characters are typed as text.
            if (key.ch == U't' && control(key)) return submit_add_database(app, AddSubmit::Test);
            if (on_stage) {
                // On the stage field only Space acts, stepping forward; other characters are
                // ignored.
                if (key.ch == U' ') form.stage = step_stage(form.stage, +1);
            } else {
                append_dialog_input(form, typed(key));
            }
            return {};
        // Enter submits Add from whichever field has focus.
        case KeyCode::Enter: return submit_add_database(app, AddSubmit::Add);
        case KeyCode::Esc:
            // A test still running is dropped when its result arrives.
            app.add_form.reset();
            app.mode = UiMode::Normal;
            return {};
        default: return {};
    }
}

// ---- UiMode::Normal: the SQL editor and its confirmation ---------------------

// The type-the-name prompt takes every key while it is open.
std::vector<Effect> confirmation_key(App& app, DatabaseState& db, const KeyPress& key) {
    switch (key.code) {
        // normal_key sends keys here only while confirm_input holds a value.
        case KeyCode::Backspace: db.confirm_input->backspace(); return {};
        case KeyCode::Char: append_confirmation(app, db, typed(key)); return {};
        case KeyCode::Enter:
            if (control(key)) return {};  // a run key: only the typed name may run
            // The name is compared after trimming, so "  prod " matches a database named "prod";
            // any other text leaves Enter doing nothing.
            if (utf8::trim(db.confirm_input->text()) != db.profile.name) return {};
            app.command_error.reset();  // a refusal of the prompt's text goes with it
            return run_sql_now(app);
        case KeyCode::Esc:
            // Esc closes the prompt without running anything.
            db.confirm_input.reset();
            app.command_error.reset();
            return {};
        default: return {};
    }
}

// The refusal shows in the status line, as the command bar's does.
void refuse_editor_input(App& app) { app.command_error = TextInput::refusal("the query", kEditorCap); }

// Returns true when the editor took the key.
bool editor_key(App& app, Editor& editor, const KeyPress& key) {
    switch (key.code) {
        case KeyCode::Backspace: editor.backspace(); return true;
        case KeyCode::Enter:  // Control+Enter was taken as a run key
            // A failed split or insert puts the refusal in the status line; the key still counts
            // as taken, so the key map never sees it.
            if (!editor.split_line()) refuse_editor_input(app);
            return true;
        case KeyCode::Left: editor.move_left(); return true;
        case KeyCode::Right: editor.move_right(); return true;
        case KeyCode::Up: editor.move_up(); return true;
        case KeyCode::Down: editor.move_down(); return true;
        case KeyCode::Home: editor.move_home(); return true;
        case KeyCode::End: editor.move_end(); return true;
        case KeyCode::Delete: editor.delete_forward(); return true;
        case KeyCode::Char:
            if (control(key)) return false;  // Control+K and the like reach the key map
            if (!editor.insert_char(key.ch)) refuse_editor_input(app);
            return true;
        // Esc hands focus to the sidebar, so later keys skip the editor and are looked up under
        // the Sidebar scope.
        case KeyCode::Esc: app.focus = Focus::Sidebar; return true;
        default: return false;
    }
}

// The SQL tab's run keys as the key table lists them, asked before the
// editor, which would take Enter.
bool is_run_key(const KeyPress& key) {
    static constexpr KeyScope sql_tab[] = {KeyScope::SqlTab};
    // F5 matches through the row's keys, and C-F5 and C-Enter match through its extra keys; plain
    // Enter does not, so the editor gets it as a new line.
    return key_action(sql_tab, key) == KeyAction::RunQuery;
}

// ---- UiMode::Normal: the key map -------------------------------------------

KeyScope tab_scope(Tab tab) {
    switch (tab) {
        case Tab::Overview: return KeyScope::Overview;
        case Tab::HealthTool: return KeyScope::RuvokTab;
        case Tab::Sql: return KeyScope::SqlTab;
        case Tab::Data: return KeyScope::DataTab;
        case Tab::Branches: return KeyScope::BranchesTab;
    }
    // Reached only for a value outside Tab's named values.
    return KeyScope::Overview;
}

std::vector<Effect> move_up_down(App& app, int step) {
    const std::size_t n = app.databases.size();
    if (app.focus == Focus::Sidebar) {
        // No wrapping in the list itself; "[" and "]" wrap.
        const long long to = static_cast<long long>(app.current) + step;
        // `to` is signed so a step below 0 stays negative: current 0 with step -1 gives -1, and
        // nothing moves.
        if (to >= 0 && static_cast<std::size_t>(to) < n) select_database(app, static_cast<std::size_t>(to));
        return {};
    }
    DatabaseState* db = app.open_database();
    if (!db) {
        // With no open database, Up and Down scroll the view.
        scroll_view(app, step);
        return {};
    }
    switch (db->tab) {
        case Tab::Data: move_selection(app, step); return {};
        case Tab::Branches:
            // Bounded at both ends; with no branch list loaded, Down does nothing.
            if (step < 0) {
                if (db->branch_selected > 0) --db->branch_selected;
            } else if (db->branches && db->branch_selected + 1 < db->branches->size()) {
                ++db->branch_selected;
            }
            return {};
        case Tab::Overview:
        case Tab::HealthTool:
        case Tab::Sql: scroll_view(app, step); return {};
    }
    return {};
}

std::vector<Effect> open_action(App& app) {
    if (app.focus == Focus::Sidebar) {
        app.focus = Focus::Main;
        return {};
    }
    DatabaseState* db = app.open_database();
    // In the main pane with no open database, Open switches to the HealthTool tab.
    if (!db) return switch_tab(app, Tab::HealthTool);
    switch (db->tab) {
        case Tab::Data: return open_data_selection(app);
        case Tab::Branches: return open_selected_branch(app);
        case Tab::Overview:
        case Tab::HealthTool:
        case Tab::Sql:
            // On the Overview, HealthTool and Sql tabs, Open shows the Inspect view in the
            // HealthTool tab.
            db->view = HealthView::Inspect;
            return switch_tab(app, Tab::HealthTool);
    }
    return {};
}

std::vector<Effect> perform(App& app, KeyAction action) {
    const std::size_t n = app.databases.size();
    switch (action) {
        case KeyAction::OverviewTab:
        case KeyAction::RuvokTab:
        case KeyAction::SqlTab:
        case KeyAction::DataTab:
        // The cast takes KeyAction values 0 to 4 as the Tab with the same number.
        case KeyAction::BranchesTab: return switch_tab(app, static_cast<Tab>(action));
        case KeyAction::Quit: app.quit = true; return {};
        case KeyAction::Help: app.mode = UiMode::Help; return {};
        case KeyAction::ToggleFocus:
            app.focus = app.focus == Focus::Sidebar ? Focus::Main : Focus::Sidebar;
            return {};
        case KeyAction::PreviousDatabase:
            // Wraps around: with 3 databases, current 0 gives 2. Taking current modulo n first
            // keeps an out-of-range current usable, so current 5 gives (2+2)%3 = 1.
            if (n > 0) select_database(app, (app.current % n + n - 1) % n);
            return {};
        case KeyAction::NextDatabase:
            // With 3 databases, current 2 gives 0.
            if (n > 0) select_database(app, (app.current % n + 1) % n);
            return {};
        case KeyAction::Palette: return open_palette(app);
        case KeyAction::CommandBar:
            app.mode = UiMode::CommandBar;
            app.command_error.reset();
            return {};
        case KeyAction::AddDatabase: open_add_database(app); return {};
        case KeyAction::Refresh: return refresh_current_tab(app);
        case KeyAction::PreviousView: return cycle_health_view(app, -1);
        case KeyAction::NextView: return cycle_health_view(app, +1);
        case KeyAction::Up: return move_up_down(app, -1);
        case KeyAction::Down: return move_up_down(app, +1);
        case KeyAction::Open: return open_action(app);
        case KeyAction::Back: data_back(app); return {};
        case KeyAction::RunQuery: return request_run_sql(app);
    }
    return {};
}

std::vector<Effect> normal_key(App& app, const KeyPress& key) {
    DatabaseState* db = app.open_database();
    // Only keys that the prompt, the run keys and the editor all decline reach the key map below.
    if (db && db->tab == Tab::Sql && app.focus == Focus::Main) {
        // The prompt comes before the run keys, so they cannot run a guarded
        // statement without its name typed.
        if (db->confirm_input) return confirmation_key(app, *db, key);
        if (is_run_key(key)) return request_run_sql(app);
        if (editor_key(app, db->editor, key)) return {};
    }

    // The tab's or the sidebar's scope is asked before Navigation, and key_action adds General
    // last; sidebar focus uses the Sidebar scope even with a database open.
    std::array<KeyScope, 2> scopes{};
    std::size_t count = 0;
    if (app.focus == Focus::Sidebar) {
        scopes = {KeyScope::Sidebar, KeyScope::Navigation};
        count = 2;
    } else if (db) {
        scopes = {tab_scope(db->tab), KeyScope::Navigation};
        count = 2;
    } else {
        scopes[0] = KeyScope::Navigation;
        count = 1;
    }
    const auto action = key_action(std::span<const KeyScope>(scopes.data(), count), key);
    return action ? perform(app, *action) : std::vector<Effect>{};
}

}  // namespace

std::vector<Effect> handle_key(App& app, const KeyPress& key, const Clock&) {
    // Control+C quits from every mode, before anything else sees the key.
    if (is_char(key, U'c') && control(key)) {
        app.quit = true;
        return {};
    }
    switch (app.mode) {
        // Any key closes the help overlay and does nothing else.
        case UiMode::Help: app.mode = UiMode::Normal; return {};
        case UiMode::CommandBar: return command_bar_key(app, key);
        case UiMode::Palette: return palette_key(app, key);
        case UiMode::AddDatabase: return add_dialog_key(app, key);
        case UiMode::Normal: return normal_key(app, key);
    }
    return {};
}

}  // namespace kv
