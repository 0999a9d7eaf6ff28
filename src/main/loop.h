// The main loop: owns the state while the program runs, turns every event into
// one update step, starts the work the updates ask for and draws one frame
// per cycle, however many events the cycle took.
#pragma once

#include "app/events.h"
#include "app/state.h"
#include "app/update.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

#include <string_view>
#include <vector>

namespace kv {

// Where frames and the loop's own control bytes go.
class Screen {
public:
    virtual ~Screen() = default;
    // Draws the whole state as one frame; an error ends the loop.
    virtual Result<void> draw(App& app) = 0;
    // The bell and pointer-shape sequences; a failure is of no consequence.
    virtual void write_control(std::string_view bytes) = 0;
};

// Starts the background task of one effect, with copies of what it needs
// from the state. Never blocks.
class TaskStarter {
public:
    virtual ~TaskStarter() = default;
    virtual void start(const Effect& effect, const App& app) = 0;
};

using UpdateFn = std::vector<Effect> (*)(App&, AppEvent, const Clock&);

// Runs until the state's quit flag is set (success) or a frame fails (that
// error). The first frame is drawn before the first wait. Whoever calls it
// keeps a sender of `events` alive for the whole run. `step` is the update
// step; tests hand in one that asks for what they need.
Result<void> run_main_loop(App& app, Receiver<AppEvent>& events, Screen& screen, TaskStarter& tasks,
                           const Clock& clock, UpdateFn step = &update);

}  // namespace kv
