// The list of databases with a live health glyph each: a 25-column sidebar
// (with the open database's branches) on wide terminals, a one-row strip on
// narrow ones. Both record a region for every clickable row or entry.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/state.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "tui/style.h"
#include "util/clock.h"

namespace kv::ui {

struct Glyph {
    std::string_view text;  // one character wide
    tui::Style style;       // its colour
};

// A database's health at a glance: "◌" while its first check runs, else by
// its monitor state.
Glyph sidebar_glyph(const DatabaseState& db);

// A branch's status at a glance: "!" failed, "◌" changing, "●" otherwise
// (blue for the base branch).
Glyph branch_glyph(const Branch& branch);

// How long ago the branch was made, read from its creation time as shown;
// "—" when it has none that reads as a time.
std::string branch_age(const Branch& branch, std::chrono::system_clock::time_point now);

void draw_sidebar(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock);
void draw_database_strip(tui::Buffer& frame, tui::Rect area, App& app);

}  // namespace kv::ui
