// The single update step: one event against the state, returning the
// background work it asks for, in order. It never blocks and never fails.
#pragma once

#include "app/events.h"
#include "app/state.h"
#include "util/clock.h"

#include <vector>

namespace kv {

std::vector<Effect> update(App& app, AppEvent event, const Clock& clock);

}  // namespace kv
