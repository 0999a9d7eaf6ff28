#include "app/command_bar.h"
#include "app/keys.h"
#include "app/text_input.h"
#include "app/update.h"

#include "app_input_util.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "db/data_queries.h"
#include "util/utf8.h"

namespace {

using kv::Focus;
using kv::HealthJob;
using kv::HealthView;
using kv::KeyPress;
using kv::Tab;
using kv::UiMode;
using kv::WriteMode;
using kv::term::KeyCode;
using kv::term::Modifiers;
using kvtest::app_with;
using kvtest::ctrl;
using kvtest::Effects;

const kvtest::FakeClock clock_;

KeyPress ch(char32_t c, Modifiers m = {}) { return KeyPress::character(c, m); }
KeyPress key(KeyCode c, Modifiers m = {}) { return KeyPress::of(c, m); }
const KeyPress enter = key(KeyCode::Enter), esc = key(KeyCode::Esc), tab = key(KeyCode::Tab),
               backspace = key(KeyCode::Backspace), up = key(KeyCode::Up), down = key(KeyCode::Down),
               left = key(KeyCode::Left), right = key(KeyCode::Right), home = key(KeyCode::Home),
               f5 = KeyPress::function(5), ctrl_enter = key(KeyCode::Enter, ctrl), ctrl_c = ch(U'c', ctrl);

std::vector<KeyPress> typed(std::string_view text) {
    std::vector<KeyPress> out;
    for (char c : text) out.push_back(ch(static_cast<unsigned char>(c)));
    return out;
}

std::vector<KeyPress> operator+(std::vector<KeyPress> a, const std::vector<KeyPress>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Effects press_all(kv::App& app, const std::vector<KeyPress>& keys) {
    Effects all;
    for (const auto& k : keys) {
        auto effects = kv::handle_key(app, k, clock_);
        all.insert(all.end(), effects.begin(), effects.end());
    }
    return all;
}

struct KeyCase {
    const char* name;
    std::function<kv::App()> start;
    std::vector<KeyPress> keys;
    Effects effects;
    std::function<void(const kv::App&)> check;
};

void run_cases(const std::vector<KeyCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::App app = c.start();
        EXPECT_EQ(press_all(app, c.keys), c.effects);
        c.check(app);
        if (c.keys.size() < 2) continue;
        // Keys that arrived together do what they do one by one.
        SCOPED_TRACE("arrived together");
        kv::App batched = c.start();
        EXPECT_EQ(kv::update(batched, kv::AppEvent::Keys{c.keys}, clock_), c.effects);
        c.check(batched);
    }
}

// A prod database that allows writes, on its SQL tab with a delete typed.
kv::App guarded() {
    kv::App app = app_with({"shop_prod"});
    auto& db = app.databases[0];
    db.profile.writes = true;
    db.tab = Tab::Sql;
    db.editor = kv::Editor({"delete from t"}, 0, 13);
    return app;
}

kv::App sql_tab() {
    kv::App app = app_with({"a"});
    app.databases[0].tab = Tab::Sql;
    return app;
}

kv::App in_mode(UiMode mode) {
    kv::App app = app_with({"a"});
    app.mode = mode;
    if (mode == UiMode::Palette) app.palette = kv::PaletteState{};
    if (mode == UiMode::AddDatabase) app.add_form = kv::AddDatabaseForm{};
    return app;
}

const kv::Effect guarded_run = kvtest::sql(0, WriteMode::AskFirst, kv::db::DataPurpose::sql_tab(), "delete from t");

TEST(Keys, ControlCQuitsFromEveryMode) {
    std::vector<KeyCase> cases;
    for (UiMode mode : {UiMode::Normal, UiMode::CommandBar, UiMode::AddDatabase, UiMode::Help, UiMode::Palette}) {
        cases.push_back({"mode", [mode] { return in_mode(mode); }, {ctrl_c}, {}, [mode](const kv::App& a) {
                             EXPECT_TRUE(a.quit);
                             EXPECT_EQ(a.mode, mode);
                             EXPECT_EQ(a.command_input, "");
                         }});
    }
    cases.push_back({"sql editor", sql_tab, {ctrl_c}, {}, [](const kv::App& a) {
                         EXPECT_TRUE(a.quit);
                         EXPECT_EQ(a.databases[0].editor.text(), "");
                     }});
    cases.push_back({"confirmation", guarded, {f5, ctrl_c}, {}, [](const kv::App& a) {
                         EXPECT_TRUE(a.quit);
                         EXPECT_EQ(a.databases[0].confirm_input, "");
                     }});
    run_cases(cases);
}

TEST(Keys, SqlEditorTakesKeysFirst) {
    run_cases({
        {"q types a q", sql_tab, {ch(U'q')}, {}, [](const kv::App& a) {
             EXPECT_FALSE(a.quit);
             EXPECT_EQ(a.databases[0].editor.text(), "q");
         }},
        {"Esc gives the sidebar, then q quits", sql_tab, {esc, ch(U'q')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.focus, Focus::Sidebar);
             EXPECT_TRUE(a.quit);
             EXPECT_EQ(a.databases[0].editor.text(), "");
         }},
        {"Enter breaks the line, Home goes to column 0", sql_tab, typed("ab") + std::vector{enter, ch(U'c'), home},
         {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].editor.text(), "ab\nc");
             EXPECT_EQ(a.databases[0].editor.col(), 0u);
         }},
        {"F5 and Control+Enter run", sql_tab, typed("select 1") + std::vector{f5, ctrl_enter},
         {kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), "select 1")},
         [](const kv::App& a) { EXPECT_TRUE(a.databases[0].sql_busy); }},
        {"Control+F5 runs too", sql_tab, typed("x") + std::vector{KeyPress::function(5, ctrl)},
         {kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), "x")}, [](const kv::App&) {}},
        {"Tab reaches the key map", sql_tab, {tab}, {},
         [](const kv::App& a) { EXPECT_EQ(a.focus, Focus::Sidebar); }},
        {"Control+K opens the palette", sql_tab, {ch(U'k', ctrl)}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Palette);
             EXPECT_EQ(a.databases[0].editor.text(), "");
         }},
        {"digits are typed, not tab keys", sql_tab, typed("1"), {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].tab, Tab::Sql);
             EXPECT_EQ(a.databases[0].editor.text(), "1");
         }},
        {"with the sidebar focused the editor is skipped",
         [] { auto a = sql_tab(); a.focus = Focus::Sidebar; return a; }, typed("x"), {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].editor.text(), ""); }},
    });
}

TEST(Keys, TypeTheNameConfirmation) {
    run_cases({
        {"the prompt swallows moves and ignores the run keys", guarded,
         {f5, tab, left, right, up, down, home, key(KeyCode::End), key(KeyCode::Delete), key(KeyCode::PageDown),
          f5, ctrl_enter},
         {}, [](const kv::App& a) {
             const auto& db = a.databases[0];
             EXPECT_EQ(db.confirm_input, "");
             EXPECT_EQ(a.focus, Focus::Main);
             EXPECT_EQ(db.editor.col(), 13u);
             EXPECT_EQ(db.editor.text(), "delete from t");
             EXPECT_FALSE(db.sql_busy);
         }},
        {"name with surrounding spaces runs", guarded, std::vector{f5} + typed("  shop_prod  ") + std::vector{enter},
         {guarded_run}, [](const kv::App& a) {
             EXPECT_FALSE(a.databases[0].confirm_input);
             EXPECT_TRUE(a.databases[0].sql_busy);
         }},
        {"another letter case does not run", guarded, std::vector{f5} + typed("SHOP_PROD") + std::vector{enter}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].confirm_input, "SHOP_PROD"); }},
        {"run keys with the name typed do nothing; the name stays", guarded,
         std::vector{f5} + typed("shop_prod") + std::vector{f5, ctrl_enter}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].confirm_input, "shop_prod");
             EXPECT_FALSE(a.databases[0].sql_busy);
         }},
        {"Backspace edits, Esc closes without running", guarded,
         std::vector{f5} + typed("shop_prodx") + std::vector{backspace}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].confirm_input, "shop_prod"); }},
        {"Esc closes", guarded, std::vector{f5} + typed("shop") + std::vector{esc, ch(U' ')}, {},
         [](const kv::App& a) {
             EXPECT_FALSE(a.databases[0].confirm_input);
             EXPECT_EQ(a.databases[0].editor.text(), "delete from t ");
         }},
        {"control characters are typed into the prompt", guarded, {f5, ch(U'x', ctrl)}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].confirm_input, "x"); }},
    });
}

TEST(Keys, HelpAndCommandBar) {
    const std::string verbs = kv::verb_list();
    run_cases({
        {"any key closes help and does nothing else", [] { return in_mode(UiMode::Help); }, {ch(U'q')}, {},
         [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.quit);
         }},
        {"a command runs and empties the bar", [] { return app_with({"a"}); },
         std::vector{ch(U'/')} + typed("Why") + std::vector{enter}, {kvtest::health(HealthJob::WhyJob, 0)},
         [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_EQ(a.command_input, "");
             EXPECT_EQ(a.databases[0].view, HealthView::Why);
         }},
        {"an error keeps the bar open with its text", [] { return app_with({"a"}); },
         std::vector{ch(U'/')} + typed("why now") + std::vector{enter}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::CommandBar);
             EXPECT_EQ(a.command_input, "why now");
             EXPECT_EQ(a.command_error, "`why` takes no arguments");
         }},
        {"Esc and / bring the text back", [] { return app_with({"a"}); },
         std::vector{ch(U'/')} + typed("why now") + std::vector{enter, esc}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.command_error);
             EXPECT_EQ(a.command_input, "why now");
         }},
        {"reopened", [] { auto a = app_with({"a"}); a.command_input = kv::TextInput("why now"); a.command_error = "e"; return a; },
         {ch(U'/'), backspace, backspace, backspace, backspace, ch(U'k', ctrl)}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::CommandBar);
             EXPECT_FALSE(a.command_error);
             EXPECT_EQ(a.command_input, "whyk");
         }},
        {"Backspace removes one character", [] { auto a = in_mode(UiMode::CommandBar); a.command_input = kv::TextInput("\xC3\xA9"); return a; },
         {backspace, backspace, left}, {}, [](const kv::App& a) { EXPECT_EQ(a.command_input, ""); }},
        {"typing at the cap is not taken", [] {
             auto a = in_mode(UiMode::CommandBar);
             a.command_input = kv::TextInput(std::string(kv::kTextInputCap - 1, 'x'));
             return a;
         },
         {ch(U'y'), ch(U'z')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.command_input, std::string(kv::kTextInputCap - 1, 'x') + "y");
             EXPECT_EQ(a.command_error, "not taken: the command line would hold more than 64 KiB");
         }},
        {"a blank line is refused", [] { return in_mode(UiMode::CommandBar); }, {enter}, {},
         [verbs](const kv::App& a) { EXPECT_EQ(a.command_error, "try: " + verbs); }},
    });
}

TEST(Keys, Palette) {
    const std::string verbs = kv::verb_list();
    run_cases({
        {"Down twenty times then Enter runs the tenth row", [] { return kv::App{}; },
         std::vector{ch(U':')} + std::vector<KeyPress>(20, down) + std::vector{enter}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Help);  // the tenth of the eleven rows
             EXPECT_FALSE(a.palette);
         }},
        {"Down stops at the tenth of fifteen rows, so Up moves at once", [] { return app_with({"a", "b", "c", "d"}); },
         std::vector{ch(U':')} + std::vector<KeyPress>(15, down) + std::vector{up}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette->selected, 8u); }},
        {"Down stops at the last of two matches", [] { return app_with({"a"}); },
         std::vector{ch(U':')} + typed("in") + std::vector{down, down, down}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette->selected, 1u); }},
        {"With one match, Down still moves off the typed command, once", [] { return kv::App{}; },
         std::vector{ch(U':')} + typed("why") + std::vector{down, down}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette->selected, 1u); }},
        {"Down after the list shrank starts from the highlighted row", [] {
             auto a = app_with({"a"});
             a.mode = UiMode::Palette;
             a.palette = kv::PaletteState{kv::TextInput("in"), 7};
             return a;
         },
         {down, up}, {}, [](const kv::App& a) { EXPECT_EQ(a.palette->selected, 0u); }},
        {"Up stops at the first row; typing resets the selection", [] { return kv::App{}; },
         {ch(U'k', ctrl), up, down, down, ch(U'i')}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette, (kv::PaletteState{kv::TextInput("i"), 0})); }},
        {"Up at 0", [] { return kv::App{}; }, {ch(U'k', ctrl), up}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette->selected, 0u); }},
        {"Backspace resets the selection", [] { return kv::App{}; }, {ch(U':'), ch(U'x'), down, backspace}, {},
         [](const kv::App& a) { EXPECT_EQ(a.palette, (kv::PaletteState{kv::TextInput(""), 0})); }},
        {"quit with a trailing space is an unknown command and the palette stays", [] { return app_with({"a"}); },
         std::vector{ch(U':')} + typed("quit ") + std::vector{enter}, {}, [verbs](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Palette);
             EXPECT_EQ(a.palette->query, "quit ");
             EXPECT_EQ(a.command_error, "unknown command `quit` \xE2\x80\x94 try: " + verbs);
             EXPECT_FALSE(a.quit);
         }},
        {"Esc closes and clears the error", [] { return app_with({"a"}); },
         std::vector{ch(U':')} + typed("zzz") + std::vector{enter, esc}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.palette);
             EXPECT_FALSE(a.command_error);
         }},
        {"quit typed runs the quit row", [] { return app_with({"a"}); },
         std::vector{ch(U':')} + typed("quit") + std::vector{enter}, {},
         [](const kv::App& a) { EXPECT_TRUE(a.quit); }},
        {"mode without a palette falls back to normal", [] { auto a = app_with({"a"}); a.mode = UiMode::Palette; return a; },
         {ch(U'q')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.quit);
         }},
    });
}

kv::App dialog() {
    kv::App app = app_with({"a"});
    kv::handle_key(app, ch(U'a'), clock_);
    return app;
}

TEST(Keys, AddDatabaseDialog) {
    const std::string url = "postgres://u@h/db";
    auto url_candidate = [&](bool add) {
        return kv::Effect::CheckNewDatabase{
            kv::DatabaseCandidate{"new", kv::ConnectionSource::Url{url}, std::nullopt, std::nullopt, add, 1}};
    };
    auto filled = [url] {
        kv::App app = dialog();
        app.add_form->name = kv::TextInput("new");
        app.add_form->connection = kv::TextInput(url);
        return app;
    };
    run_cases({
        {"a opens a fresh dialog", [] { return app_with({"a"}); }, {ch(U'a')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::AddDatabase);
             EXPECT_EQ(a.add_form, kv::AddDatabaseForm{});
         }},
        {"fields cycle both ways", dialog, {tab}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->field, kv::AddFormField::Stage); }},
        {"down twice then up", dialog, {down, down, down, up}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->field, kv::AddFormField::Connection); }},
        {"back-tab from Name goes to Connection", dialog, {key(KeyCode::BackTab)}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->field, kv::AddFormField::Connection); }},
        {"Right from auto gives prod", dialog, {tab, right}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->stage, kv::Stage::Prod); }},
        {"Left from auto gives local", dialog, {tab, left}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->stage, kv::Stage::Local); }},
        {"space cycles back round to auto", dialog, {tab, ch(U' '), ch(U' '), ch(U' '), ch(U' ')}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->stage, kv::Stage::Local); }},
        {"five steps are a full round", dialog, {tab, right, right, right, right, right}, {},
         [](const kv::App& a) { EXPECT_EQ(a.add_form->stage, std::nullopt); }},
        {"arrows and letters on text fields", dialog,
         typed("ab c") + std::vector{right, left, backspace, tab, ch(U'x'), backspace, tab} + typed("DB"), {},
         [](const kv::App& a) {
             EXPECT_EQ(a.add_form->name, "ab ");
             EXPECT_EQ(a.add_form->connection, "DB");
             EXPECT_EQ(a.add_form->stage, std::nullopt);
         }},
        {"Enter adds from any field", filled, {tab, enter}, {url_candidate(true)}, [](const kv::App& a) {
             EXPECT_TRUE(a.add_form->busy);
             EXPECT_EQ(a.add_form->submission, 1u);
         }},
        {"Control+T tests, a second submit while busy does nothing", filled, {ch(U't', ctrl), enter},
         {url_candidate(false)}, [](const kv::App& a) { EXPECT_EQ(a.next_submission, 2u); }},
        {"keys still edit while busy, Esc closes", filled, {ch(U't', ctrl), ch(U'z'), esc}, {url_candidate(false)},
         [](const kv::App& a) {
             EXPECT_FALSE(a.add_form);
             EXPECT_EQ(a.mode, UiMode::Normal);
         }},
        {"typing past the cap of a field is not taken", [] {
             auto a = dialog();
             a.add_form->name = kv::TextInput(std::string(kv::kTextInputCap, 'n'));
             return a;
         },
         {ch(U'x'), tab, tab, ch(U'y')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.add_form->name, std::string(kv::kTextInputCap, 'n'));
             EXPECT_EQ(a.add_form->connection, "y");
             EXPECT_EQ(a.add_form->status,
                       kv::AddFormStatus(kv::TaskError{"not taken: the field would hold more than 64 KiB",
                                                       kv::TaskErrorKind::BadInvocation}));
         }},
        {"typing keeps the status", [] { auto a = dialog(); a.add_form->status = std::string("ok"); return a; },
         {ch(U'x'), tab}, {}, [](const kv::App& a) { EXPECT_EQ(a.add_form->status, kv::AddFormStatus("ok")); }},
        {"mode without a dialog falls back to normal",
         [] { auto a = app_with({"a"}); a.mode = UiMode::AddDatabase; return a; }, {ch(U'x')}, {},
         [](const kv::App& a) {
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.add_form);
         }},
    });
}

kv::App three(Focus focus) {
    kv::App app = app_with({"a", "b", "c"});
    app.focus = focus;
    for (auto& db : app.databases) db.attention = true;
    return app;
}

TEST(Keys, DatabasesAndFocus) {
    run_cases({
        {"sidebar: j, Down move without wrapping", [] { return three(Focus::Sidebar); },
         {ch(U'j'), down, down, ch(U'j')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 2u);
             EXPECT_FALSE(a.databases[1].attention);
             EXPECT_FALSE(a.databases[2].attention);
         }},
        {"sidebar: k at the first does nothing", [] { return three(Focus::Sidebar); }, {ch(U'k'), up}, {},
         [](const kv::App& a) {
             EXPECT_EQ(a.current, 0u);
             EXPECT_TRUE(a.databases[0].attention);
         }},
        {"[ wraps to the last", [] { return three(Focus::Sidebar); }, {ch(U'[')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 2u);
             EXPECT_FALSE(a.databases[2].attention);
         }},
        {"] wraps to the first", [] { auto a = three(Focus::Main); a.current = 2; return a; }, {ch(U']')}, {},
         [](const kv::App& a) { EXPECT_EQ(a.current, 0u); }},
        {"sidebar Enter focuses the main pane", [] { return three(Focus::Sidebar); }, {enter}, {},
         [](const kv::App& a) { EXPECT_EQ(a.focus, Focus::Main); }},
        {"sidebar: tab keys still switch the open database's tab", [] { return three(Focus::Sidebar); },
         {ch(U'3')}, {}, [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::Sql); }},
        {"Shift+Tab toggles focus, with Control too", [] { return three(Focus::Main); },
         {key(KeyCode::BackTab), key(KeyCode::BackTab, ctrl), key(KeyCode::BackTab)}, {},
         [](const kv::App& a) { EXPECT_EQ(a.focus, Focus::Sidebar); }},
        {"no databases: [ ] j Enter r do nothing", [] { return kv::App{}; },
         {ch(U'['), ch(U']'), ch(U'j'), enter, ch(U'r'), ch(U'2')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 0u);
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.quit);
         }},
        {"no databases: q quits", [] { return kv::App{}; }, {ch(U'q')}, {},
         [](const kv::App& a) { EXPECT_TRUE(a.quit); }},
        {"? opens help", [] { return three(Focus::Main); }, {ch(U'?')}, {},
         [](const kv::App& a) { EXPECT_EQ(a.mode, UiMode::Help); }},
    });
}

TEST(Keys, TabScopes) {
    auto on = [](Tab t) {
        return [t] {
            kv::App app = app_with({"a"});
            app.databases[0].tab = t;
            app.databases[0].context = kv::Context{};
            return app;
        };
    };
    run_cases({
        {"health tab: Enter has no binding", on(Tab::HealthTool), {enter}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::HealthTool); }},
        {"health tab: l and Right step views", on(Tab::HealthTool), {ch(U'l'), right, ch(U'h')},
         {kvtest::health(HealthJob::IndexesJob, 0)},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].view, HealthView::Queries); }},
        {"overview: Enter opens the Inspect view", [&] { auto a = on(Tab::Overview)(); a.databases[0].view = HealthView::Why; return a; },
         {enter}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].tab, Tab::HealthTool);
             EXPECT_EQ(a.databases[0].view, HealthView::Inspect);
         }},
        {"overview: j scrolls the Inspect entry", [&] { auto a = on(Tab::Overview)(); a.databases[0].view = HealthView::Why; return a; },
         {ch(U'j'), ch(U'j')}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].scroll_of(HealthView::Inspect), 2);
             EXPECT_EQ(a.databases[0].scroll_of(HealthView::Why), 0);
         }},
        {"overview: Left is not bound", on(Tab::Overview), {left}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].view, HealthView::Inspect); }},
        {"data tab: Home End Delete Insert do nothing",
         [&] { auto a = on(Tab::Data)(); a.databases[0].data_level = kv::DataLevel::Rows; return a; },
         {home, key(KeyCode::End), key(KeyCode::Delete), key(KeyCode::Insert)}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].data_level, kv::DataLevel::Rows); }},
        {"data tab: Esc backs up, Down moves", [&] {
             auto a = on(Tab::Data)();
             a.databases[0].data_level = kv::DataLevel::Tables;
             a.databases[0].schemas = std::vector<std::string>{"x", "y"};
             return a;
         },
         {esc, down, down}, {}, [](const kv::App& a) {
             EXPECT_EQ(a.databases[0].data_level, kv::DataLevel::Schemas);
             EXPECT_EQ(a.databases[0].schema_selected, 1u);
         }},
        {"4 opens the data tab with its schema list", on(Tab::Overview), {ch(U'4')},
         {kvtest::sql(0, WriteMode::ReadOnly, kv::db::DataPurpose::schema_list(), std::string(kv::db::SCHEMA_LIST_SQL))},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::Data); }},
        {"branches: Down stops at the last, Up at the first", [&] {
             auto a = on(Tab::Branches)();
             a.databases[0].branches = std::vector<kv::Branch>(2);
             return a;
         },
         {down, down, down}, {}, [](const kv::App& a) { EXPECT_EQ(a.databases[0].branch_selected, 1u); }},
        {"branches: Up at 0 and Down without a list", on(Tab::Branches), {up, down}, {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].branch_selected, 0u); }},
    });
}

}  // namespace

namespace {

// Every input that takes text, filled through its one type, its cap, and
// where its refusal is shown.
struct CappedInput {
    const char* name;
    std::size_t cap;
    std::function<kv::App(const std::string&)> start;
    std::function<std::string(const kv::App&)> input;
    std::function<std::optional<std::string>(const kv::App&)> refusal;
};

std::optional<std::string> status_line_error(const kv::App& a) { return a.command_error; }

std::optional<std::string> dialog_status_text(const kv::App& a) {
    if (!a.add_form->status) return std::nullopt;
    if (const auto* e = std::get_if<kv::TaskError>(&*a.add_form->status)) return kv::task_error_detail(*e);
    return std::get<std::string>(*a.add_form->status);
}

const CappedInput capped_inputs[] = {
    {"command bar", kv::kTextInputCap,
     [](const std::string& text) {
         auto a = in_mode(UiMode::CommandBar);
         a.command_input = kv::TextInput(text);
         return a;
     },
     [](const kv::App& a) { return a.command_input.text(); }, status_line_error},
    {"palette", kv::kTextInputCap,
     [](const std::string& text) {
         auto a = in_mode(UiMode::Palette);
         a.palette->query = kv::TextInput(text);
         return a;
     },
     [](const kv::App& a) { return a.palette->query.text(); }, status_line_error},
    {"prod confirmation", kv::kTextInputCap,
     [](const std::string& text) {
         auto a = guarded();
         a.databases[0].confirm_input = kv::TextInput(text);
         return a;
     },
     [](const kv::App& a) { return a.databases[0].confirm_input->text(); }, status_line_error},
    {"dialog name", kv::kTextInputCap,
     [](const std::string& text) {
         auto a = dialog();
         a.add_form->name = kv::TextInput(text);
         return a;
     },
     [](const kv::App& a) { return a.add_form->name.text(); }, dialog_status_text},
    {"dialog connection", kv::kTextInputCap,
     [](const std::string& text) {
         auto a = dialog();
         a.add_form->field = kv::AddFormField::Connection;
         a.add_form->connection = kv::TextInput(text);
         return a;
     },
     [](const kv::App& a) { return a.add_form->connection.text(); }, dialog_status_text},
    // The text in lines, the cursor at its end, so a line break counts too.
    {"sql editor", kv::kEditorCap,
     [](const std::string& text) {
         auto a = sql_tab();
         a.databases[0].editor = kv::Editor({text.substr(0, 3), text.substr(3)}, 1, text.size());
         return a;
     },
     [](const kv::App& a) { return a.databases[0].editor.text(); }, status_line_error},
};

}  // namespace

// One key, then a two-byte one and a line break, into every input one below,
// at and one above its cap: what fits is taken whole, what does not is not
// taken at all, and the refusal says so where that input shows its messages.
// (A line break is a key of the editor alone; the one-line inputs take Enter
// as their own key.)
TEST(Keys, EveryInputHoldsItsCapAtTheEdge) {
    const std::map<std::string, std::string> refusals = {
        {"command bar", "not taken: the command line would hold more than 64 KiB"},
        {"palette", "not taken: the filter would hold more than 64 KiB"},
        {"prod confirmation", "not taken: the name would hold more than 64 KiB"},
        {"dialog name", "not taken: the field would hold more than 64 KiB"},
        {"dialog connection", "not taken: the field would hold more than 64 KiB"},
        {"sql editor", "not taken: the query would hold more than 4 MiB"},
    };
    struct Edge {
        std::size_t below_cap;  // bytes held: the cap less this
        KeyPress key;
        std::string bytes;  // what the key adds when taken
        bool taken;
        bool editor_only;
    };
    const Edge edges[] = {
        {2, ch(U'k'), "k", true, false},              // one below the cap after it
        {1, ch(U'k'), "k", true, false},              // at the cap
        {0, ch(U'k'), "k", false, false},             // one above
        {2, ch(U'\u00E9'), "\xC3\xA9", true, false},  // two bytes that reach the cap
        {1, ch(U'\u00E9'), "\xC3\xA9", false, false}, // two bytes, one above
        {1, enter, "\n", true, true},                // a line break that reaches the cap
        {0, enter, "\n", false, true},               // one above
    };
    for (const auto& input : capped_inputs) {
        const bool editor = input.cap == kv::kEditorCap;
        for (const auto& edge : edges) {
            if (edge.editor_only && !editor) continue;
            const std::size_t held_bytes = input.cap - edge.below_cap;
            SCOPED_TRACE(std::string(input.name) + ", " + std::to_string(held_bytes) + " held, adding " +
                         ::testing::PrintToString(edge.bytes));
            // Held as the input holds it: the editor's first line break counts.
            const std::string held = editor ? "xxx\n" + std::string(held_bytes - 4, 'x') : std::string(held_bytes, 'x');
            kv::App app = input.start(editor ? held.substr(0, 3) + held.substr(4) : held);
            ASSERT_EQ(input.input(app), held);
            press_all(app, {edge.key});
            const std::string after = edge.taken ? held + edge.bytes : held;
            EXPECT_TRUE(input.input(app) == after);
            EXPECT_LE(input.input(app).size(), input.cap);
            if (edge.taken) EXPECT_EQ(input.refusal(app), std::nullopt);
            else EXPECT_EQ(input.refusal(app), refusals.at(input.name));
        }
    }
}

// Backspace finds the last character from the end; it must remove what the
// character count calls the last one, invalid parts included.
TEST(Keys, BackspaceRemovesWhatCountingCallsTheLastCharacter) {
    const std::string texts[] = {
        "abc",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  // two, three and four bytes
        "a\xE2\x82",                             // a character cut short: one invalid part
        "\xC3\xA9\x80",                          // a stray continuation byte after a whole character
        "\x80\x80\x80\x80\x80",                  // continuation bytes alone
        "\xE2\x82\x82\x82",                      // a whole character, then a stray byte
        "\xE2(\x80",                             // a lead byte broken off by an ASCII one
        "\xF0\x9F\xC3\xA9",                      // a broken lead before a whole character
        "\xED\xA0\x80",                          // a surrogate, which UTF-8 may not hold
    };
    for (const auto& text : texts) {
        kv::TextInput input;
        ASSERT_TRUE(input.append(text));
        std::string expect = text;
        while (!expect.empty()) {
            expect.resize(kv::utf8::byte_offset(expect, kv::utf8::count(expect) - 1));
            input.backspace();
            ASSERT_EQ(input.text(), expect) << "from " << ::testing::PrintToString(text);
        }
    }
}
