#include "app/text_input.h"

#include "util/utf8.h"

#include <algorithm>
#include <string>

namespace kv {

namespace {

// A cut text would be a wrong connection string or question: all or nothing.
bool append_capped(std::string& input, std::string_view text) {
    if (text.size() > kTextInputCap - std::min(input.size(), kTextInputCap)) return false;
    input.append(text);
    return true;
}

// The text with every C0 and C1 control character and DEL removed.
std::string strip_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8::chars(text)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        utf8::append(out, c);
    }
    return out;
}

// The cap as a refusal shows it.
static_assert(kTextInputCap % 1024 == 0);
std::string cap_text() { return std::to_string(kTextInputCap / 1024) + " KiB"; }

void refuse_command_input(App& app) {
    app.command_error = "not taken: the command line would hold more than " + cap_text();
}

void refuse_dialog_input(AddDatabaseForm& form) {
    form.status = task_error(TaskErrorKind::BadInvocation, "not taken: the field would hold more than " + cap_text());
}

}  // namespace

void append_command_input(App& app, std::string_view text) {
    if (!append_capped(app.command_input, text)) refuse_command_input(app);
}

std::string* dialog_focused_input(AddDatabaseForm& form) {
    switch (form.field) {
        case AddFormField::Name: return &form.name;
        case AddFormField::Connection: return &form.connection;
        case AddFormField::Stage: return nullptr;
    }
    return nullptr;
}

void append_dialog_input(AddDatabaseForm& form, std::string_view text) {
    std::string* input = dialog_focused_input(form);
    if (input && !append_capped(*input, text)) refuse_dialog_input(form);
}

void apply_paste(App& app, const AppEvent::Paste& paste) {
    const bool dropped = paste.dropped > 0;
    if (app.mode == UiMode::CommandBar) {
        if (dropped) refuse_command_input(app);
        else append_command_input(app, strip_control_chars(paste.text));
        return;
    }
    if (app.mode != UiMode::AddDatabase || !app.add_form) return;
    if (!dropped) append_dialog_input(*app.add_form, utf8::trim(strip_control_chars(paste.text)));
    else if (dialog_focused_input(*app.add_form)) refuse_dialog_input(*app.add_form);
}

}  // namespace kv
