// The typed and pasted text inputs: the command bar's line and the Add
// Database dialog's fields, each held to a size no connection string or
// question needs.
#pragma once

#include "app/events.h"
#include "app/state.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Beyond any connection string or question, and small enough that showing
// an input (redacted anew for every frame) stays cheap.
inline constexpr std::size_t kTextInputCap = std::size_t(64) << 10;

// The longest paste worth holding while it arrives: what the largest input
// takes. A longer one is refused whole, so none of it need be kept.
inline constexpr std::size_t kPasteCap = kTextInputCap;

// Appends `text` to the command bar's input; what would take it past the cap
// is not taken at all, and command_error says so.
void append_command_input(App& app, std::string_view text);

// The dialog's focused Name or Connection field; none for the Stage field.
std::string* dialog_focused_input(AddDatabaseForm& form);

// Appends `text` to the dialog's focused Name or Connection field (nothing
// for the Stage field); what would take it past the cap is not taken at all,
// and the dialog's status says so.
void append_dialog_input(AddDatabaseForm& form, std::string_view text);

// A paste goes to the command bar's input, or trimmed to the dialog's focused
// field, with every C0 and C1 control character and DEL removed; elsewhere it
// is dropped. One that arrived too long to keep is refused there as any paste
// past the cap is.
void apply_paste(App& app, const AppEvent::Paste& paste);

}  // namespace kv
