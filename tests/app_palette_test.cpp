/*
 * Tests the command palette: the rows built from database names, how the highlighted row is kept
 * within the shown rows, and what accept_palette does with a typed query and a selection.
 * Acceptance cases open the palette on an App through open_with, set the query and selection, call
 * accept_palette once, then compare the effects and inspect the App. closed() is the shared check
 * that the palette and any command error are gone.
 */
#include "app/palette_items.h"

#include "app_input_util.h"

#include <gtest/gtest.h>

namespace {

using kv::HealthJob;
using kv::HealthView;
using kv::PaletteAction;
using kv::Tab;
using kv::UiMode;
using kvtest::app_with;
using kvtest::Effects;

TEST(PaletteItems, RowsInOrder) {
    const std::string_view names[] = {"alpha", "beta"};
    const auto items = kv::build_palette_items(names);
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.label);
    // One "switch to" row per database, in the given order, followed by the fixed rows from
    // refresh to quit.
    EXPECT_EQ(labels, (std::vector<std::string>{"switch to alpha", "switch to beta", "refresh", "overview tab",
                                                "ruvok tab", "inspect", "queries", "indexes", "tables", "why",
                                                "add database", "help", "quit"}));
    // Item 1 is the second database, index 1. Item 4, "ruvok tab", maps to Tab::HealthTool.
    EXPECT_EQ(items[1].action, PaletteAction(PaletteAction::Database{1}));
    EXPECT_EQ(items[2].action, PaletteAction(PaletteAction::Run{{kv::Command::Refresh, {}}}));
    EXPECT_EQ(items[4].action, PaletteAction(PaletteAction::Tab{Tab::HealthTool}));
    EXPECT_EQ(items[9].action, PaletteAction(PaletteAction::Run{{kv::Command::Why, {}}}));
    EXPECT_EQ(items[12].action, PaletteAction(PaletteAction::Quit{}));
}

TEST(PaletteItems, HighlightedRowStaysOnTheShownRows) {
    struct PaletteCase { std::size_t selected, matches, row; };
    // Each triple is (selected, matches, expected row). Zero matches always give row 0, and 3 with
    // 2 matches clamps to 1. 12 and 9 with 15 matches both give 9, so at most ten rows are shown.
    // size_t(-1) with one match clamps to 0 without wrapping around.
    const PaletteCase cases[] = {{0, 0, 0}, {5, 0, 0}, {3, 2, 1}, {12, 15, 9}, {9, 15, 9}, {4, 15, 4},
                          {std::size_t(-1), 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(kv::palette_highlighted_row(c.selected, kv::palette_shown_rows(c.matches)), c.row)
            << c.selected << " " << c.matches;
}

// The app is taken by value. The palette is opened first, and only then are its query and
// selection overwritten.
kv::App open_with(kv::App app, std::string query, std::size_t selected = 0) {
    kv::open_palette(app);
    app.palette->query = kv::TextInput(std::move(query));
    app.palette->selected = selected;
    return app;
}

struct PaletteCase {
    const char* name;
    kv::App app;
    Effects effects;
    std::function<void(const kv::App&)> check;
};

void closed(const kv::App& a) {
    EXPECT_FALSE(a.palette);
    EXPECT_FALSE(a.command_error);
}

// Databases are named db0, db1 and so on; used to make more rows than can be shown.
kv::App many(std::size_t n) {
    kv::App app;
    for (std::size_t i = 0; i < n; ++i) {
        kv::DatabaseProfile p;
        p.name = "db" + std::to_string(i);
        app.databases.emplace_back(p);
    }
    return app;
}

TEST(AcceptPalette, ChoosesTheCommandOrTheRow) {
    // The expected unknown-command message ends with this verb list.
    const std::string verbs = kv::verb_list();
    PaletteCase cases[] = {
        {"Enter at once: the first database", open_with(app_with({"a", "b"}), ""), {},
         [](const kv::App& a) {
             closed(a);
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_EQ(a.current, 0u);
         }},
        {"Enter at once without databases: refresh, which does nothing", open_with(kv::App{}, ""), {}, closed},
        {"a selection past the shown rows: the tenth item", open_with(many(12), "", 50), {},
         [](const kv::App& a) {
             // Selection 50 among 12 databases plus the fixed rows clamps to shown row 9, which is
             // "switch to db9".
             closed(a);
             EXPECT_EQ(a.current, 9u);
         }},
        {"quit: an equal-scoring database row comes first", open_with(app_with({"a", "quitter"}), "quit"), {},
         [](const kv::App& a) {
             // "quitter" scores the same as the quit row and is listed first, so accepting
             // switches databases and does not quit.
             EXPECT_EQ(a.current, 1u);
             EXPECT_FALSE(a.quit);
         }},
        {"overview parses and beats the overview tab row",
         [] { auto a = open_with(app_with({"a"}), "overview"); a.databases[0].tab = Tab::Sql; return a; }(), {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::Overview); }},
        {"in: the inspect row", open_with(app_with({"a"}), "in"), {kvtest::health(HealthJob::FullInspect, 0)},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].view, HealthView::Inspect); }},
        {"in, Down: the indexes row", open_with(app_with({"a"}), "in", 1), {kvtest::health(HealthJob::IndexesJob, 0)},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].view, HealthView::Indexes); }},
        {"in, far past the two matches: the last shown", open_with(app_with({"a"}), "in", 7),
         {kvtest::health(HealthJob::IndexesJob, 0)}, [](const kv::App&) {}},
        {"ask with a question that matches no row", open_with(app_with({"a"}), " ask   zz  qq "),
         {kvtest::health(HealthJob::AskJob, 0, "zz qq")},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].view, HealthView::Ask); }},
        {"no row and no command: the error, palette stays", open_with(app_with({"a"}), "Zzz", 3), {},
         [verbs](const kv::App& a) {
             // On an unknown command the palette keeps its query and selection. The error message
             // shows the query lowercased.
             EXPECT_EQ(a.mode, UiMode::Palette);
             EXPECT_EQ(a.palette, (kv::PaletteState{kv::TextInput("Zzz"), 3}));
             EXPECT_EQ(a.command_error, "unknown command `zzz` \xE2\x80\x94 try: " + verbs);
         }},
        {"the current database's row clears its attention",
         [] { auto a = open_with(app_with({"a", "b"}), "switch to b"); a.current = 1; a.databases[1].attention = true; return a; }(),
         {}, [](const kv::App& a) {
             // Choosing the row of the database that is already current still clears its attention
             // flag.
             EXPECT_EQ(a.current, 1u);
             EXPECT_FALSE(a.databases[1].attention);
         }},
        {"add database opens the dialog", open_with(app_with({"a"}), "add d"), {}, [](const kv::App& a) {
             closed(a);
             EXPECT_EQ(a.mode, UiMode::AddDatabase);
             EXPECT_EQ(a.add_form, kv::AddDatabaseForm{});
         }},
        {"help", open_with(app_with({"a"}), "help"), {}, [](const kv::App& a) { EXPECT_EQ(a.mode, UiMode::Help); }},
        {"ruvok tab", open_with(app_with({"a"}), "ruvok"), {kvtest::health(HealthJob::FullInspect, 0)},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::HealthTool); }},
    };
    // Each case owns its App, which accept_palette changes in place before check reads it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kv::accept_palette(c.app), c.effects);
        c.check(c.app);
    }
}

// Without an open palette, accept returns no effects and leaves any existing command error
// untouched.
TEST(AcceptPalette, NothingWithoutAPalette) {
    kv::App app = app_with({"a"});
    app.command_error = "kept";
    EXPECT_TRUE(kv::accept_palette(app).empty());
    EXPECT_EQ(app.command_error, "kept");
}

}  // namespace
