/*
 * Checks frame_text's text, colour and modifier rows, and hit_regions_text's lines, against
 * hand-written goldens. Also checks the App that AppBuilder builds from its database and field
 * settings.
 */
#include "support/frame_text.h"

#include <gtest/gtest.h>

#include "support/app_builder.h"
#include "support/fake_clock.h"

using namespace kv::tui;

TEST(FrameText, TextColourAndModifierRows) {
    Buffer buf(Rect{0, 0, 12, 3});
    buf.set_string(0, 0, "ab", role::title);
    buf.set_string(3, 0, "ok", role::ok.add(Modifier::Bold));
    // 中 covers two cells, so it is one character in the text row but two marks; 'hhh' is 中 and
    // then x.
    buf.set_string(6, 0, "中x", role::hint.add(Modifier::Reversed));
    // The notice role's background letter and Underlined are two modifiers, so each cell is marked
    // '+'.
    buf.set_string(0, 2, " note ", role::notice.add(Modifier::Underlined));
    EXPECT_EQ(kvtest::frame_text(buf), kvtest::golden(R"(
00|ab ok 中x
 s|** GG hhh
 m|      RRR
01|
02| note
 s|kkkkkk
 m|++++++
)"));
    // A part keeps only its own columns, here the two cells of 中.
    EXPECT_EQ(kvtest::frame_text(buf, Rect{6, 0, 2, 1}), "00|中\n s|hh\n m|RR\n");
}

TEST(FrameText, HitRegions) {
    std::vector<kv::HitRegion> regions = {
        kv::make_hit_region(60, 0, 12, 1, kv::HitTarget::commands()),
        kv::make_hit_region(0, 2, 25, 2, kv::HitTarget::database(1)),
        kv::make_hit_region(4, 1, 7, 1, kv::HitTarget::tab(kv::Tab::Sql)),
        kv::make_hit_region(4, 3, 9, 1, kv::HitTarget::view(kv::HealthView::Why)),
    };
    EXPECT_EQ(kvtest::hit_regions_text(regions),
              "Commands @60,0 12x1\nDatabase 1 @0,2 25x2\nTab Sql @4,1 7x1\nView Why @4,3 9x1\n");
}

TEST(AppBuilder, DatabasesAndFields) {
    kvtest::FakeClock clock;
    // The names give env names such as BETA_PROD_URL; databases(1) appends one more database,
    // which is expected to be named db2 after its index.
    kv::App app = kvtest::AppBuilder()
                      .databases({"alpha", "beta-prod"})
                      .databases(1)
                      .db(1, [&](kv::DatabaseState& d) { d.last_check = clock.mono() - std::chrono::seconds(42); })
                      .current(1)
                      .set([](kv::App& a) { a.focus = kv::Focus::Sidebar; })
                      .build();
    ASSERT_EQ(app.databases.size(), 3u);
    EXPECT_EQ(app.databases[1].profile.env, "BETA_PROD_URL");
    EXPECT_EQ(app.databases[2].profile.name, "db2");
    EXPECT_EQ(clock.mono() - *app.databases[1].last_check, std::chrono::seconds(42));
    EXPECT_EQ(app.current, 1u);
    EXPECT_EQ(app.focus, kv::Focus::Sidebar);
}
