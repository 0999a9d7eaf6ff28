// The key-binding table: one constant list that the key dispatch looks keys up
// in and the help overlay prints, so both always agree. Row order decides which
// row wins inside a scope and is the order of the help lines.
#pragma once

#include "app/events.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// Where a row applies; also the help section it is listed under.
enum class KeyScope : std::uint8_t {
    General = 0,
    Navigation = 1,
    Sidebar = 2,
    RuvokTab = 3,  // the health-check tool's tab
    Overview = 4,
    SqlTab = 5,
    DataTab = 6,
    BranchesTab = 7,
};

// The first five select the tab with the same number.
enum class KeyAction : std::uint8_t {
    OverviewTab = 0,
    RuvokTab = 1,
    SqlTab = 2,
    DataTab = 3,
    BranchesTab = 4,
    Quit,
    Help,
    ToggleFocus,
    PreviousDatabase,
    NextDatabase,
    Palette,
    CommandBar,
    AddDatabase,
    Refresh,
    PreviousView,
    NextView,
    Up,
    Down,
    Open,
    Back,
    RunQuery,
};

struct KeyBinding {
    std::span<const std::string_view> keys;  // key names, as key_name gives them
    std::string_view help;
    KeyAction action;
    KeyScope scope;
    // Keys that work as well but that the help line names in its text, if at
    // all, rather than in its list of keys.
    std::span<const std::string_view> also = {};
};

namespace keymap_detail {
inline constexpr std::string_view q[] = {"q"};
inline constexpr std::string_view help[] = {"?"};
inline constexpr std::string_view focus[] = {"Tab", "S-Tab"};
inline constexpr std::string_view prev_db[] = {"["};
inline constexpr std::string_view next_db[] = {"]"};
inline constexpr std::string_view tab1[] = {"1"};
inline constexpr std::string_view tab2[] = {"2"};
inline constexpr std::string_view tab3[] = {"3"};
inline constexpr std::string_view tab4[] = {"4"};
inline constexpr std::string_view tab5[] = {"5"};
inline constexpr std::string_view palette[] = {"C-k", ":"};
inline constexpr std::string_view bar[] = {"/"};
inline constexpr std::string_view add[] = {"a"};
inline constexpr std::string_view refresh[] = {"r"};
inline constexpr std::string_view down[] = {"j", "Down"};
inline constexpr std::string_view up[] = {"k", "Up"};
inline constexpr std::string_view enter[] = {"Enter"};
inline constexpr std::string_view left[] = {"Left", "h"};
inline constexpr std::string_view right[] = {"Right", "l"};
inline constexpr std::string_view esc[] = {"Esc"};
inline constexpr std::string_view f5[] = {"F5"};
inline constexpr std::string_view run_also[] = {"C-F5", "C-Enter"};
}  // namespace keymap_detail

inline constexpr std::array<KeyBinding, 24> KEY_BINDINGS = {{
    {keymap_detail::q, "quit", KeyAction::Quit, KeyScope::General},
    {keymap_detail::help, "help", KeyAction::Help, KeyScope::General},
    {keymap_detail::focus, "focus sidebar / main pane", KeyAction::ToggleFocus, KeyScope::Navigation},
    {keymap_detail::prev_db, "previous database", KeyAction::PreviousDatabase, KeyScope::Navigation},
    {keymap_detail::next_db, "next database", KeyAction::NextDatabase, KeyScope::Navigation},
    {keymap_detail::tab1, "overview tab", KeyAction::OverviewTab, KeyScope::Navigation},
    {keymap_detail::tab2, "ruvok tab", KeyAction::RuvokTab, KeyScope::Navigation},
    {keymap_detail::tab3, "sql tab", KeyAction::SqlTab, KeyScope::Navigation},
    {keymap_detail::tab4, "data tab", KeyAction::DataTab, KeyScope::Navigation},
    {keymap_detail::tab5, "branches tab", KeyAction::BranchesTab, KeyScope::Navigation},
    {keymap_detail::palette, "command palette", KeyAction::Palette, KeyScope::Navigation},
    {keymap_detail::bar, "command bar (verbs, ask \xE2\x80\xA6)", KeyAction::CommandBar, KeyScope::Navigation},
    {keymap_detail::add, "add database", KeyAction::AddDatabase, KeyScope::Navigation},
    {keymap_detail::refresh, "refresh", KeyAction::Refresh, KeyScope::Navigation},
    {keymap_detail::down, "scroll down / move down", KeyAction::Down, KeyScope::Navigation},
    {keymap_detail::up, "scroll up / move up", KeyAction::Up, KeyScope::Navigation},
    {keymap_detail::enter, "open the selected database", KeyAction::Open, KeyScope::Sidebar},
    {keymap_detail::left, "previous ruvok view", KeyAction::PreviousView, KeyScope::RuvokTab},
    {keymap_detail::right, "next ruvok view", KeyAction::NextView, KeyScope::RuvokTab},
    {keymap_detail::enter, "open ruvok findings", KeyAction::Open, KeyScope::Overview},
    {keymap_detail::enter, "open the branch as a tab", KeyAction::Open, KeyScope::BranchesTab},
    {keymap_detail::enter, "open the schema, table, or rows", KeyAction::Open, KeyScope::DataTab},
    {keymap_detail::esc, "back up one level", KeyAction::Back, KeyScope::DataTab},
    {keymap_detail::f5, "run the query (Ctrl-Enter too)", KeyAction::RunQuery, KeyScope::SqlTab, keymap_detail::run_also},
}};

// The name a key press is looked up by: "Enter", "PgUp", "S-Tab", "F5", the
// character itself, with "C-" in front while Control is held (Back-Tab stays
// "S-Tab"). Home, End, Delete, Insert, Null and the rest have no name and so
// never match a binding. Alt and Shift do not change the name.
std::optional<std::string> key_name(const KeyPress& key);

// The action of the first row, in table order, of the first scope in
// `scopes` (then General) that lists the key's name.
std::optional<KeyAction> key_action(std::span<const KeyScope> scopes, const KeyPress& key);

// The key a hint on screen names for `action` ("5 to load", "[ to open"): the
// first key of the action's first row, so that hints follow the table.
std::string hint_key(KeyAction action);

}  // namespace kv
