// Key dispatch: one key press against the state, in the order the modes and
// panes take keys.
#pragma once

#include "app/state.h"
#include "util/clock.h"

#include <vector>

namespace kv {

std::vector<Effect> handle_key(App& app, const KeyPress& key, const Clock& clock);

}  // namespace kv
