/*
 * Routes typed and pasted text into the input the current mode owns, and reports a refusal where
 * that mode shows it: the status line for the command bar, filter and confirmation, the dialog's
 * status for its fields. Pastes are stripped of control characters before they reach an input.
 */
#include "app/typing.h"

#include "util/utf8.h"

#include <string>

namespace kv {

namespace {

// The text with every C0 and C1 control character and DEL removed.
std::string strip_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8::chars(text)) {
        // Below 0x20 covers C0 (tab and newline too), 0x7F is DEL, and 0x80–0x9F is C1.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        utf8::append(out, c);
    }
    return out;
}

void refuse_command_input(App& app) { app.command_error = TextInput::refusal("the command line"); }

void refuse_dialog_input(AddDatabaseForm& form) {
    form.status = task_error(TaskErrorKind::BadInvocation, TextInput::refusal("the field"));
}

}  // namespace

void append_command_input(App& app, std::string_view text) {
    if (!app.command_input.append(text)) refuse_command_input(app);
}

bool append_palette_query(App& app, std::string_view text) {
    if (!app.palette) return false;
    if (app.palette->query.append(text)) return true;
    app.command_error = TextInput::refusal("the filter");
    return false;
}

void append_confirmation(App& app, DatabaseState& db, std::string_view text) {
    // Without an open prompt the text is ignored and nothing is refused.
    if (db.confirm_input && !db.confirm_input->append(text)) app.command_error = TextInput::refusal("the name");
}

TextInput* dialog_focused_input(AddDatabaseForm& form) {
    switch (form.field) {
        case AddFormField::Name: return &form.name;
        case AddFormField::Connection: return &form.connection;
        case AddFormField::Stage: return nullptr;
    }
    return nullptr;
}

void append_dialog_input(AddDatabaseForm& form, std::string_view text) {
    TextInput* input = dialog_focused_input(form);
    if (input && !input->append(text)) refuse_dialog_input(form);
}

void apply_paste(App& app, const AppEvent::Paste& paste) {
    // A positive dropped count means the paste arrived too long to keep, so it is refused whole
    // rather than cut.
    const bool dropped = paste.dropped > 0;
    if (app.mode == UiMode::CommandBar) {
        if (dropped) refuse_command_input(app);
        else append_command_input(app, strip_control_chars(paste.text));
        return;
    }
    // Outside the command bar and an open dialog, a paste is discarded.
    if (app.mode != UiMode::AddDatabase || !app.add_form) return;
    if (!dropped) append_dialog_input(*app.add_form, utf8::trim(strip_control_chars(paste.text)));
    else if (dialog_focused_input(*app.add_form)) refuse_dialog_input(*app.add_form);
}

}  // namespace kv
