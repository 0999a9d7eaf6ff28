// The overlays drawn over the frame: help, command palette, Add Database
// dialog; compared as text with style marks and hit regions.
#include "ui/overlays.h"

#include "app/command_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "support/frame_text.h"
#include "ui/draw.h"

using namespace std::chrono_literals;
using kv::App;
using kvtest::frame_text;
using kvtest::golden;
using kvtest::hit_regions_text;

namespace {

struct OverlayDrawn {
    kv::tui::Buffer buf;
    std::string regions;  // the overlay's own regions
};

OverlayDrawn draw(App& app, std::uint16_t w = 80, std::uint16_t h = 24) {
    kvtest::FakeClock clock;
    const kv::tui::Rect area{0, 0, w, h};
    OverlayDrawn d{kv::tui::Buffer(area), {}};
    kv::ui::draw(d.buf, area, app, clock);
    std::vector<kv::HitRegion> own;
    for (const auto& r : app.hit_regions)
        if (r.target.kind >= kv::HitTarget::Kind::PaletteRow) own.push_back(r);
    d.regions = hit_regions_text(own);
    return d;
}

}  // namespace

// Without databases the help overlay and the palette still get the normal
// frame as their background, as the dialog does.
TEST(DrawnOverlays, HelpCutToTheScreenHeight) {
    App app;
    app.mode = kv::UiMode::Help;
    const OverlayDrawn d = draw(app);
    EXPECT_EQ(frame_text(d.buf), golden(R"(
00| kavlin        ┌ help — any key closes ─────────────────────────┐mmands  ? help
 s|********                                                         hhhhhhhhhhhhhhh
01| + Add DB      │kavlin                                          │
 s|hhhhhhhhhh
02|               │                                                │
03|───────────────│NAVIGATION                                      │───────────────
 s|hhhhhhhhhhhhhhh                                                  hhhhhhhhhhhhhhh
04|               │Tab / S-Tab        focus sidebar / main pane    │
05|               │[                  previous database            │
06|               │]                  next database                │
07|               │1                  overview tab                 │
08|               │2                  ruvok tab                    │
09|               │3                  sql tab                      │
10|               │4                  data tab                     │
11|               │5                  branches tab                 │
12|               │C-k / :            command palette              │
13|               │/                  command bar (verbs, ask …)   │
14|               │a                  add database                 │
15|               │r                  refresh                      │
16|               │j / Down           scroll down / move down      │
17|               │k / Up             scroll up / move up          │
18|               │                                                │
19|               │SIDEBAR                                         │
20|               │Enter              open the selected database   │
21|               │                                                │
22|               │OVERVIEW                                        │
23|kavlin >       └────────────────────────────────────────────────┘
 s|hhhhhhhhh
)"));
    EXPECT_EQ(d.regions, "");
}

TEST(DrawnOverlays, PaletteWithoutMatches) {
    App app;
    app.mode = kv::UiMode::Palette;
    app.palette = kv::PaletteState{kv::TextInput("zzz"), 0};
    const OverlayDrawn d = draw(app);
    EXPECT_EQ(frame_text(d.buf), golden(R"(
00| kavlin                                                     ^K commands  ? help
 s|********                                                    hhhhhhhhhhhhhhhhhhhh
01| + Add DB
 s|hhhhhhhhhh
02|          ┌ commands ────────────────────────────────────────────────┐
03|──────────│> zzz█                                                    │──────────
 s|hhhhhhhhhh hh   w                                                     hhhhhhhhhh
04|          │                                                          │
05|          └──────────────────────────────────────────────────────────┘
06|
07|
08|
09|
10|
11|
12|
13|
14|
15|
16|
17|
18|
19|
20|
21|
22|
23|kavlin >
 s|hhhhhhhhh
)"));
    EXPECT_EQ(d.regions, "");
}

// A question pasted with a connection string in it: neither the palette's
// input nor the status line shows its password.
TEST(DrawnOverlays, TypedInputsShowNoPassword) {
    App app = kvtest::AppBuilder().databases({"db"}).build();
    const std::string typed = "ask is postgresql://app:Canary/Pw@h/db slow";
    const std::string shown = "ask is postgresql://app:REDACTED@h/db slow";
    app.command_input = kv::TextInput(typed);
    app.mode = kv::UiMode::Palette;
    app.palette = kv::PaletteState{kv::TextInput(typed), 0};
    const OverlayDrawn d = draw(app, 100, 24);
    const auto lines = kvtest::frame_lines(d.buf);
    EXPECT_NE(lines[3].find("│> " + shown + "█"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[23], "db > " + shown);
    for (const auto& line : lines) EXPECT_EQ(line.find("Canary"), std::string::npos) << line;

    // The error of a line typed without its verb quotes it.
    app.palette.reset();
    app.mode = kv::UiMode::CommandBar;
    app.command_input = kv::TextInput(typed.substr(7));
    app.command_error = kv::parse_command(app.command_input.text()).error();
    const auto bar = kvtest::frame_lines(draw(app, 100, 24).buf)[23];
    EXPECT_TRUE(bar.starts_with("db > postgresql://app:REDACTED@h/db slow█   unknown command `postgresql://app:REDACTED@h/db`"))
        << bar;
}

// Every input that takes text, each set to `text` and open where it is drawn.
struct DrawnInput {
    const char* name;
    std::function<void(App&, const std::string&)> set;
};

std::vector<DrawnInput> drawn_inputs() {
    auto dialog = [](kv::AddFormField field) {
        return [field](App& app, const std::string& text) {
            app.mode = kv::UiMode::AddDatabase;
            app.add_form = kv::AddDatabaseForm{};
            app.add_form->field = field;
            (field == kv::AddFormField::Name ? app.add_form->name : app.add_form->connection) = kv::TextInput(text);
        };
    };
    return {
        {"command bar",
         [](App& app, const std::string& text) {
             app.mode = kv::UiMode::CommandBar;
             app.command_input = kv::TextInput(text);
         }},
        {"palette",
         [](App& app, const std::string& text) {
             app.mode = kv::UiMode::Palette;
             app.palette = kv::PaletteState{kv::TextInput(text), 0};
         }},
        {"dialog name", dialog(kv::AddFormField::Name)},
        {"dialog name, left", dialog(kv::AddFormField::Stage)},
        {"dialog connection", dialog(kv::AddFormField::Connection)},
        {"typed prod name",
         [](App& app, const std::string& text) {
             app.databases[0].tab = kv::Tab::Sql;
             app.databases[0].confirm_input = kv::TextInput(text);
         }},
    };
}

// Every text input holding a connection string, typed or pasted, with a
// password that holds a blank as the parser reads it: no frame shows it.
TEST(DrawnOverlays, EveryTextInputShowsNoPassword) {
    const auto inputs = drawn_inputs();
    const std::string texts[] = {"postgres://app:Canary Pw@h/db", "ask is postgres://app:Canary Pw@h/db slow",
                                 "NAME='postgresql://app:Canary Pw@h:5432/db'"};
    for (const auto& input : inputs) {
        for (const auto& text : texts) {
            App app = kvtest::AppBuilder().databases({"db"}).build();
            input.set(app, text);
            bool shown = false;
            for (const auto& line : kvtest::frame_lines(draw(app, 120, 40).buf)) {
                EXPECT_EQ(line.find("Canary"), std::string::npos) << input.name << ": " << line;
                shown |= line.find("app:REDACTED@h") != std::string::npos;
            }
            EXPECT_TRUE(shown) << input.name << ": " << text;
        }
    }
}

// A line wider than its input's box shows its end, where the cursor is,
// behind "…": what was typed last stays in sight, the start goes.
TEST(DrawnOverlays, EveryTextInputShowsTheEndOfALongLine) {
    const std::string text = "START" + std::string(300, 'x') + "LAST";
    for (const auto& input : drawn_inputs()) {
        App app = kvtest::AppBuilder().databases({"db"}).build();
        input.set(app, text);
        bool end_shown = false;
        for (const auto& line : kvtest::frame_lines(draw(app, 120, 40).buf)) {
            EXPECT_EQ(line.find("START"), std::string::npos) << input.name << ": " << line;
            end_shown |= line.find("…xxxx") != std::string::npos && line.find("LAST") != std::string::npos;
        }
        EXPECT_TRUE(end_shown) << input.name;
    }
}

TEST(DrawnOverlays, PaletteShowsTenOfFifteenMatches) {
    App app = kvtest::AppBuilder().databases({"alpha", "beta", "gamma", "delta"}).build();
    app.mode = kv::UiMode::Palette;
    app.palette = kv::PaletteState{kv::TextInput(""), 12};  // past the last shown row: the tenth is highlighted
    app.hover = kv::HitTarget::palette_row(3);
    const OverlayDrawn d = draw(app);
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{10, 2, 60, 14}), golden(R"(
02|┌ commands ────────────────────────────────────────────────┐
03|│> █                                                       │
 s| hhw
04|│                                                          │
05|│ switch to alpha                                          │
06|│ switch to beta                                           │
07|│ switch to gamma                                          │
08|│ switch to delta                                          │
 m| UUUUUUUUUUUUUUUUU
09|│ refresh                                                  │
10|│ overview tab                                             │
11|│ ruvok tab                                                │
12|│ inspect                                                  │
13|│ queries                                                  │
14|│ indexes                                                  │
 m| RRRRRRRRR
15|└──────────────────────────────────────────────────────────┘
)"));
    EXPECT_EQ(d.regions, golden(R"(
PaletteRow 0 @11,5 58x1
PaletteRow 1 @11,6 58x1
PaletteRow 2 @11,7 58x1
PaletteRow 3 @11,8 58x1
PaletteRow 4 @11,9 58x1
PaletteRow 5 @11,10 58x1
PaletteRow 6 @11,11 58x1
PaletteRow 7 @11,12 58x1
PaletteRow 8 @11,13 58x1
PaletteRow 9 @11,14 58x1
)"));
}

TEST(DrawnOverlays, AddDatabaseDialogEmpty) {
    App app;
    app.mode = kv::UiMode::AddDatabase;
    app.add_form = kv::AddDatabaseForm{};
    const OverlayDrawn d = draw(app);
    EXPECT_EQ(frame_text(d.buf), golden(R"(
00| kavlin                                                     ^K commands  ? help
 s|********                                                    hhhhhhhhhhhhhhhhhhhh
01| + Add DB
 s|hhhhhhhhhh
02|
03|────────────┌ Add Database ────────────────────────────────────────┐────────────
 s|hhhhhhhhhhhh                                                        hhhhhhhhhhhh
04|            │Name                                                  │
 s|             hhhh
05|            │█production                                           │
 s|             whhhhhhhhhh
 m|              IIIIIIIIII
06|            │                                                      │
07|            │Stage                                                 │
 s|             hhhhh
08|            │auto   ←/→  auto · prod · staging · dev · local       │
 s|                 hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
09|            │                                                      │
10|            │Connection                                            │
 s|             hhhhhhhhhh
11|            │STAGING_DATABASE_URL='postgresql://...'               │
 s|             hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
 m|             IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII
12|            │paste NAME='URL' — connects now, saves only the NAME  │
 s|             hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
13|            │(bare URL: session-only · bare NAME: exported var)    │
 s|             hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh
14|            │                                                      │
15|            │[ Test ]  Ctrl+T    [ Add ]  Enter    [ Cancel ]  Esc │
 s|             cccccccc            ggggggg           hhhhhhhhhh
16|            │                                                      │
17|            │                                                      │
18|            │                                                      │
19|            └──────────────────────────────────────────────────────┘
20|
21|
22|
23|kavlin >
 s|hhhhhhhhh
)"));
    EXPECT_EQ(d.regions, golden(R"(
TestButton @13,15 8x1
AddButton @33,15 7x1
CancelButton @51,15 10x1
)"));
}

TEST(DrawnOverlays, AddDatabaseDialogStates) {
    using kv::TaskError;
    using kv::TaskErrorKind;
    // The dialog's box is at x 12, y 3; its inputs on rows 5 and 11, the stage on 8, the action line on 15.
    auto row = [](const OverlayDrawn& d, std::uint16_t y) { return frame_text(d.buf, kv::tui::Rect{13, y, 54, 1}); };
    App app = kvtest::AppBuilder().databases({"shop"}).build();
    app.mode = kv::UiMode::AddDatabase;
    app.add_form = kv::AddDatabaseForm{};
    app.add_form->name = kv::TextInput("prod");
    app.add_form->connection = kv::TextInput("postgresql://me:s3cret@db.example.com/shop");
    OverlayDrawn d = draw(app);
    EXPECT_EQ(row(d, 5), "05|prod█\n s|    w\n m|RRRR\n");
    EXPECT_EQ(row(d, 11), "11|postgresql://me:REDACTED@db.example.com/shop\n");

    app.add_form->field = kv::AddFormField::Stage;
    d = draw(app);
    EXPECT_EQ(row(d, 5), "05|prod\n");
    EXPECT_EQ(row(d, 8), "08|auto   ←/→  auto · prod · staging · dev · local\n"
                         " s|    hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh\n"
                         " m|RRRR\n");
    app.add_form->stage = kv::Stage::Staging;
    app.add_form->field = kv::AddFormField::Connection;
    app.add_form->connection.clear();
    d = draw(app);
    EXPECT_EQ(kvtest::cells_text(d.buf, 13, 8, 13), "STAGING   ←/→");
    EXPECT_EQ(kvtest::cells_text(d.buf, 13, 11, 5), "█STAG");

    // Shown under another mode (help on top): nothing focused, no cursor.
    app.mode = kv::UiMode::Help;
    app.add_form->field = kv::AddFormField::Name;
    d = draw(app, 80, 60);  // tall enough for both boxes to stand apart
    EXPECT_EQ(frame_text(d.buf, kv::tui::Rect{13, 23, 54, 1}), "23|prod\n");

    app.mode = kv::UiMode::AddDatabase;
    struct Case {
        const char* what;
        std::function<void(kv::AddDatabaseForm&)> set;
        std::string line;
        char colour;
        bool buttons;
    };
    const Case cases[] = {
        {"busy", [](auto& f) { f.busy = true; }, "◌ testing...", 'c', false},
        {"success", [](auto& f) { f.status = std::string("✓ PostgreSQL 16 — connection successful"); },
         "✓ PostgreSQL 16 — connection successful", 'g', false},
        {"connection failed",
         [](auto& f) { f.status = TaskError{"refused", TaskErrorKind::ConnectionFailed}; },
         "connection failed: refused", 'r', false},
        {"a missing variable shows its detail alone",
         [](auto& f) { f.status = TaskError{"environment variable SHOP_URL is not set", TaskErrorKind::EnvMissing}; },
         "environment variable SHOP_URL is not set", 'r', false},
        {"a refused input shows its detail alone",
         [](auto& f) { f.status = TaskError{"database name is empty", TaskErrorKind::BadInvocation}; },
         "database name is empty", 'r', false},
        {"a detail-only error without detail shows its kind",
         [](auto& f) { f.status = TaskError{"", TaskErrorKind::EnvMissing}; }, "environment variable missing", 'r',
         false},
        {"idle", [](auto&) {}, "[ Test ]  Ctrl+T    [ Add ]  Enter    [ Cancel ]  Esc", 'c', true},
    };
    for (const auto& c : cases) {
        app.add_form = kv::AddDatabaseForm{};
        c.set(*app.add_form);
        d = draw(app);
        EXPECT_EQ(kvtest::cells_text(d.buf, 13, 15, 54), c.line) << c.what;
        EXPECT_EQ(kvtest::colour_mark(d.buf.cell(13, 15).style), c.colour) << c.what;
        EXPECT_EQ(d.regions.empty(), !c.buttons) << c.what;
    }

    // Buttons underline under the pointer only while the dialog has the keyboard.
    app.hover = kv::HitTarget::add_button();
    d = draw(app);
    const std::string marks = frame_text(d.buf, kv::tui::Rect{13, 15, 54, 1});
    EXPECT_EQ(marks.substr(marks.find(" m|")), " m|                    UUUUUUU\n");
    EXPECT_EQ(kv::hit_test(app.hit_regions, 36, 15), kv::HitTarget::add_button());
    app.mode = kv::UiMode::Help;
    d = draw(app, 80, 60);
    EXPECT_FALSE(d.buf.cell(33, 33).style.has(kv::tui::Modifier::Underlined));
}

TEST(DrawnOverlays, HelpText) {
    const std::string text = kv::ui::help_text();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines[0], "kavlin");
    EXPECT_EQ(lines[3], "Tab / S-Tab        focus sidebar / main pane");
    EXPECT_EQ(lines[38], "GENERAL");
    EXPECT_EQ(lines[39], "q                  quit");
    EXPECT_EQ(lines[40], "?                  help");

    // On a tall screen the box holds every line; lines wider than 48 are cut.
    App app = kvtest::AppBuilder().databases({"db"}).build();
    app.mode = kv::UiMode::Help;
    const OverlayDrawn d = draw(app, 80, 50);
    EXPECT_EQ(kvtest::cells_text(d.buf, 15, 3, 26), "┌ help — any key closes ──");
    EXPECT_EQ(kvtest::cells_text(d.buf, 15, 45, 50), "└" + [] { std::string s; for (int i = 0; i < 48; ++i) s += "─"; return s; }() + "┘");
    auto inside = [&](std::uint16_t y) { return kvtest::cells_text(d.buf, 16, y, 48); };
    std::uint16_t data = 0, sql = 0;
    for (std::uint16_t y = 4; y < 46; ++y) {
        if (inside(y).starts_with("Enter              open the schema")) data = y;
        if (inside(y).starts_with("F5")) sql = y;
    }
    ASSERT_NE(data, 0u);
    EXPECT_EQ(inside(data), "Enter              open the schema, table, or ro");
    EXPECT_EQ(inside(sql), "F5                 run the query (Ctrl-Enter too");
}
