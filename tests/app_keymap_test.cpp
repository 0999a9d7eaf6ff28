#include "app/keymap.h"

#include "app_input_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kv::KeyAction;
using kv::KeyPress;
using kv::KeyScope;
using kv::term::KeyCode;
using kv::term::Modifiers;

using kvtest::ctrl;

TEST(KeyName, NamesAndModifiers) {
    struct Case { KeyPress key; std::optional<std::string> name; };
    const Case cases[] = {
        {KeyPress::of(KeyCode::Backspace), "Backspace"},
        {KeyPress::of(KeyCode::Enter), "Enter"},
        {KeyPress::of(KeyCode::Enter, ctrl), "C-Enter"},
        {KeyPress::of(KeyCode::PageUp), "PgUp"},
        {KeyPress::of(KeyCode::PageDown), "PgDn"},
        {KeyPress::of(KeyCode::Tab), "Tab"},
        {KeyPress::of(KeyCode::BackTab), "S-Tab"},
        {KeyPress::of(KeyCode::BackTab, ctrl), "S-Tab"},
        {KeyPress::function(5), "F5"},
        {KeyPress::function(12, ctrl), "C-F12"},
        {KeyPress::character(U'k', ctrl), "C-k"},
        {KeyPress::character(U'?', Modifiers{Modifiers::Shift}), "?"},
        {KeyPress::character(U'q', Modifiers{Modifiers::Alt}), "q"},
        {KeyPress::character(U'\u00e9'), "\xC3\xA9"},
        {KeyPress::of(KeyCode::Esc), "Esc"},
        {KeyPress::of(KeyCode::Home), std::nullopt},
        {KeyPress::of(KeyCode::End), std::nullopt},
        {KeyPress::of(KeyCode::Delete), std::nullopt},
        {KeyPress::of(KeyCode::Insert), std::nullopt},
        {KeyPress::of(KeyCode::Null, ctrl), std::nullopt},
        {KeyPress::of(KeyCode::KeypadBegin), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::key_name(c.key), c.name) << c.name.value_or("(none)");
}

TEST(KeyAction, LooksUpScopesInOrderThenGeneral) {
    using S = std::vector<KeyScope>;
    struct Case { S scopes; KeyPress key; std::optional<KeyAction> action; };
    const Case cases[] = {
        {{KeyScope::Navigation}, KeyPress::character(U'q'), KeyAction::Quit},
        {{KeyScope::Navigation}, KeyPress::character(U'?'), KeyAction::Help},
        {{KeyScope::Navigation}, KeyPress::of(KeyCode::BackTab, ctrl), KeyAction::ToggleFocus},
        {{KeyScope::Navigation}, KeyPress::character(U'k', ctrl), KeyAction::Palette},
        {{KeyScope::Navigation}, KeyPress::character(U'K', ctrl), std::nullopt},
        {{KeyScope::Navigation}, KeyPress::character(U'k'), KeyAction::Up},
        {{KeyScope::Navigation}, KeyPress::character(U':'), KeyAction::Palette},
        {{KeyScope::Navigation}, KeyPress::character(U'3'), KeyAction::SqlTab},
        {{KeyScope::Navigation}, KeyPress::character(U'q', ctrl), std::nullopt},
        // Enter means something different in each scope that binds it.
        {{KeyScope::Sidebar, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter), KeyAction::Open},
        {{KeyScope::RuvokTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter), std::nullopt},
        {{KeyScope::RuvokTab, KeyScope::Navigation}, KeyPress::character(U'h'), KeyAction::PreviousView},
        {{KeyScope::RuvokTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Right), KeyAction::NextView},
        {{KeyScope::Overview, KeyScope::Navigation}, KeyPress::of(KeyCode::Left), std::nullopt},
        {{KeyScope::DataTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Esc), KeyAction::Back},
        {{KeyScope::DataTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Home), std::nullopt},
        {{KeyScope::SqlTab, KeyScope::Navigation}, KeyPress::function(5), KeyAction::RunQuery},
        // Control with F5 or Enter runs too; the help line names Ctrl-Enter in its text.
        {{KeyScope::SqlTab, KeyScope::Navigation}, KeyPress::function(5, ctrl), KeyAction::RunQuery},
        {{KeyScope::SqlTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter, ctrl), KeyAction::RunQuery},
        {{KeyScope::SqlTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter), std::nullopt},
        {{KeyScope::DataTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter, ctrl), std::nullopt},
        {{KeyScope::BranchesTab, KeyScope::Navigation}, KeyPress::of(KeyCode::Enter), KeyAction::Open},
        {{}, KeyPress::character(U'j'), std::nullopt},
        {{}, KeyPress::character(U'q'), KeyAction::Quit},
    };
    for (const auto& c : cases) {
        auto name = kv::key_name(c.key).value_or("(none)");
        EXPECT_EQ(kv::key_action(c.scopes, c.key), c.action) << name;
    }
}

TEST(KeyBindings, EveryScopeHasItsHelpRows) {
    // The help overlay lists rows by scope in table order; a scope left empty
    // or a row moved to another scope shows up here.
    std::vector<int> per_scope(8);
    for (const auto& row : kv::KEY_BINDINGS) ++per_scope[static_cast<int>(row.scope)];
    EXPECT_EQ(per_scope, (std::vector<int>{2, 14, 1, 2, 1, 1, 2, 1}));
    EXPECT_EQ(kv::KEY_BINDINGS[11].help, "command bar (verbs, ask \xE2\x80\xA6)");
}

}  // namespace
