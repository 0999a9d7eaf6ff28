// What the update step does with the results of background tasks, and the
// notices and finding snapshots that they and the shared actions leave.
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

void apply_health_done(App& app, AppEvent::HealthDone done, const Clock& clock);
void apply_sql_done(App& app, AppEvent::SqlDone done);
void apply_branches_listed(App& app, AppEvent::BranchesListed listed);
std::vector<Effect> apply_branch_opened(App& app, AppEvent::BranchOpened opened);
std::vector<Effect> apply_new_database_checked(App& app, AppEvent::NewDatabaseChecked checked);

}  // namespace kv
