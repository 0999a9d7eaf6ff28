// Outside texts (database and branch names, server and tool texts, cells,
// error details, typed and pasted input) carrying terminal controls,
// invisible characters and broken UTF-8 reach the terminal only as the cells
// the buffer holds.
#include "ui/draw.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "support/vterm.h"
#include "tui/render.h"
#include "util/utf8.h"
#include "support/result_rows.h"

using namespace std::chrono_literals;
using kv::App;
using kv::DatabaseState;
using kv::tui::testing::VTerminal;

namespace {

// ESC sequences (a screen clear, a title change), their C1 forms, a lone
// CR, BEL, DEL, an unpaired right-to-left override and isolate, a right-to-
// left mark, a truncated and an invalid UTF-8 sequence, then invisible
// characters: zero-width space, soft hyphen, a Hangul filler that some
// terminals join to the cell before, word joiner, byte order mark, a tag.
const std::string evil = "a\x1b[2Jb\x1b]0;pwned\x07" "c\xc2\x9b" "31md\xc2\x9d\r\x7f"
                         "\u202e" "e\u2067" "f\u200f" "g\xe2\x82\xff"
                         "h\u200b\u200bi\u00adj\u1160k\u2060l\ufeffm\U000E0041n";

// What no cell may hold: the controls and every invisible character of `evil`.
bool is_control(char32_t c) {
    const bool bidi = c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
                      (c >= 0x2066 && c <= 0x2069);
    const bool invisible = c == 0x200b || c == 0x00ad || c == 0x1160 || c == 0x2060 || c == 0xfeff ||
                           (c >= 0xe0000 && c <= 0xe0fff);
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || bidi || invisible;
}

// Draws the app, plays the renderer's bytes into a headless terminal and
// checks that the terminal shows exactly the buffer, with no control
// character in any cell.
void expect_terminal_shows_buffer(App& app, std::uint16_t w, std::uint16_t h) {
    kvtest::FakeClock clock;
    const kv::tui::Rect area{0, 0, w, h};
    kv::tui::Renderer renderer(area);
    kv::ui::draw(renderer.buffer(), area, app, clock);
    const kv::tui::Buffer drawn = renderer.buffer();
    std::string bytes;
    renderer.flush(bytes);
    VTerminal vt(w, h);
    vt.write(bytes);
    bool saw_replacement = false;
    for (std::uint16_t y = 0; y < h; ++y)
        for (std::uint16_t x = 0; x < w; ++x) {
            const auto& cell = drawn.cell(x, y);
            ASSERT_TRUE(kv::utf8::valid(cell.symbol)) << x << "," << y;
            for (char32_t c : kv::utf8::chars(cell.symbol)) {
                ASSERT_FALSE(is_control(c)) << x << "," << y;
                saw_replacement |= c == 0xfffd;
            }
            if (cell.width == 0) continue;
            ASSERT_EQ(vt.cell(x, y), kv::tui::testing::expected_cell(cell)) << "at " << x << "," << y;
        }
    EXPECT_TRUE(saw_replacement);
}

}  // namespace

TEST(FrameHostileText, FrameSidebarTabBarStatusAndCells) {
    kvtest::FakeClock clock;
    App app = kvtest::AppBuilder()
                  .databases({"p" + evil, "q" + evil, "r" + evil})
                  .db(0,
                      [&](DatabaseState& d) {
                          d.profile.skivo_project = "shop";
                          d.monitor = kv::MonitorState::Ok;
                          d.context = kvtest::context(906, {}, "PostgreSQL " + evil);
                          d.last_check = clock.mono() - 5s;
                          d.branches = std::vector<kv::Branch>{kvtest::branch("b" + evil, "ready", false, evil),
                                                               kvtest::branch("s" + evil, evil)};
                          d.tab = kv::Tab::Sql;
                          d.editor = kv::Editor({"select '" + evil + "'"});
                          kv::db::ResultTable t;
                          t.columns = {"c" + evil, "d"};
                          t.column_types = {"text", "text"};
                          kvtest::set_rows(t, {{evil, "x" + evil}, {"\t" + evil, ""}});
                          d.sql_result = t;
                      })
                  .db(1,
                      [&](DatabaseState& d) {
                          d.monitor = kv::MonitorState::Critical;
                          d.context = kvtest::context(160000, {kvtest::finding("c", "critical", "t" + evil)});
                      })
                  .db(2,
                      [&](DatabaseState& d) {
                          d.monitor = kv::MonitorState::Unavailable;
                          d.health_error = kv::TaskError{"e" + evil, kv::TaskErrorKind::Postgres};
                      })
                  .set([&](App& a) {
                      a.command_input = kv::TextInput("i" + evil);
                      a.command_error = "unknown command `" + evil + "`";
                      a.notice = kv::Notice{"q" + evil + " is critical", clock.mono() + 5s};
                      a.focus = kv::Focus::Sidebar;
                  })
                  .build();
    expect_terminal_shows_buffer(app, 120, 40);
    expect_terminal_shows_buffer(app, 80, 24);
}

TEST(FrameHostileText, OverlaysShowPastedInputAsCells) {
    App app = kvtest::AppBuilder().databases({"n" + evil}).build();
    app.mode = kv::UiMode::Palette;
    app.palette = kv::PaletteState{kv::TextInput(""), 0};
    expect_terminal_shows_buffer(app, 80, 24);
    app.palette->query = kv::TextInput(evil);
    expect_terminal_shows_buffer(app, 80, 24);

    app.mode = kv::UiMode::AddDatabase;
    app.add_form = kv::AddDatabaseForm{};
    app.add_form->name = kv::TextInput("n" + evil);
    app.add_form->connection = kv::TextInput("postgresql://u:pw@h/" + evil);
    expect_terminal_shows_buffer(app, 80, 24);
    app.add_form->status = kv::TaskError{"d" + evil, kv::TaskErrorKind::ConnectionFailed};
    expect_terminal_shows_buffer(app, 80, 24);
}
