/*
 * Dispatches one event to its handler and returns the effects that event asks for. Key, mouse and
 * paste events go to the input handlers. Finished background work is folded into the state by the
 * result appliers, and a tick starts the monitor's status checks. A Keys batch runs each press in
 * turn against the state the previous one left, concatenating their effects in order.
 */
#include "app/update.h"

#include "app/keys.h"
#include "app/mouse.h"
#include "app/results.h"
#include "app/typing.h"

#include <type_traits>
#include <utility>

namespace kv {

namespace {

// One status check for every database that has none running, in database order.
std::vector<Effect> monitor_tick(App& app) {
    std::vector<Effect> effects;
    // With monitoring off, ticks start nothing.
    if (!app.monitor_enabled) return effects;
    for (std::size_t i = 0; i < app.databases.size(); ++i) {
        // A check still running is not started again, so slow checks never pile up.
        if (!app.databases[i].in_flight.insert(HealthJob::StatusCheck).second) continue;
        effects.push_back(
            Effect::RunHealthTool{HealthJob::StatusCheck, i, health_job_command(HealthJob::StatusCheck)});
    }
    return effects;
}

}  // namespace

std::vector<Effect> update(App& app, AppEvent event, const Clock& clock) {
    return std::visit(
        [&](auto&& e) -> std::vector<Effect> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, AppEvent::Key>) {
                return handle_key(app, e.press, clock);
            } else if constexpr (std::is_same_v<E, AppEvent::Mouse>) {
                return handle_mouse(app, e.input, clock);
            } else if constexpr (std::is_same_v<E, AppEvent::Resize>) {
                // The next frame reads the new size itself.
                return {};
            } else if constexpr (std::is_same_v<E, AppEvent::Tick>) {
                return monitor_tick(app);
            } else if constexpr (std::is_same_v<E, AppEvent::HealthDone>) {
                // Health, SQL and branch-list results only change state and request nothing
                // further.
                apply_health_done(app, std::move(e), clock);
                return {};
            } else if constexpr (std::is_same_v<E, AppEvent::SqlDone>) {
                apply_sql_done(app, std::move(e));
                return {};
            } else if constexpr (std::is_same_v<E, AppEvent::BranchesListed>) {
                apply_branches_listed(app, std::move(e));
                return {};
            } else if constexpr (std::is_same_v<E, AppEvent::BranchOpened>) {
                // Opening a branch and checking a new database can lead to more work, so their
                // effects are passed on.
                return apply_branch_opened(app, std::move(e));
            } else if constexpr (std::is_same_v<E, AppEvent::NewDatabaseChecked>) {
                return apply_new_database_checked(app, std::move(e));
            } else if constexpr (std::is_same_v<E, AppEvent::Paste>) {
                apply_paste(app, e);
                return {};
            } else if constexpr (std::is_same_v<E, AppEvent::Keys>) {
                std::vector<Effect> effects;
                // Presses are handled strictly in order, so a later key sees the mode or input an
                // earlier one set.
                for (const KeyPress& press : e.presses)
                    for (auto& effect : handle_key(app, press, clock)) effects.push_back(std::move(effect));
                return effects;
            } else {
                // Any event alternative not handled above fails to compile here instead of being
                // ignored.
                static_assert(std::is_same_v<E, AppEvent::Quit>);
                app.quit = true;
                return {};
            }
        },
        std::move(event.value));
}

}  // namespace kv
