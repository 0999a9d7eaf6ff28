// Where typed and pasted text goes: the input each mode types into, and where
// that input's refusal is shown when a key or paste would take it past its cap.
#pragma once

#include "app/events.h"
#include "app/state.h"
#include "app/text_input.h"

#include <string_view>

namespace kv {

// The command bar's line; a refusal shows in the status line.
void append_command_input(App& app, std::string_view text);

// The palette's filter; a refusal shows in the status line. True when taken.
bool append_palette_query(App& app, std::string_view text);

// The prod confirmation's typed name; a refusal shows in the status line.
void append_confirmation(App& app, DatabaseState& db, std::string_view text);

// The dialog's focused Name or Connection field; none for the Stage field.
TextInput* dialog_focused_input(AddDatabaseForm& form);

// Appends to the dialog's focused Name or Connection field (nothing for the
// Stage field); a refusal shows in the dialog's status.
void append_dialog_input(AddDatabaseForm& form, std::string_view text);

// A paste goes to the command bar's input, or trimmed to the dialog's focused
// field, with every C0 and C1 control character and DEL removed; elsewhere it
// is dropped. One that arrived too long to keep is refused there as any paste
// past the cap is.
void apply_paste(App& app, const AppEvent::Paste& paste);

}  // namespace kv
