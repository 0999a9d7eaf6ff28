#include "main/loop.h"

#include "term/sequences.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

namespace {

struct NoticeExpired {};
struct ChannelClosed {};

// The moment the notice on screen must go, when the frame about to be drawn
// may still show it. Read before drawing: the frame reads the clock after
// this, so it never shows a notice this calls gone.
std::optional<MonoTime> notice_shown_until(const App& app, const Clock& clock) {
    if (app.notice && clock.mono() < app.notice->expires_at) return app.notice->expires_at;
    return std::nullopt;
}

// The next event, or the moment the notice last drawn expires, whichever comes
// first: an expired notice must leave the screen even when nothing happens,
// also when it expired while its frame was being drawn.
std::variant<AppEvent, NoticeExpired, ChannelClosed> wait_for_event(
    Receiver<AppEvent>& events, std::optional<MonoTime> redraw_at, const Clock& clock) {
    if (!redraw_at) {
        if (auto e = events.recv()) return std::move(*e);
        return ChannelClosed{};
    }
    while (clock.mono() < *redraw_at)
        if (auto e = events.recv_until(clock.look_again_at(*redraw_at))) return std::move(*e);
    return NoticeExpired{};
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
    auto redraw_at = notice_shown_until(app, clock);
    if (auto frame = screen.draw(app); !frame) return frame;
    for (;;) {
        auto waited = wait_for_event(events, redraw_at, clock);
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
        redraw_at = notice_shown_until(app, clock);
        if (auto frame = screen.draw(app); !frame) return frame;
    }
}

}  // namespace kv
