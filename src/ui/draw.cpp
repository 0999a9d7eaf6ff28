#include "ui/draw.h"

#include "ui/tab_body.h"

namespace kv::ui {

void draw(tui::Buffer& frame, tui::Rect area, App& app, const Clock& clock) {
    app.hit_regions.clear();
    // A minimal header until the full frame is drawn here: the program's name
    // and the open database's name.
    if (area.height > 0) {
        std::string header = " kavlin";
        if (const DatabaseState* db = app.open_database()) header += " \xC2\xB7 " + db->profile.name;
        frame.set_string(area.x, area.y, header, tui::Style{}, area.width);
    }
    draw_tab_body(frame, area, app, clock);
}

}  // namespace kv::ui
