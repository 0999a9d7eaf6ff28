// What the update step does with everything that is not a key or a mouse
// report: the monitor's tick, the results of background tasks, pastes.
#pragma once

#include "app/events.h"
#include "app/state.h"
#include "util/clock.h"

#include <string>
#include <vector>

namespace kv {

// How long a notice stays on screen.
inline constexpr std::chrono::seconds kNoticeLifetime{5};

// Remembers the current finding ids, so findings seen now stop counting as new.
void snapshot_findings(DatabaseState& database);

// Replaces any notice; rings the bell after this cycle when the setting is on.
void post_notice(App& app, std::string text, const Clock& clock);

// One status check for every database that has none running, in database order.
std::vector<Effect> monitor_tick(App& app);

void apply_health_done(App& app, AppEvent::HealthDone done, const Clock& clock);
void apply_sql_done(App& app, AppEvent::SqlDone done);
void apply_branches_listed(App& app, AppEvent::BranchesListed listed);
std::vector<Effect> apply_branch_opened(App& app, AppEvent::BranchOpened opened);
std::vector<Effect> apply_new_database_checked(App& app, AppEvent::NewDatabaseChecked checked);
void apply_paste(App& app, const std::string& text);

// The text with every C0 and C1 control character and DEL removed.
std::string strip_control_chars(std::string_view text);

}  // namespace kv
