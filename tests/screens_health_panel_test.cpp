#include "screens/health_panel.h"

#include <gtest/gtest.h>

#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "support/frame_text.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> panel_rows(const kv::DatabaseState& db, std::uint16_t width, std::uint16_t height) {
    kvtest::FakeClock clock;
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, width, height});
    kv::screens::draw_health_panel(buf, buf.area(), db, clock);
    return kvtest::frame_lines(buf);
}

kv::DatabaseState failing_database() {
    kv::DatabaseState db(kvtest::profile("shop"));
    db.context = kvtest::context(160002, {kvtest::finding("blocking_chains", "critical", "Blocked")});
    db.health_error = kv::TaskError{"no answer within 20s", kv::TaskErrorKind::TimedOut};
    return db;
}

}  // namespace

TEST(HealthPanel, NothingWithoutAnInspectResult) {
    kv::DatabaseState db(kvtest::profile("shop"));
    db.health_error = kv::TaskError{"boom", kv::TaskErrorKind::ConnectionFailed};
    for (const auto& row : panel_rows(db, 60, 16)) EXPECT_EQ(row, "");
}

TEST(HealthPanel, Layout) {
    const auto rows = panel_rows(failing_database(), 60, 17);
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "",
                        "  shop  PostgreSQL 16                        last check: \xE2\x80\x94",
                        "",
                        "  DATABASE HEALTH   90 / 100",
                        "",
                        "  Connections    OK     \xE2\x80\x94",
                        "  Cache          OK     \xE2\x80\x94",
                        "  Locks          FAIL   \xE2\x80\x94",
                        "  Queries        OK     \xE2\x80\x94",
                        "  Indexes        OK     \xE2\x80\x94",
                        "  Vacuum         OK     \xE2\x80\x94",
                        "  Replication    OK     \xE2\x80\x94",
                        "",
                        "  1 failing \xC2\xB7 6 healthy",
                        "  timed out: no answer within 20s",
                        "",
                        "",
                    }));
}

// The health tab gives the panel 14 rows, 12 inside its margins, for the 13
// it asks; the row given up is the blank under the score, so the footer
// keeps the counts.
TEST(HealthPanel, ShortOfOneRowTheBlankUnderTheScoreGoes) {
    kv::DatabaseState db = failing_database();
    db.health_error.reset();
    const auto rows = panel_rows(db, 60, 14);
    EXPECT_EQ(rows[3], "  DATABASE HEALTH   90 / 100");
    EXPECT_EQ(rows[4], "  Connections    OK     \xE2\x80\x94");
    EXPECT_EQ(rows[11], "");
    EXPECT_EQ(rows[12], "  1 failing \xC2\xB7 6 healthy");
}

TEST(HealthPanel, TooSmallForItsMargins) {
    for (auto [w, h] : {std::pair{3, 20}, std::pair{60, 1}}) {
        for (const auto& row : panel_rows(failing_database(), std::uint16_t(w), std::uint16_t(h)))
            EXPECT_EQ(row, "") << w << "x" << h;
    }
}
