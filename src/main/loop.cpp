#include "main/loop.h"

#include "term/sequences.h"

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

namespace {

struct NoticeExpired {};
struct ChannelClosed {};

// The next event, or the moment the notice on screen expires, whichever comes
// first: an expired notice must leave the screen even when nothing happens.
std::variant<AppEvent, NoticeExpired, ChannelClosed> wait_for_event(Receiver<AppEvent>& events, const App& app,
                                                                    const Clock& clock) {
    if (!app.notice || app.notice->expires_at <= clock.mono()) {
        if (auto e = events.recv()) return std::move(*e);
        return ChannelClosed{};
    }
    const auto expires_at = app.notice->expires_at;
    for (;;) {
        const auto left = expires_at - clock.mono();
        if (left <= std::chrono::steady_clock::duration::zero()) return NoticeExpired{};
        if (auto e = events.recv_until(std::chrono::steady_clock::now() + left)) return std::move(*e);
    }
}

// Effects naming a database that does not exist start nothing.
bool names_missing_database(const Effect& effect, const App& app) {
    if (const auto* run = effect.get<Effect::RunHealthTool>()) return run->database >= app.databases.size();
    if (const auto* sql = effect.get<Effect::RunSql>()) return sql->request.database >= app.databases.size();
    return false;
}

void append(std::vector<Effect>& to, std::vector<Effect> more) {
    for (auto& e : more) to.push_back(std::move(e));
}

}  // namespace

Result<void> run_main_loop(App& app, Receiver<AppEvent>& events, Screen& screen, TaskStarter& tasks,
                           const Clock& clock, UpdateFn step) {
    if (auto frame = screen.draw(app); !frame) return frame;
    for (;;) {
        auto waited = wait_for_event(events, app, clock);
        if (std::holds_alternative<ChannelClosed>(waited)) return fail("the event channel closed");
        if (auto* event = std::get_if<AppEvent>(&waited)) {
            std::vector<Effect> effects = step(app, std::move(*event), clock);
            // Everything already queued joins this cycle, even after a quit,
            // so a burst of events costs one frame.
            while (auto more = events.try_recv()) append(effects, step(app, std::move(*more), clock));

            for (const auto& effect : effects)
                if (!names_missing_database(effect, app)) tasks.start(effect, app);
            if (std::exchange(app.bell_pending, false)) screen.write_control(term::seq::bell);
            if (auto shape = std::exchange(app.pointer_change, std::nullopt))
                screen.write_control(*shape == PointerShape::Hand ? term::seq::pointer_hand
                                                                  : term::seq::pointer_reset);
            if (app.quit) return {};
        }
        if (auto frame = screen.draw(app); !frame) return frame;
    }
}

}  // namespace kv
