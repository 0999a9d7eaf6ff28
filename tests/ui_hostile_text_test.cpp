// Text from servers and tools can hold anything: escape sequences, C1
// controls, carriage returns, invisible characters, bytes that are not UTF-8.
// Every tab body shows each such character as one U+FFFD and keeps its
// columns where they belong.
#include <gtest/gtest.h>

#include "support/app_builder.h"
#include "support/tab_body.h"

namespace {

const std::string kHostile[] = {
    "\x1b[2J\x1b]0;owned\x07",  // clear screen, set title
    "\xc2\x9b" "31mred",        // C1 CSI
    "a\rb",
    "\xff\xfe\xc3",             // not UTF-8, the last sequence cut short
    "ab\u200b\u200b\u200b\u200bcd",  // zero-width spaces, which would hide and take no column
};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// No cell of the buffer holds a control character or an invalid byte, and
// at least one shows the replacement character.
void expect_only_printable(const kv::tui::Buffer& buf, const char* where) {
    bool replaced = false;
    for (const auto& cell : buf.cells()) {
        replaced |= cell.symbol == kReplacement;
        for (unsigned char c : cell.symbol) {
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << where << ": control byte " << int(c);
            EXPECT_FALSE(c == 0xff || c == 0xfe) << where << ": invalid byte";
        }
        EXPECT_EQ(cell.symbol.find("\xc2\x9b"), std::string::npos) << where << ": C1 control";
    }
    EXPECT_TRUE(replaced) << where;
}

// The columns at which `marker` is drawn, one per row that has it.
std::vector<std::uint16_t> marker_columns(const kv::tui::Buffer& buf, std::string_view marker) {
    std::vector<std::uint16_t> xs;
    const auto area = buf.area();
    for (std::uint16_t y = area.y; y < area.bottom(); ++y)
        for (std::uint16_t x = area.x; x < area.right(); ++x)
            if (buf.cell(x, y).symbol == marker) {
                xs.push_back(x);
                break;
            }
    return xs;
}

kv::tui::Buffer draw(kv::App& app, const kv::Clock& clock) {
    kv::tui::Buffer buf(kv::tui::Rect{0, 0, 120, 40});
    kv::ui::draw_tab_body(buf, kvtest::tab_body_area(120, 40), app, clock);
    return buf;
}

kv::App with_database(const std::function<void(kv::DatabaseState&)>& change) {
    return kvtest::AppBuilder().databases({"shop"}).db(0, change).build();
}

}  // namespace

TEST(HostileText, ResultCells) {
    kvtest::FakeClock clock;
    kv::App app = with_database([](kv::DatabaseState& d) {
        d.tab = kv::Tab::Sql;
        kv::db::ResultTable t;
        t.columns = {"text", "next"};
        t.column_types = {"text", "text"};
        for (const auto& h : kHostile) t.add_row({h, "#"});
        d.sql_result = t;
    });
    const auto buf = draw(app, clock);
    expect_only_printable(buf, "results grid");
    const auto xs = marker_columns(buf, "#");
    ASSERT_EQ(xs.size(), std::size(kHostile));
    for (auto x : xs) EXPECT_EQ(x, xs.front());
}

TEST(HostileText, FindingsAndQueries) {
    kvtest::FakeClock clock;
    std::vector<kv::Finding> findings;
    for (const auto& h : kHostile) {
        kv::Finding f = kvtest::finding("x", "warn", h);
        f.detail = kvtest::text(h);
        f.evidence = {kvtest::text(h)};
        f.confidence = 0.9;
        findings.push_back(f);
    }
    kv::App app = with_database([&](kv::DatabaseState& d) {
        d.context = kvtest::context(160002, findings);
        d.context->queries = kv::Queries{true, std::nullopt, 10, {}};
        for (const auto& h : kHostile)
            d.context->queries->top.push_back(kv::QueryStat{0, kvtest::text(h + " #"), 1, 1, 1, 1, 1});
    });

    // The overview keeps each finding's confidence flush right.
    auto buf = draw(app, clock);
    expect_only_printable(buf, "overview");
    std::vector<std::uint16_t> ends;
    for (std::uint16_t y = 0; y < 40; ++y)
        for (std::uint16_t x = 0; x + 4 <= 120; ++x)
            if (buf.cell(x, y).symbol == "H" && buf.cell(x + 3, y).symbol == "H") ends.push_back(x);
    ASSERT_EQ(ends.size(), std::size(kHostile));
    for (auto x : ends) EXPECT_EQ(x, ends.front());

    app.databases[0].tab = kv::Tab::HealthTool;
    expect_only_printable(draw(app, clock), "inspect");

    app.databases[0].view = kv::HealthView::Queries;
    buf = draw(app, clock);
    expect_only_printable(buf, "queries");
    const auto xs = marker_columns(buf, "#");
    ASSERT_EQ(xs.size(), std::size(kHostile));
    // One column per character of each query: 14, 7, 3 (the carriage return
    // is white space, so one space), 3 (one per invalid sequence) and 8.
    EXPECT_EQ(xs[0] - xs[2], 11);
    EXPECT_EQ(xs[1] - xs[2], 4);
    EXPECT_EQ(xs[3], xs[2]);
    EXPECT_EQ(xs[4] - xs[2], 5);
}

TEST(HostileText, BranchNames) {
    kvtest::FakeClock clock;
    kv::App app = with_database([](kv::DatabaseState& d) {
        d.tab = kv::Tab::Branches;
        d.profile.skivo_project = "p";
        d.branches.emplace();
        for (const auto& h : kHostile) d.branches->push_back(kvtest::branch(h, "ready#"));
    });
    const auto buf = draw(app, clock);
    expect_only_printable(buf, "branches");
    const auto xs = marker_columns(buf, "#");
    ASSERT_EQ(xs.size(), std::size(kHostile));
    for (auto x : xs) EXPECT_EQ(x, xs.front());
}
