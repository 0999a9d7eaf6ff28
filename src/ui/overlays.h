// The boxes drawn over the finished frame: the help overlay, the command
// palette and the Add Database dialog. Each clears the cells under it first.
#pragma once

#include <string>

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "tui/styled_text.h"

namespace kv::ui {

// The key table as help: the product line, then one section per scope with
// a line per binding, the general keys last.
std::string help_text();

void draw_help_overlay(tui::Buffer& frame, tui::Rect screen);
// Records one region per shown row.
void draw_palette_overlay(tui::Buffer& frame, tui::Rect screen, App& app);
// Records the three buttons' regions while they are shown.
void draw_add_database_dialog(tui::Buffer& frame, tui::Rect screen, App& app);

// An input of the dialog: its text (reversed while focused) and the cursor,
// or, when empty, the cursor and the placeholder.
tui::Line dialog_field_line(AddFormField field, const std::string& text, std::string_view placeholder,
                            AddFormField focused, UiMode mode);

}  // namespace kv::ui
