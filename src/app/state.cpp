/*
 * Builds the starting App from the configuration and command-line options, and answers small
 * questions about it: the open database, a view's scroll, whether a check is running.
 * InspectContext keeps two index orders over its findings. Each assignment or reset rebuilds them
 * through derive. append_branch_database adds a session-only database, opens it, and marks its
 * status check as in flight before it hands back the effect that runs it.
 */
#include "app/state.h"

#include "health/findings.h"
#include "sanitize/sanitize.h"

#include <algorithm>
#include <limits>

namespace kv {

// Storing a context derives at once, so by_severity() and attention() never describe an earlier
// context.
InspectContext& InspectContext::operator=(Context context) {
    context_ = std::move(context);
    derive();
    return *this;
}

void InspectContext::reset() {
    context_.reset();
    derive();
}

// Both lists are cleared first, so an empty context leaves them empty. Entries are indices into
// context_->findings, not pointers, so they stay meaningful when the InspectContext is copied or
// moved.
void InspectContext::derive() {
    by_severity_.clear();
    attention_.clear();
    if (!context_) return;
    const std::vector<Finding>& findings = context_->findings;
    std::vector<const Finding*> order;
    order.reserve(findings.size());
    for (const auto& f : findings) order.push_back(&f);
    sort_findings_by_severity(order);
    // Subtracting data() turns each sorted pointer back into its index; for three findings where
    // the sort puts the third first, by_severity_ starts with 2.
    for (const Finding* f : order) by_severity_.push_back(std::size_t(f - findings.data()));
    for (const Finding* f : attention_findings(findings)) attention_.push_back(std::size_t(f - findings.data()));
}

DatabaseState::DatabaseState(DatabaseProfile p)
    : source(ConnectionSource::Env{p.env}), profile(std::move(p)) {}

// find rather than operator[] keeps this const and inserts nothing for a view never scrolled.
std::uint16_t DatabaseState::scroll_of(HealthView v) const {
    auto it = scroll.find(v);
    return it == scroll.end() ? 0 : it->second;
}

bool DatabaseState::being_checked() const {
    return in_flight.contains(HealthJob::StatusCheck) || in_flight.contains(HealthJob::FullInspect);
}

DatabaseState add_database_state(std::string name, std::string url) {
    DatabaseProfile profile;
    profile.name = std::move(name);
    DatabaseState state(std::move(profile));
    state.source = ConnectionSource::Url{std::move(url)};
    return state;
}

// With no databases, current 0 is already past the end, so the result is null.
DatabaseState* App::open_database() { return current < databases.size() ? &databases[current] : nullptr; }
const DatabaseState* App::open_database() const {
    return current < databases.size() ? &databases[current] : nullptr;
}

namespace {
// A timer cannot hold an arbitrary 64-bit second count; thirty years is far
// beyond any useful monitor period and keeps every deadline sum in range.
constexpr std::uint64_t max_interval_seconds = 30ULL * 365 * 24 * 3600;
}  // namespace

App build_app(const Config& config, const StartOptions& options) {
    App app;
    app.databases.reserve(config.databases.size());
    for (const auto& profile : config.databases) app.databases.emplace_back(profile);
    app.current = 0;
    if (options.open) {
        // The first profile whose name matches byte for byte is opened; without a match current
        // stays 0.
        for (std::size_t i = 0; i < app.databases.size(); ++i) {
            if (app.databases[i].profile.name == *options.open) {
                app.current = i;
                break;
            }
        }
    }
    // A command-line interval takes precedence over the configured one.
    std::uint64_t seconds = options.interval_seconds.value_or(config.settings.interval_seconds);
    // A request for 2 seconds becomes 5; any count past thirty years becomes thirty years, so the
    // cast below stays within the duration's range.
    seconds = std::clamp<std::uint64_t>(seconds, 5, max_interval_seconds);
    app.interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
    // A configured 0 would allow no check at all, so it is raised to 1.
    app.check_permits = std::max<std::uint64_t>(config.settings.max_concurrent_checks, 1);
    app.monitor_enabled = !options.no_monitor;
    app.sidebar_detail = config.ui.sidebar_detail;
    app.bell = config.ui.bell;
    app.pointer = config.ui.pointer;
    app.ruvok_bin = options.ruvok_bin;
    return app;
}

std::vector<Effect> append_branch_database(App& app, std::size_t database, const Branch& branch,
                                           std::string url) {
    // An index past the list still yields a name, with "branch" as the owner.
    const std::string owner = database < app.databases.size() ? app.databases[database].profile.name : "branch";
    // The name as the list showed it, redacted with every secret known by now
    // (the branch's own connection string among them): a profile name is the
    // program's own label from here on, drawn and matched as plain text.
    const std::string base = owner + "/" + shown(branch.name);
    auto taken = [&](const std::string& name) {
        return std::any_of(app.databases.begin(), app.databases.end(),
                           [&](const DatabaseState& d) { return d.profile.name == name; });
    };
    std::string candidate = base;
    // If "prod/x" is taken the loop tries "prod/x-2", then "prod/x-3", until a free name appears.
    for (std::uint64_t n = 2; taken(candidate); ++n) candidate = base + "-" + std::to_string(n);

    DatabaseState state = add_database_state(std::move(candidate), std::move(url));
    state.profile.stage = Stage::Dev;
    // Marked in flight here so a monitor tick before the effect runs does not start a second
    // check.
    state.in_flight.insert(HealthJob::StatusCheck);
    app.databases.push_back(std::move(state));
    app.current = app.databases.size() - 1;
    app.focus = Focus::Main;
    return {Effect::RunHealthTool{HealthJob::StatusCheck, app.current, health_job_command(HealthJob::StatusCheck)}};
}

}  // namespace kv
