// The application state as the terminal session builds it, and the appending
// of an opened branch.
#include "app/hit.h"
#include "app/state.h"
#include "support/app_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using kv::App;
using kv::Config;
using kv::StartOptions;

kv::DatabaseProfile profile(std::string name, std::string env = "DATABASE_URL") {
    kv::DatabaseProfile p;
    p.name = std::move(name);
    p.env = std::move(env);
    return p;
}

// Start options with one field set; designated initialisers would warn about the rest.
StartOptions open_name(std::optional<std::string> name) {
    StartOptions o;
    o.open = std::move(name);
    return o;
}
StartOptions interval_flag(std::optional<std::uint64_t> seconds) {
    StartOptions o;
    o.interval_seconds = seconds;
    return o;
}

Config config_of(std::vector<std::string> names) {
    Config c;
    for (auto& n : names) c.databases.push_back(profile(n, n + "_URL"));
    return c;
}

TEST(BuildApp, OneDatabasePerProfileInFileOrder) {
    Config c = config_of({"b", "a", "c"});
    c.databases[1].stage = kv::Stage::Prod;
    c.databases[1].skivo_project = "proj";
    c.databases[1].writes = true;
    c.databases[1].ssh = "jump";
    c.ui = {false, true, false};
    StartOptions opts;
    opts.ruvok_bin = "/opt/ruvok";
    App app = kv::build_app(c, opts);

    ASSERT_EQ(app.databases.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(app.databases[i].profile, c.databases[i]);
        EXPECT_EQ(app.databases[i].source, kv::ConnectionSource(kv::ConnectionSource::Env{c.databases[i].env}));
        EXPECT_EQ(app.databases[i].monitor, kv::MonitorState::Checking);
        EXPECT_EQ(app.databases[i].editor.lines(), std::vector<std::string>{""});
        EXPECT_TRUE(app.databases[i].in_flight.empty());
    }
    EXPECT_EQ(app.current, 0u);
    EXPECT_EQ(app.focus, kv::Focus::Main);
    EXPECT_EQ(app.mode, kv::UiMode::Normal);
    EXPECT_TRUE(app.hit_regions.empty());
    EXPECT_FALSE(app.sidebar_detail);
    EXPECT_TRUE(app.bell);
    EXPECT_FALSE(app.pointer);
    EXPECT_TRUE(app.monitor_enabled);
    EXPECT_EQ(app.ruvok_bin, "/opt/ruvok");
    opts.no_monitor = true;
    EXPECT_FALSE(kv::build_app(c, opts).monitor_enabled);
}

TEST(BuildApp, WithoutDatabasesNothingIsOpen) {
    App app = kv::build_app(Config{}, open_name("shop"));
    EXPECT_TRUE(app.databases.empty());
    EXPECT_EQ(app.current, 0u);
    EXPECT_EQ(app.open_database(), nullptr);
}

struct OpenCase {
    const char* label;
    std::optional<std::string> open;
    std::size_t current;
};

class OpenByName : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenByName, ComparesExactly) {
    App app = kv::build_app(config_of({"alpha", "Shop", "shop", "shop"}), open_name(GetParam().open));
    EXPECT_EQ(app.current, GetParam().current);
}

INSTANTIATE_TEST_SUITE_P(BuildApp, OpenByName,
                         ::testing::Values(OpenCase{"none", std::nullopt, 0}, OpenCase{"exact", "Shop", 1},
                                           OpenCase{"first_of_two_equal", "shop", 2},
                                           OpenCase{"other_case", "SHOP", 0},
                                           OpenCase{"leading_space", " shop", 0},
                                           OpenCase{"trailing_space", "shop ", 0},
                                           OpenCase{"unknown", "nope", 0}, OpenCase{"empty", "", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

struct IntervalCase {
    const char* label;
    std::optional<std::uint64_t> flag;
    std::uint64_t setting;
    std::int64_t seconds;
};

class MonitorInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(MonitorInterval, RaisedToFiveAndCapped) {
    Config c;
    c.settings.interval_seconds = GetParam().setting;
    App app = kv::build_app(c, interval_flag(GetParam().flag));
    EXPECT_EQ(app.interval.count(), GetParam().seconds);
}

constexpr std::int64_t kThirtyYears = 30LL * 365 * 24 * 3600;

INSTANTIATE_TEST_SUITE_P(
    BuildApp, MonitorInterval,
    ::testing::Values(IntervalCase{"flag_3", 3, 60, 5}, IntervalCase{"setting_0", std::nullopt, 0, 5},
                      IntervalCase{"setting_4", std::nullopt, 4, 5}, IntervalCase{"flag_5", 5, 60, 5},
                      IntervalCase{"flag_90_over_setting", 90, 10, 90},
                      IntervalCase{"setting_default", std::nullopt, 60, 60},
                      // A timer cannot hold these; they become a period that never comes round.
                      IntervalCase{"flag_max", std::numeric_limits<std::uint64_t>::max(), 60, kThirtyYears},
                      IntervalCase{"setting_past_signed", std::nullopt, std::uint64_t(1) << 63, kThirtyYears}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BuildApp, PermitsAtLeastOne) {
    for (auto [setting, permits] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 1}, {3, 3}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}) {
        Config c;
        c.settings.max_concurrent_checks = setting;
        EXPECT_EQ(kv::build_app(c, {}).check_permits, permits) << setting;
    }
}

TEST(SessionOnlyDatabase, HoldsItsUrlInMemory) {
    kv::DatabaseState s = kv::add_database_state("pasted", "postgres://h/db");
    EXPECT_EQ(s.profile.name, "pasted");
    EXPECT_EQ(s.profile.env, "");
    EXPECT_EQ(s.profile.stage, std::nullopt);
    EXPECT_EQ(s.profile.skivo_project, std::nullopt);
    EXPECT_EQ(s.profile.ssh, std::nullopt);
    EXPECT_FALSE(s.profile.writes);
    EXPECT_EQ(s.source, kv::ConnectionSource(kv::ConnectionSource::Url{"postgres://h/db"}));
}

kv::Branch bare_branch(std::string name) {
    kv::Branch b;
    b.name = kv::OutsideText::read(name);
    return b;
}

TEST(OpenedBranch, SameBranchThreeTimesTakesSuffixes) {
    App app = kv::build_app(config_of({"shop", "other"}), {});
    app.focus = kv::Focus::Sidebar;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto effects = kv::append_branch_database(app, 0, bare_branch("dev"), "postgres://branch/" + std::to_string(i));
        ASSERT_EQ(effects.size(), 1u);
        EXPECT_EQ(effects[0], kv::Effect(kv::Effect::RunHealthTool{kv::HealthJob::StatusCheck, app.databases.size() - 1,
                                                                   kv::HealthCommand::MonitorInspect{}}));
        names.push_back(app.databases.back().profile.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"shop/dev", "shop/dev-2", "shop/dev-3"}));
    const auto& last = app.databases.back();
    EXPECT_EQ(app.current, 4u);
    EXPECT_EQ(app.focus, kv::Focus::Main);
    EXPECT_EQ(last.profile.stage, kv::Stage::Dev);
    EXPECT_FALSE(last.profile.writes);
    EXPECT_EQ(last.source, kv::ConnectionSource(kv::ConnectionSource::Url{"postgres://branch/2"}));
    EXPECT_EQ(last.in_flight, (std::set<kv::HealthJob>{kv::HealthJob::StatusCheck}));
}

TEST(OpenedBranch, ConfiguredNameCollidesAndEveryCandidateIsRechecked) {
    // "shop/dev" and "shop/dev-2" are taken, in an order that a single pass would miss.
    App app = kv::build_app(config_of({"shop", "shop/dev-2", "shop/dev"}), {});
    kv::append_branch_database(app, 0, bare_branch("dev"), "u");
    EXPECT_EQ(app.databases.back().profile.name, "shop/dev-3");
}

TEST(OpenedBranch, UnknownOwnerIsCalledBranch) {
    App app = kv::build_app(config_of({"shop"}), {});
    kv::append_branch_database(app, 7, bare_branch("x"), "u");
    EXPECT_EQ(app.databases.back().profile.name, "branch/x");
}

struct HitCase {
    const char* label;
    std::uint16_t column, row;
    std::optional<kv::HitTarget> expected;
};

class HitTest : public ::testing::TestWithParam<HitCase> {};

TEST_P(HitTest, FirstRegionInListOrderWins) {
    std::vector<kv::HitRegion> regions = {
        kv::make_hit_region(2, 1, 4, 2, kv::HitTarget::database(0)),
        kv::make_hit_region(4, 2, 10, 1, kv::HitTarget::tab(kv::Tab::Sql)),
        kv::make_hit_region(65530, 65530, 100, 100, kv::HitTarget::commands()),
    };
    EXPECT_EQ(kv::hit_test(regions, GetParam().column, GetParam().row), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hit, HitTest,
    ::testing::Values(HitCase{"top_left", 2, 1, kv::HitTarget::database(0)},
                      HitCase{"overlap_first_drawn", 5, 2, kv::HitTarget::database(0)},
                      HitCase{"second_region", 6, 2, kv::HitTarget::tab(kv::Tab::Sql)},
                      HitCase{"right_edge_outside", 14, 2, std::nullopt},
                      HitCase{"bottom_edge_outside", 2, 3, std::nullopt},
                      HitCase{"left_of_region", 1, 1, std::nullopt},
                      HitCase{"far_corner", 65534, 65534, kv::HitTarget::commands()},
                      HitCase{"cut_edge", 65535, 65535, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Hit, RegionsAreCutAt65535) {
    auto r = kv::make_hit_region(65530, 10, 100, 70000, kv::HitTarget::add_database());
    EXPECT_EQ(r.x, 65530);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 65525);
    EXPECT_EQ(kv::hit_test({}, 0, 0), std::nullopt);
}

}  // namespace

TEST(InspectContext, FindingOrdersFollowEveryChangeOfTheFindings) {
    using kvtest::finding;
    using Positions = std::vector<std::size_t>;
    kv::InspectContext c;
    EXPECT_FALSE(c);
    EXPECT_TRUE(c.by_severity().empty());

    c = kvtest::context(160002, {finding("w1", "warn", ""), finding("c1", "critical", ""), finding("i1", "info", ""),
                                 finding("c2", "critical", "", true), finding("w2", "warn", "")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c.by_severity(), (Positions{1, 3, 0, 4, 2}));
    EXPECT_EQ(c.attention(), (Positions{1, 0, 4}));  // the suppressed critical needs none

    // A change through -> is worked in when its statement ends.
    c->findings.push_back(finding("c3", "critical", ""));
    EXPECT_EQ(c.by_severity(), (Positions{1, 3, 5, 0, 4, 2}));
    EXPECT_EQ(c.attention(), (Positions{1, 5, 0, 4}));
    c->findings[0].suppressed = true;
    EXPECT_EQ(c.attention(), (Positions{1, 5, 4}));

    // A copy keeps them; the original's changes are its own.
    const kv::InspectContext copy = c;
    c->findings.clear();
    EXPECT_TRUE(c.by_severity().empty());
    EXPECT_TRUE(c.attention().empty());
    EXPECT_EQ(copy.attention(), (Positions{1, 5, 4}));

    c = std::nullopt;
    EXPECT_FALSE(c);
    EXPECT_TRUE(c.attention().empty());
}
