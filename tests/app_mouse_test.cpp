/*
 * Tests mouse handling: hover and pointer-shape tracking, how a press acts depending on its target
 * and the UI mode, and clicks on table, schema and branch rows and on the add-database dialog's
 * buttons. Each test builds an App whose hit_regions stand in for what was drawn, feeds MouseInput
 * values through kv::handle_mouse, and checks both the returned effects and the App state.
 * screen() lays out overlapping regions so the cases can check which region takes a press. Pointer
 * changes are read from app.pointer_change and cleared after every input, as the main loop does.
 */
#include "app/mouse.h"

#include "app_input_util.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kv::HitTarget;
using kv::MouseInput;
using kv::PointerShape;
using kv::Tab;
using kv::UiMode;
using kv::term::MouseButton;
using kv::term::MouseKind;
using kvtest::app_with;
using kvtest::Effects;

// One clock object, passed to every handle_mouse call in this file.
const kvtest::FakeClock fixed_clock;

// Left is the default button, so moves and drags need no button argument.
MouseInput at(MouseKind kind, std::uint16_t column, std::uint16_t row, MouseButton button = MouseButton::Left) {
    MouseInput m;
    m.kind = kind;
    m.button = button;
    m.column = column;
    m.row = row;
    return m;
}
MouseInput move(std::uint16_t column, std::uint16_t row) { return at(MouseKind::Move, column, row); }
MouseInput click(std::uint16_t column, std::uint16_t row, MouseButton b = MouseButton::Left) {
    return at(MouseKind::Press, column, row, b);
}

// Row 0: two tab labels side by side; row 1: database 1; row 2: a palette row
// drawn over a tab label (the label was drawn first); row 3: a palette row alone.
kv::App screen() {
    // Database 1 starts flagged for attention, so the cases can check that selecting it clears the
    // flag.
    kv::App app = app_with({"a", "b"});
    app.databases[1].attention = true;
    // Row 2 holds two regions: the Branches label (columns 0–2) and palette row 0 (columns 0–9).
    // The cases show that the label, listed first, takes a press at column 1. The last region
    // starts at 65534 and has width 1, so it ends at 65535: column 65534 is inside it and column
    // 65535 is outside every region.
    app.hit_regions = {
        kv::make_hit_region(0, 0, 5, 1, HitTarget::tab(Tab::Sql)),
        kv::make_hit_region(5, 0, 5, 1, HitTarget::tab(Tab::Data)),
        kv::make_hit_region(0, 1, 10, 1, HitTarget::database(1)),
        kv::make_hit_region(0, 2, 3, 1, HitTarget::tab(Tab::Branches)),
        kv::make_hit_region(0, 2, 10, 1, HitTarget::palette_row(0)),
        kv::make_hit_region(0, 3, 10, 1, HitTarget::palette_row(1)),
        kv::make_hit_region(0, 4, 10, 1, HitTarget::add_database()),
        kv::make_hit_region(0, 5, 10, 1, HitTarget::commands()),
        kv::make_hit_region(65534, 6, 1, 1, HitTarget::database(0)),
    };
    return app;
}

TEST(Mouse, HoverAndPointerShape) {
    kv::App app = screen();
    std::vector<std::optional<PointerShape>> changes;
    // Every hover input must produce no effects; only pointer_change may move.
    auto feed = [&](MouseInput m) {
        EXPECT_TRUE(kv::handle_mouse(app, m, fixed_clock).empty());
        changes.push_back(app.pointer_change);
        app.pointer_change.reset();  // the main loop sends and clears it
    };
    // Nothing lies at (20,20), so no change is recorded: the pointer starts in its default shape.
    feed(move(20, 20));
    feed(move(1, 0));
    EXPECT_EQ(app.hover, HitTarget::tab(Tab::Sql));
    // A drag updates hover like a move does. Going from one clickable target to another records no
    // change, because the shape stays Hand.
    feed(at(MouseKind::Drag, 6, 0));
    EXPECT_EQ(app.hover, HitTarget::tab(Tab::Data));
    feed(move(7, 0));
    feed(move(20, 0));
    EXPECT_EQ(app.hover, std::nullopt);
    feed(move(21, 0));
    // Six inputs record only two changes: Hand on entering the Sql label, and Default on leaving
    // the Data label at column 20.
    EXPECT_EQ(changes, (std::vector<std::optional<PointerShape>>{std::nullopt, PointerShape::Hand, std::nullopt,
                                                                 std::nullopt, PointerShape::Default, std::nullopt}));
    // After the pointer has left every target, pointer_shown ends false.
    EXPECT_FALSE(app.pointer_shown);
}

TEST(Mouse, PointerSettingOffStillHovers) {
    kv::App app = screen();
    // With the pointer setting off, hover is still tracked, but no shape change is ever requested.
    app.pointer = false;
    kv::handle_mouse(app, move(0, 1), fixed_clock);
    EXPECT_EQ(app.hover, HitTarget::database(1));
    EXPECT_FALSE(app.pointer_change);
    EXPECT_FALSE(app.pointer_shown);
}

TEST(Mouse, PressesByTargetAndMode) {
    // setup adjusts a fresh screen(), input is fed once, effects is the expected return value, and
    // check inspects the resulting state.
    struct Case {
        const char* name;
        std::function<void(kv::App&)> setup;
        MouseInput input;
        Effects effects;
        std::function<void(const kv::App&)> check;
    };
    const Case cases[] = {
        {"right click selects a database like a left click", [](kv::App&) {}, click(3, 1, MouseButton::Right), {},
         [](const kv::App& a) {
             // Selecting database 1 also clears its attention flag.
             EXPECT_EQ(a.current, 1u);
             EXPECT_FALSE(a.databases[1].attention);
         }},
        {"middle click too, and the dialog stays open",
         [](kv::App& a) { a.mode = UiMode::AddDatabase; a.add_form = kv::AddDatabaseForm{}; },
         click(3, 1, MouseButton::Middle), {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 1u);
             // The open dialog and its form survive a database switch.
             EXPECT_EQ(a.mode, UiMode::AddDatabase);
             EXPECT_TRUE(a.add_form);
         }},
        {"a click while help is open switches and keeps help", [](kv::App& a) { a.mode = UiMode::Help; },
         click(0, 1), {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 1u);
             EXPECT_EQ(a.mode, UiMode::Help);
         }},
        {"a tab label in normal mode", [](kv::App&) {}, click(0, 0), {},
         [](const kv::App& a) { EXPECT_EQ(a.databases[0].tab, Tab::Sql); }},
        {"a tab label while the palette is open does nothing",
         [](kv::App& a) { a.mode = UiMode::Palette; a.palette = kv::PaletteState{}; }, click(0, 0), {},
         [](const kv::App& a) {
             // The tab stays at its starting Overview value, so a label press is ignored while the
             // palette is open.
             EXPECT_EQ(a.databases[0].tab, Tab::Overview);
             EXPECT_EQ(a.mode, UiMode::Palette);
         }},
        {"a palette row over an earlier tab label: the label takes it and does nothing",
         [](kv::App& a) { a.mode = UiMode::Palette; a.palette = kv::PaletteState{}; }, click(1, 2), {},
         [](const kv::App& a) {
             // Column 1 of row 2 lies in both the Branches label and palette row 0. The label
             // takes the press and ignores it, so the palette neither accepts nor switches.
             EXPECT_EQ(a.mode, UiMode::Palette);
             EXPECT_EQ(a.current, 0u);
             EXPECT_EQ(a.databases[0].tab, Tab::Overview);
         }},
        {"the same row beside the label accepts it",
         [](kv::App& a) { a.mode = UiMode::Palette; a.palette = kv::PaletteState{kv::TextInput(""), 5}; }, click(5, 2), {},
         [](const kv::App& a) {
             // Column 5 is past the label's three columns, so only palette row 0 is hit. The
             // stored selection of 5 is ignored and the clicked row is accepted.
             EXPECT_EQ(a.mode, UiMode::Normal);
             EXPECT_FALSE(a.palette);
             EXPECT_EQ(a.current, 0u);  // row 0: "switch to a"
         }},
        {"a palette row selects and accepts",
         [](kv::App& a) { a.mode = UiMode::Palette; a.palette = kv::PaletteState{}; a.current = 0; }, click(0, 3), {},
         [](const kv::App& a) {
             // Row 1 is "switch to b" in the item order built from the names a and b.
             EXPECT_EQ(a.current, 1u);  // row 1: "switch to b"
             EXPECT_FALSE(a.databases[1].attention);
         }},
        {"a palette row in normal mode does nothing", [](kv::App&) {}, click(0, 3), {},
         [](const kv::App& a) { EXPECT_EQ(a.current, 0u); }},
        {"add database while the palette is open closes the palette",
         [](kv::App& a) { a.mode = UiMode::Palette; a.palette = kv::PaletteState{kv::TextInput("zz"), 0}; a.command_error = "e"; },
         click(0, 4), {}, [](const kv::App& a) {
             // Opening the dialog from the palette replaces palette mode, drops the palette and
             // clears any command error.
             EXPECT_EQ(a.mode, UiMode::AddDatabase);
             EXPECT_EQ(a.add_form, kv::AddDatabaseForm{});
             EXPECT_FALSE(a.palette);
             EXPECT_FALSE(a.command_error);
         }},
        {"the commands hint opens the palette", [](kv::App&) {}, click(0, 5), {},
         [](const kv::App& a) { EXPECT_EQ(a.mode, UiMode::Palette); }},
        {"the commands hint under help does nothing", [](kv::App& a) { a.mode = UiMode::Help; }, click(0, 5), {},
         [](const kv::App& a) { EXPECT_EQ(a.mode, UiMode::Help); }},
        {"release and wheel do nothing", [](kv::App& a) { a.databases[0].view = kv::HealthView::Queries; },
         at(MouseKind::WheelDown, 0, 1), {}, [](const kv::App& a) {
             EXPECT_EQ(a.current, 0u);
             // A wheel event neither selects the database under it nor scrolls the Queries view.
             EXPECT_EQ(a.databases[0].scroll_of(kv::HealthView::Queries), 0);
         }},
        {"release", [](kv::App&) {}, at(MouseKind::Release, 0, 1), {},
         [](const kv::App& a) { EXPECT_EQ(a.current, 0u); }},
        {"a press does not change hover", [](kv::App& a) { a.hover = HitTarget::commands(); }, click(0, 1), {},
         [](const kv::App& a) { EXPECT_EQ(a.hover, HitTarget::commands()); }},
        {"the last column of the screen is inside a region that ends there", [](kv::App&) {}, click(65534, 6), {},
         [](const kv::App& a) { EXPECT_EQ(a.current, 0u); }},
        {"nothing lies past 65535", [](kv::App& a) { a.current = 1; }, click(65535, 6), {},
         [](const kv::App& a) { EXPECT_EQ(a.current, 1u); }},
    };
    // Every case starts from its own fresh screen(), so no state carries over between cases.
    // SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::App app = screen();
        c.setup(app);
        EXPECT_EQ(kv::handle_mouse(app, c.input, fixed_clock), c.effects);
        c.check(app);
    }
}

TEST(Mouse, RowsAndButtons) {
    kv::App app = app_with({"a"});
    auto& db = app.databases[0];
    db.tab = Tab::Data;
    db.schemas = std::vector<std::string>{"public"};
    db.data_level = kv::DataLevel::Tables;
    // Two tables, so table_row(1) refers to t2.
    db.tables = std::vector<kv::TableEntry>{{"t1", "1", "8 kB"}, {"t2", "1", "8 kB"}};
    app.hit_regions = {kv::make_hit_region(0, 0, 10, 1, HitTarget::table_row(1)),
                       kv::make_hit_region(0, 1, 10, 1, HitTarget::branch(0)),
                       kv::make_hit_region(0, 2, 10, 1, HitTarget::test_button()),
                       kv::make_hit_region(0, 3, 10, 1, HitTarget::add_button()),
                       kv::make_hit_region(0, 4, 10, 1, HitTarget::cancel_button()),
                       kv::make_hit_region(0, 5, 10, 1, HitTarget::schema_row(0))};

    auto effects = kv::handle_mouse(app, click(0, 0), fixed_clock);
    ASSERT_EQ(effects.size(), 1u);
    // Clicking table row 1 selects it, moves down to the Rows level and requests exactly one
    // RunSql for public.t2.
    EXPECT_EQ(effects[0].get<kv::Effect::RunSql>()->request.purpose, kv::db::DataPurpose::table_rows("public", "t2"));
    EXPECT_EQ(db.table_selected, 1u);
    EXPECT_EQ(db.data_level, kv::DataLevel::Rows);

    // Back at the Schemas level, clicking schema row 0 moves to Tables and returns exactly one
    // effect.
    db.data_level = kv::DataLevel::Schemas;
    effects = kv::handle_mouse(app, click(0, 5), fixed_clock);
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(db.data_level, kv::DataLevel::Tables);

    db.profile.skivo_project = "shop";
    kv::Branch failed;
    failed.name = kv::OutsideText::read("f");
    failed.status = kv::OutsideText::read("failed");
    db.branches = std::vector<kv::Branch>{kv::Branch{}, failed};
    // Region 1 is retargeted at the second branch, whose status is "failed".
    app.hit_regions[1].target = HitTarget::branch(1);
    EXPECT_TRUE(kv::handle_mouse(app, click(0, 1), fixed_clock).empty());
    EXPECT_EQ(db.branch_selected, 1u) << "a failed branch is selected but not opened";

    // The dialog's buttons act in every mode.
    app.add_form = kv::AddDatabaseForm{};
    app.add_form->name = kv::TextInput("n");
    app.add_form->connection = kv::TextInput("postgres://h/d");
    app.mode = UiMode::Help;
    effects = kv::handle_mouse(app, click(0, 2), fixed_clock);
    ASSERT_EQ(effects.size(), 1u);
    // The test button sends a check with add false; the add button sends one with add true.
    EXPECT_FALSE(effects[0].get<kv::Effect::CheckNewDatabase>()->candidate.add);
    // busy is cleared before the add press, so that press starts from an idle form.
    app.add_form->busy = false;
    effects = kv::handle_mouse(app, click(0, 3), fixed_clock);
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_TRUE(effects[0].get<kv::Effect::CheckNewDatabase>()->candidate.add);
    app.mode = UiMode::AddDatabase;
    // Cancel returns no effects, drops the form and goes back to Normal mode.
    EXPECT_TRUE(kv::handle_mouse(app, click(0, 4), fixed_clock).empty());
    EXPECT_FALSE(app.add_form);
    EXPECT_EQ(app.mode, UiMode::Normal);
}

}  // namespace
