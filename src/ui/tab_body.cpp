#include "ui/tab_body.h"

namespace kv::ui {

void draw_tab_body(tui::Buffer&, tui::Rect, App&, const Clock&) {}

}  // namespace kv::ui
