#include "ui/draw.h"

#include "ui/tab_body.h"

namespace kv::ui {

void draw(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    app.hit_regions.clear();
    draw_tab_body(frame, area, app, clock);
}

}  // namespace kv::ui
