#include "app/mouse.h"

namespace kv {

std::vector<Effect> handle_mouse(App&, const MouseInput&, const Clock&) { return {}; }

}  // namespace kv
