#include "app/keys.h"

namespace kv {

std::vector<Effect> handle_key(App& app, const KeyPress& key, const Clock&) {
    // Control+C quits from every mode, before anything else sees the key.
    if (key.code == term::KeyCode::Char && (key.ch == U'c' || key.ch == U'C') &&
        key.mods.has(term::Modifiers::Control)) {
        app.quit = true;
    }
    return {};
}

}  // namespace kv
