// The health score, the seven categories and the panel's content.
#include "health/score.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using kv::Context;
using kv::Finding;
using kv::PanelRole;
using kv::PanelText;

namespace {

// Builds a Finding from plain strings, passing id and severity through OutsideKey::read. The
// evidence list gets that many identical items, and only the regressions case gives it a count
// other than zero.
Finding finding(std::string id, std::string severity, bool suppressed = false, std::size_t evidence = 0) {
    Finding f;
    f.id = kv::OutsideKey::read(id);
    f.severity = kv::OutsideKey::read(severity);
    f.suppressed = suppressed;
    f.evidence.assign(evidence, kv::OutsideText::read("e"));
    return f;
}

// Every age in these tests is measured from this fixed instant, so "1m ago", "30m ago" and the
// future-vacuum case come out the same on every run.
const kv::UnixInstant kNow{1714564800, 0};  // 2024-05-01T12:00:00Z
// The expected text wherever a category has nothing it can show, and after "last check: " when no
// check time is given.
const std::string kDash = "\xE2\x80\x94";

// The counts line is footer element 1. at() makes a short footer fail the test with an exception
// instead of reading past the end.
std::string counts_line(const Context& c) {
    auto p = kv::health_panel(&c, "db", std::nullopt, std::nullopt, kNow, {});
    return p->footer.at(1).text;
}

}  // namespace

// Ids match case-sensitively. Some categories take every id that starts with a prefix such as
// "autovacuum_" or "replica_", and others take only exact ids, so "autovacuum", "Table_bloat" and
// "unused_indexe" stay unplaced.
TEST(HealthModel, PlacingFindings) {
    const std::pair<const char*, const char*> cases[] = {
        {"blocking_chains", "Locks"},     {"autovacuum_", "Vacuum"},     {"autovacuum_freeze_age", "Vacuum"},
        {"replica_lag", "Replication"},   {"archiving_failed", "Replication"}, {"replica_", "Replication"},
        {"table_bloat", "Vacuum"},        {"low_cache_hit", "Cache"},    {"idle_in_transaction", "Connections"},
        {"pg_stat_statements_missing", "Queries"}, {"unused_indexes", "Indexes"},
        {"replication_slot_inactive", "Replication"},
        {"Table_bloat", nullptr}, {"table_bloaT", nullptr}, {"unused_indexe", nullptr}, {"autovacuum", nullptr},
        {"", nullptr},
    };
    // A null category in the table means finding_category must return an empty result for that id.
    for (auto [id, cat] : cases) {
        auto got = kv::finding_category(kv::OutsideKey::read(id));
        if (cat) EXPECT_EQ(got, std::string_view(cat)) << id;
        else EXPECT_FALSE(got) << id;
    }
    // With no findings, the table lists all seven categories in this fixed order, each at level 0.
    // The levels arrays below use the same order.
    auto table = kv::category_table();
    const char* names[] = {"Connections", "Cache", "Locks", "Queries", "Indexes", "Vacuum", "Replication"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(table[i].name, names[i]);
        EXPECT_EQ(table[i].level, 0);
    }
}

// Levels are 0 healthy, 1 warning and 2 failing, and the worst unsuppressed finding in a category
// sets its level. The score starts at 100 and loses 10 per critical, 3 per warn and 1 per any
// other severity, whether the finding is placed or not.
TEST(HealthModel, LevelsScoreAndCounts) {
    struct Case {
        std::vector<Finding> findings;
        std::array<int, 7> levels;  // Connections .. Replication
        // Unsuppressed findings that no category takes. Suppressed ones never count here or in the
        // score.
        std::uint64_t unplaced;
        int score;
        std::string counts;
    };
    // Severities match exactly, so "warning", "Critical" and "" each cost 1 and set no level. The
    // last case gives 100 - 3 - 3 - 10 - 3 = 81, with work_mem_low under Queries and both
    // replica_x and archiving_y under Replication. Counts pluralise and leave out groups with
    // zero.
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0}, 0, 100, "7 healthy"},
        {{finding("blocking_chains", "critical", true), finding("x", "warn", true)}, {0, 0, 0, 0, 0, 0, 0}, 0, 100,
         "7 healthy"},
        {{finding("blocking_chains", "critical")}, {0, 0, 2, 0, 0, 0, 0}, 0, 90, "1 failing \xC2\xB7 6 healthy"},
        {{finding("txid_wraparound", "warn"), finding("table_bloat", "critical")}, {0, 0, 0, 0, 0, 2, 0}, 0, 87,
         "1 failing \xC2\xB7 6 healthy"},
        {{finding("table_bloat", "critical"), finding("txid_wraparound", "warn")}, {0, 0, 0, 0, 0, 2, 0}, 0, 87,
         "1 failing \xC2\xB7 6 healthy"},
        {{finding("fk_unindexed", "warn"), finding("index_invalid", "warn")}, {0, 0, 0, 0, 1, 0, 0}, 0, 94,
         "1 warning \xC2\xB7 6 healthy"},
        {{finding("table_bloat", "info")}, {0, 0, 0, 0, 0, 0, 0}, 0, 99, "7 healthy"},
        {{finding("low_cache_hit", "warning"), finding("io_timing_off", "Critical"), finding("wait_io_bound", "")},
         {0, 0, 0, 0, 0, 0, 0}, 0, 97, "7 healthy"},
        {{finding("Table_bloat", "critical"), finding("mystery", "warn")}, {0, 0, 0, 0, 0, 0, 0}, 2, 87, "7 healthy"},
        {{finding("replica_x", "warn"), finding("archiving_y", "warn"), finding("autovacuum_z", "critical"),
          finding("work_mem_low", "warn")},
         {0, 0, 0, 1, 0, 2, 1}, 0, 81, "1 failing \xC2\xB7 2 warnings \xC2\xB7 4 healthy"},
    };
    // The counts line is checked through a full panel build, so the panel must count the same
    // levels that health_categories reports.
    for (const auto& c : cases) {
        Context ctx;
        ctx.findings = c.findings;
        auto s = kv::health_categories(ctx, kNow);
        ASSERT_EQ(s.categories.size(), 7u);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(s.categories[i].level, c.levels[i]) << c.counts << " row " << i;
        EXPECT_EQ(s.unplaced, c.unplaced);
        EXPECT_EQ(kv::health_score(ctx.findings), c.score);
        EXPECT_EQ(counts_line(ctx), c.counts);
    }
    // Eleven criticals would give 100 - 110 = -10, and the score is held at 0.
    std::vector<Finding> eleven(11, finding("blocking_chains", "critical"));
    EXPECT_EQ(kv::health_score(eleven), 0);
}

// Each case picks one category row by index and gives the detail text that row must show.
TEST(HealthModel, Details) {
    struct Case {
        std::string what;
        Context ctx;
        int row;
        std::string detail;
    };
    // Starts from a default Context and lets the lambda fill only the parts the case needs.
    auto with = [](auto f) { Context c; f(c); return c; };
    std::vector<Case> cases = {
        {"nothing measured", Context{}, 0, kDash},
        {"limits", with([](Context& c) { c.limits = kv::Limits{42, 100}; }), 0, "42 / 100"},
        {"limits max 0 falls back to activity",
         with([](Context& c) { c.limits = kv::Limits{5, 0}; c.activity = kv::Activity{12, 1}; }), 0, "12"},
        {"negative count", with([](Context& c) { c.activity = kv::Activity{-3, 0}; }), 0, "-3"},
        {"cache under sample", with([](Context& c) { c.health = kv::Health{0.5, 9999, {}}; }), 1, kDash},
        {"cache", with([](Context& c) { c.health = kv::Health{0.98765, 10000, {}}; }), 1, "98.8%"},
        {"cache without ratio", with([](Context& c) { c.health = kv::Health{{}, 20000, {}}; }), 1, kDash},
        {"locks", with([](Context& c) { c.locks = kv::Locks{3}; }), 2, "3 blocked"},
        {"regressions", with([](Context& c) {
             // The unsuppressed warn carries 3 evidence items, the info finding none, and the
             // suppressed warn 5. The row must read "4 regressions".
             c.findings = {finding("query_slowdown", "warn", false, 3), finding("query_slowdown", "info"),
                           finding("query_slowdown", "warn", true, 5)};
             c.queries = kv::Queries{};
         }), 3, "4 regressions"},
        {"pgss off", with([](Context& c) { c.queries = kv::Queries{}; }), 3, "pg_stat_statements off"},
        {"tracked", with([](Context& c) { c.queries = kv::Queries{true, {}, 0, {kv::QueryStat{}, kv::QueryStat{}}}; }),
         3, "2 tracked"},
        {"no queries", Context{}, 3, kDash},
        {"unused", with([](Context& c) {
             auto index = [](const char* name, std::int64_t bytes) {
                 return kv::IndexStat{kv::OutsideText::read("s"), kv::OutsideText::read("t"), kv::OutsideText::read(name), 0,
                                      bytes};
             };
             // 1024 + 2048 = 3072 bytes, which shows as 3.0 KiB with one decimal.
             c.indexes = kv::Indexes{0, {index("a", 1024), index("b", 2048)}};
         }), 4, "2 unused \xC2\xB7 3.0 KiB"},
        {"unused sum saturates", with([](Context& c) {
             // Adding 1 to INT64_MAX would overflow, so the sum stays at INT64_MAX. That is about
             // 2^63 bytes and prints as 8388608 TiB, since 2^63 / 2^40 = 2^23.
             c.indexes = kv::Indexes{0, {kv::IndexStat{{}, {}, {}, 0, INT64_MAX}, kv::IndexStat{{}, {}, {}, 0, 1}}};
         }), 4, "2 unused \xC2\xB7 8388608 TiB"},
        {"none unused", with([](Context& c) { c.indexes = kv::Indexes{}; }), 4, "none unused"},
        {"vacuum", with([](Context& c) {
             kv::TableStat a, b;
             a.last_vacuum = kv::OutsideText::read("2024-05-01T11:00:00Z");
             a.last_autovacuum = kv::OutsideText::read("garbage");
             b.last_autovacuum = kv::OutsideText::read("2024-05-01T11:58:59.5Z");  // 60.5 s ago: whole seconds
             // The detail follows the most recent parsable time, b's, rather than a's hour-old
             // vacuum. a's unparsable autovacuum does not stop the row from showing an age.
             c.tables = kv::Tables{0, {a, b}};
         }), 5, "1m ago"},
        {"vacuum unparsable", with([](Context& c) {
             kv::TableStat a;
             a.last_vacuum = kv::OutsideText::read("yesterday");
             c.tables = kv::Tables{0, {a}};
         }), 5, kDash},
        {"vacuum in the future", with([](Context& c) {
             kv::TableStat a;
             a.last_vacuum = kv::OutsideText::read("2024-05-01T11:00:00Z");
             // This time is one second after kNow. A future time turns the row into a dash, even
             // though the 11:00 vacuum alone would give an age.
             a.last_autovacuum = kv::OutsideText::read("2024-05-01T12:00:01Z");
             c.tables = kv::Tables{0, {a}};
         }), 5, kDash},
        {"vacuum without tables", with([](Context& c) { c.tables = kv::Tables{}; }), 5, kDash},
        {"replica lag ms", with([](Context& c) { c.replication = kv::Replication{true, {}, 0.25}; }), 6, "250 ms"},
        {"replica lag s", with([](Context& c) { c.replication = kv::Replication{true, {}, 1.0}; }), 6, "1.0 s"},
        {"replica lag rounds", with([](Context& c) { c.replication = kv::Replication{true, {}, 0.9996}; }), 6,
         "1000 ms"},
        {"replica without lag", with([](Context& c) { c.replication = kv::Replication{true, {}, {}}; }), 6, "replica"},
        {"primary alone", with([](Context& c) { c.replication = kv::Replication{false, {}, {}}; }), 6, "none"},
        {"primary, lags unknown", with([](Context& c) {
             // For a primary whose replicas have missing or negative lags, the row reads "0 ms"
             // rather than a dash.
             c.replication = kv::Replication{
                 false,
                 {kv::ReplicaRow{kv::OutsideText::read("async"), {}},
                  kv::ReplicaRow{kv::OutsideText::read("sync"), -2.0}},
                 {}};
         }), 6, "0 ms"},
        {"primary, largest lag", with([](Context& c) {
             // The largest lag, 2.25 s, wins and prints as "2.2 s". Lags of one second or more
             // print in seconds with one decimal, and shorter ones in whole milliseconds, so
             // 0.9996 stays at "1000 ms".
             c.replication = kv::Replication{
                 false,
                 {kv::ReplicaRow{kv::OutsideText::read("a"), 0.5}, kv::ReplicaRow{kv::OutsideText::read("b"), 2.25}},
                 {}};
         }), 6, "2.2 s"},
    };
    // at() throws on a row index past the seventh, so a bad case fails instead of reading out of
    // range.
    for (const auto& c : cases)
        EXPECT_EQ(kv::health_categories(c.ctx, kNow).categories.at(c.row).detail, c.detail) << c.what;
}

// A null context yields no panel at all.
TEST(HealthModel, Panel) {
    EXPECT_FALSE(kv::health_panel(nullptr, "db", std::nullopt, std::nullopt, kNow, {}));

    using namespace std::chrono;
    // The steady-clock time passed in as the current moment. Check times below are given relative
    // to it.
    const steady_clock::time_point t0{seconds(1000)};
    Context c;
    // A version_num below 10000 leaves the version hint empty.
    c.server.version_num = 9999;
    auto p = kv::health_panel(&c, "shop", std::nullopt, std::nullopt, kNow, t0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->heading_left, (std::vector<PanelText>{{"shop", PanelRole::Title, false},
                                                        {"  ", PanelRole::Plain, false},
                                                        {"", PanelRole::Hint, false}}));
    EXPECT_EQ(p->heading_right, (PanelText{"last check: " + kDash, PanelRole::Hint, false}));
    EXPECT_EQ(p->score_line.at(0), (PanelText{"DATABASE HEALTH", PanelRole::Hint, false}));
    EXPECT_EQ(p->score_line.at(1).text, "   ");
    EXPECT_EQ(p->score_line.at(2), (PanelText{"100 / 100", PanelRole::Ok, false}));
    EXPECT_EQ(p->footer, (std::vector<PanelText>{{"", PanelRole::Plain, false}, {"7 healthy", PanelRole::Plain, false}}));

    // 10000 is the first value that shows a version, here "PostgreSQL 1".
    c.server.version_num = 10000;
    // A check 125 s before t0 reads "2m ago", counted in whole minutes.
    p = kv::health_panel(&c, "shop", t0 - seconds(125), std::nullopt, kNow, t0);
    EXPECT_EQ(p->heading_left.at(2).text, "PostgreSQL 1");
    EXPECT_EQ(p->heading_right.text, "last check: 2m ago");
    // A check time after t0 shows as "0s ago", not as a negative age.
    p = kv::health_panel(&c, "shop", t0 + seconds(5), std::nullopt, kNow, t0);
    EXPECT_EQ(p->heading_right.text, "last check: 0s ago");

    // Score roles at the thresholds: 100 - 3 per warn - 1 per other.
    struct Role { int score; PanelText text; };
    // Scores of 90 and up are Ok, 70 to 89 are Warn, and below 70 is Error with the last flag set.
    const Role roles[] = {
        {90, {"90 / 100", PanelRole::Ok, false}},
        {89, {"89 / 100", PanelRole::Warn, false}},
        {70, {"70 / 100", PanelRole::Warn, false}},
        {69, {"69 / 100", PanelRole::Error, true}},
        {0, {"0 / 100", PanelRole::Error, true}},
    };
    for (const auto& r : roles) {
        Context s;
        // Each info finding on an unplaced id costs 1, so 100 - score of them give exactly that
        // score. For a score of 0 that means 100 findings.
        s.findings.assign(100 - r.score, finding("mystery", "info"));
        p = kv::health_panel(&s, "db", std::nullopt, std::nullopt, kNow, t0);
        EXPECT_EQ(p->score, r.score);
        EXPECT_EQ(p->score_line.at(2), r.text);
    }

    Context one;
    one.findings = {finding("mystery", "warn")};
    // The unplaced warn is reported as an "other finding" in footer 2. The task error follows at
    // footer 3 as "timed out: " plus its message.
    p = kv::health_panel(&one, "db", std::nullopt, kv::task_error(kv::TaskErrorKind::TimedOut, "no answer within 20s"),
                         kNow, t0);
    EXPECT_EQ(p->footer.at(2),
              (PanelText{"1 other finding \xE2\x80\x94 press 1 for the full report", PanelRole::Hint, false}));
    EXPECT_EQ(p->footer.at(3), (PanelText{"timed out: no answer within 20s", PanelRole::Error, false}));
    // A second unplaced finding makes the line plural. With no error, the footer stops at three
    // entries.
    one.findings.push_back(finding("mystery2", "warn"));
    p = kv::health_panel(&one, "db", std::nullopt, std::nullopt, kNow, t0);
    EXPECT_EQ(p->footer.at(2).text, "2 other findings \xE2\x80\x94 press 1 for the full report");
    EXPECT_EQ(p->footer.size(), 3u);

    // These are the badges for levels 0, 1 and 2. Only FAIL sets the last flag, as the Error score
    // role does.
    EXPECT_EQ(kv::level_badge(0), (PanelText{"OK", PanelRole::Ok, false}));
    EXPECT_EQ(kv::level_badge(1), (PanelText{"WARN", PanelRole::Warn, false}));
    EXPECT_EQ(kv::level_badge(2), (PanelText{"FAIL", PanelRole::Error, true}));
}

// Runs the whole path from a recorded inspect JSON through parsing to the seven category rows.
TEST(HealthModel, FixtureSummary) {
    // The fixture is found under the source tree root, KAVLIN_SOURCE_DIR, not under the working
    // directory.
    std::ifstream in(std::filesystem::path(KAVLIN_SOURCE_DIR) / "tests/fakes/fixtures/ruvok-inspect.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto ctx = kv::parse_inspect_context(ss.str());
    ASSERT_TRUE(ctx);
    auto s = kv::health_categories(*ctx, kNow);
    const std::pair<int, std::string> rows[] = {
        {1, "42 / 100"}, {0, "98.8%"}, {2, "2 blocked"}, {1, "2 regressions"},
        {1, "2 unused \xC2\xB7 3.0 KiB"}, {2, "30m ago"}, {1, "250 ms"},
    };
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(s.categories[i].level, rows[i].first) << s.categories[i].name;
        EXPECT_EQ(s.categories[i].detail, rows[i].second) << s.categories[i].name;
    }
    EXPECT_EQ(s.unplaced, 1u);
    // Eight unsuppressed findings cost two criticals, four warns and two of other severity, which
    // gives 66.
    EXPECT_EQ(kv::health_score(ctx->findings), 100 - 3 - 1 - 10 - 3 - 3 - 10 - 3 - 1);
}
