// The operations that keys, clicks, the palette and the command bar share:
// switching tabs and views, refreshing, moving selections, and starting the
// background work a tab or view needs when it is shown. All act on the open
// database and do nothing when none is open.
#pragma once

#include "app/command_bar.h"
#include "app/state.h"
#include "util/outside_text.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kv {

// Shows `tab` and starts what it needs: the current view's job on the health
// tool's tab, the schema list on the data tab, the branch list on the
// branches tab, each only when not loaded yet.
std::vector<Effect> switch_tab(App& app, Tab tab);

// Re-runs the current tab's work even when cached: the data tab's lists, the
// branch list, or the health job of the current view.
std::vector<Effect> refresh_current_tab(App& app);

std::vector<Effect> run_command(App& app, const Command& command);

// Shows `view` and starts its job when its report is not cached yet.
std::vector<Effect> schedule_view_job(App& app, HealthView view);

// Steps through Inspect, Queries, Indexes, Tables and Why, wrapping; from Ask
// both directions go to Inspect.
std::vector<Effect> cycle_health_view(App& app, int step);

std::vector<Effect> request_branch_list(App& app);
std::vector<Effect> open_selected_branch(App& app);

// Up one data-tab level, dropping the deeper list; no request is made.
void data_back(App& app);

// Scrolls the shown health view by `step` rows, saturating at 0 and 65535.
// The overview shows the Inspect view's report, so it scrolls that entry.
void scroll_view(App& app, int step);

// Moves the selection of the data tab's shown list, held inside the list.
void move_selection(App& app, int step);

// The program's own word for a status in which a branch cannot be opened,
// when the tool's `status` is exactly that word: what may be drawn of it
// without passing the tool's text through redaction.
std::optional<std::string_view> transitional_branch_state(const OutsideText& status);

// Makes database `index` the open one and clears its attention flag; nothing
// when the index names no database.
void select_database(App& app, std::size_t index);

// Replaces the Add Database dialog with an empty one and gives it the keys.
// Only one overlay is open at a time, so an open palette closes.
void open_add_database(App& app);

}  // namespace kv
