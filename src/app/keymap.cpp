/*
 * Names key presses and looks the names up in KEY_BINDINGS. A press becomes a string such as "C-k"
 * or "F5". Each scope asked is then searched row by row, General last, in both a row's listed keys
 * and its extra keys.
 */
#include "app/keymap.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv {

std::optional<std::string> key_name(const KeyPress& key) {
    using term::KeyCode;
    std::string name;
    switch (key.code) {
        case KeyCode::Backspace: name = "Backspace"; break;
        case KeyCode::Enter: name = "Enter"; break;
        case KeyCode::Left: name = "Left"; break;
        case KeyCode::Right: name = "Right"; break;
        case KeyCode::Up: name = "Up"; break;
        case KeyCode::Down: name = "Down"; break;
        case KeyCode::PageUp: name = "PgUp"; break;
        case KeyCode::PageDown: name = "PgDn"; break;
        case KeyCode::Tab: name = "Tab"; break;
        // Returns at once, so Back-Tab with Control held is still named "S-Tab".
        case KeyCode::BackTab: return std::string("S-Tab");
        case KeyCode::Function: name = "F" + std::to_string(key.number); break;
        // A character's name is its own UTF-8 text; with Control held, "k" becomes "C-k".
        case KeyCode::Char: utf8::append(name, key.ch); break;
        case KeyCode::Esc: name = "Esc"; break;
        default: return std::nullopt;
    }
    if (key.mods.has(term::Modifiers::Control)) name.insert(0, "C-");
    return name;
}

std::optional<KeyAction> key_action(std::span<const KeyScope> scopes, const KeyPress& key) {
    const auto name = key_name(key);
    if (!name) return std::nullopt;
    auto in_scope = [&](KeyScope scope) -> std::optional<KeyAction> {
        for (const KeyBinding& row : KEY_BINDINGS) {
            if (row.scope != scope) continue;
            if (std::find(row.keys.begin(), row.keys.end(), *name) != row.keys.end() ||
                std::find(row.also.begin(), row.also.end(), *name) != row.also.end())
                return row.action;
        }
        return std::nullopt;
    };
    for (KeyScope scope : scopes)
        if (auto action = in_scope(scope)) return action;
    // General is searched after the given scopes, so a row in a given scope can shadow a general
    // key.
    return in_scope(KeyScope::General);
}

std::string hint_key(KeyAction action) {
    // Every row in the table lists at least one key, so front() always has one to give; an action
    // with no row gives an empty string.
    for (const KeyBinding& row : KEY_BINDINGS)
        if (row.action == action) return std::string(row.keys.front());
    return {};
}

}  // namespace kv
