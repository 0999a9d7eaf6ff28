// Mouse input against the hit regions of the last frame: hover, pointer shape
// and clicks.
#pragma once

#include "app/state.h"
#include "util/clock.h"

#include <vector>

namespace kv {

std::vector<Effect> handle_mouse(App& app, const MouseInput& mouse, const Clock& clock);

}  // namespace kv
