// The main loop against a screen double that records every frame and control
// write (and can fail a frame on cue) and a starter that records the tasks it
// is asked for; and the ticker's schedule.
#include "main/loop.h"
#include "main/ticker.h"
#include "term/sequences.h"
#include "support/app_builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::App;
using kv::AppEvent;
using kv::Effect;
namespace seq = kv::term::seq;

const std::string kFrame = "frame";

class ScreenDouble : public kv::Screen {
public:
    explicit ScreenDouble(const kv::Clock& clock) : clock_(clock) {}

    kv::Result<void> draw(App& app) override {
        std::lock_guard lock(m_);
        if (frames_ == fail_at) return kv::fail("the terminal went away");
        ++frames_;
        log_.push_back(kFrame);
        notice_shown_.push_back(app.notice && clock_.mono() < app.notice->expires_at);
        cv_.notify_all();
        return {};
    }
    void write_control(std::string_view bytes) override {
        std::lock_guard lock(m_);
        log_.emplace_back(bytes);
    }

    bool wait_frames(int n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return frames_ >= n; });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m_);
        return log_;
    }
    std::vector<bool> notice_shown() {
        std::lock_guard lock(m_);
        return notice_shown_;
    }

    int fail_at = -1;  // the frame (counted from 0) that fails

private:
    const kv::Clock& clock_;
    std::mutex m_;
    std::condition_variable cv_;
    int frames_ = 0;
    std::vector<std::string> log_;
    std::vector<bool> notice_shown_;
};

class TaskRecorder : public kv::TaskStarter {
public:
    void start(const Effect& effect, const App&) override { started.push_back(effect); }
    std::vector<Effect> started;
};

// An update step the test scripts: what each event asks for.
std::function<std::vector<Effect>(App&, AppEvent&)> g_script;
std::vector<Effect> scripted(App& app, AppEvent event, const kv::Clock&) {
    if (event.get<AppEvent::Quit>()) app.quit = true;
    return g_script(app, event);
}

// A key event naming what the script should do.
AppEvent key(char32_t c) { return AppEvent::Key{kv::term::Key::character(c)}; }
char32_t key_of(const AppEvent& e) {
    const auto* k = e.get<AppEvent::Key>();
    return k ? k->press.ch : 0;
}

struct LoopFixture : ::testing::Test {
    const kv::Clock& clock = kv::Clock::system();
    ScreenDouble screen{clock};
    TaskRecorder tasks;
    std::pair<kv::Sender<AppEvent>, kv::Receiver<AppEvent>> ch = kv::channel<AppEvent>();
    kv::Sender<AppEvent>& tx = ch.first;
    App app = kvtest::AppBuilder().databases({"alpha", "beta", "gamma"}).build();

    void TearDown() override { g_script = nullptr; }

    kv::Result<void> run(kv::UpdateFn step = &kv::update) {
        return kv::run_main_loop(app, ch.second, screen, tasks, clock, step);
    }
    // The loop on a thread of its own, for tests that act while it waits.
    // Should a test stop early, the loop is told to quit so it cannot hang.
    struct AsyncLoop {
        kv::Sender<AppEvent> tx;
        std::future<kv::Result<void>> done;
        ~AsyncLoop() {
            if (done.valid()) tx.send(AppEvent::Quit{});
        }
        std::future_status wait_for(std::chrono::milliseconds d) { return done.wait_for(d); }
        kv::Result<void> get() { return done.get(); }
    };
    AsyncLoop run_async(kv::UpdateFn step = &kv::update) {
        return {tx, std::async(std::launch::async, [this, step] { return run(step); })};
    }
};

TEST_F(LoopFixture, FirstFrameBeforeAnyEventAndNoneAfterQuit) {
    auto done = run_async();
    ASSERT_TRUE(screen.wait_frames(1));
    EXPECT_EQ(screen.log(), std::vector<std::string>{kFrame});
    tx.send(AppEvent::Quit{});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.log(), std::vector<std::string>{kFrame});
    EXPECT_TRUE(tasks.started.empty());
}

TEST_F(LoopFixture, ControlCWithQueuedResultsAppliesAllStartsTheirWorkAndDrawsNothing) {
    app.bell = true;
    auto context = std::make_unique<kv::Context>(kvtest::context(160002, {kvtest::finding("f", "critical", "t")}));
    tx.send(AppEvent::HealthDone{1, kv::HealthJob::StatusCheck, kv::ToolReport(kv::ToolReport::Inspect{std::move(context)})});
    tx.send(AppEvent::Key{kv::term::Key::character(U'c', kv::term::Modifiers::Control)});
    tx.send(AppEvent::Tick{});
    tx.send(kv::db::SqlDone{0, kv::db::DataPurpose::sql_tab(), kv::db::ResultTable{}});

    ASSERT_TRUE(run());
    EXPECT_TRUE(app.quit);
    EXPECT_EQ(app.databases[1].monitor, kv::MonitorState::Critical);
    EXPECT_TRUE(app.databases[0].sql_result);
    std::vector<Effect> checks;
    for (std::size_t i = 0; i < 3; ++i)
        checks.push_back(Effect::RunHealthTool{kv::HealthJob::StatusCheck, i, kv::HealthCommand::MonitorInspect{}});
    EXPECT_EQ(tasks.started, checks);
    // The quitting cycle still rings its bell, but draws no frame.
    EXPECT_EQ(screen.log(), (std::vector<std::string>{kFrame, std::string(seq::bell)}));
}

TEST_F(LoopFixture, EffectsForMissingDatabasesAreDropped) {
    const std::vector<Effect> asked = {
        Effect::RunHealthTool{kv::HealthJob::FullInspect, 3, kv::HealthCommand::Inspect{}},
        Effect::RunSql{{7, kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), "select 1"}},
        Effect::RunHealthTool{kv::HealthJob::FullInspect, 2, kv::HealthCommand::Inspect{}},
        Effect::RunBranchTool{9, kv::BranchRequest::List{"p"}},
        Effect::CheckNewDatabase{{"n", kv::ConnectionSource::Env{"N_URL"}, {}, {}, false, 1}},
        Effect::RunSql{{0, kv::WriteMode::ReadOnly, kv::db::DataPurpose::schema_list(), "select 2"}},
    };
    g_script = [&](App&, AppEvent& e) -> std::vector<Effect> {
        return key_of(e) == U'x' ? asked : std::vector<Effect>{};
    };
    tx.send(key(U'x'));
    tx.send(AppEvent::Quit{});
    ASSERT_TRUE(run(&scripted));
    EXPECT_EQ(tasks.started, (std::vector<Effect>{asked[2], asked[3], asked[4], asked[5]}));
}

TEST_F(LoopFixture, OneBellAndTheLastPointerShapePerCycle) {
    g_script = [](App& a, AppEvent& e) -> std::vector<Effect> {
        switch (key_of(e)) {
            case U'h': a.pointer_change = kv::PointerShape::Hand; break;
            case U'd': a.pointer_change = kv::PointerShape::Default; break;
            case U'b': a.bell_pending = true; break;
            case U'q': a.quit = true; break;
        }
        return {};
    };
    // Queued before the start: one cycle takes all four.
    for (char32_t c : {U'b', U'h', U'b', U'd'}) tx.send(key(c));
    auto done = run_async(&scripted);
    ASSERT_TRUE(screen.wait_frames(2));
    tx.send(key(U'h'));
    ASSERT_TRUE(screen.wait_frames(3));
    tx.send(key(U'q'));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.log(), (std::vector<std::string>{kFrame, std::string(seq::bell), std::string(seq::pointer_reset),
                                                      kFrame, std::string(seq::pointer_hand), kFrame}));
}

TEST_F(LoopFixture, AnExpiredNoticeLeavesWithoutAnyEvent) {
    app.notice = kv::Notice{"beta is critical", clock.mono() + 150ms};
    auto done = run_async();
    ASSERT_TRUE(screen.wait_frames(2));
    // No further frames once it is gone: the loop sleeps in its one wait.
    std::this_thread::sleep_for(300ms);
    tx.send(AppEvent::Quit{});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.notice_shown(), (std::vector<bool>{true, false}));
}

TEST_F(LoopFixture, AFailedFrameEndsTheLoopWithItsError) {
    screen.fail_at = 1;
    tx.send(AppEvent::Resize{100, 30});
    auto ended = run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().full(), "the terminal went away");

    ScreenDouble broken(clock);
    broken.fail_at = 0;
    EXPECT_FALSE(kv::run_main_loop(app, ch.second, broken, tasks, clock));
}

// ---- the ticker -----------------------------------------------------------

using TimePoint = std::chrono::steady_clock::time_point;

struct TickCase {
    const char* label;
    std::chrono::milliseconds now;  // since the deadline that was due
    std::chrono::milliseconds next;
};

class NextTick : public ::testing::TestWithParam<TickCase> {};

TEST_P(NextTick, SkipsMissedTicksWithoutDrifting) {
    const TimePoint deadline{std::chrono::hours(10)};
    EXPECT_EQ(kv::next_tick(deadline, deadline + GetParam().now, 5s), deadline + GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Ticker, NextTick,
                         ::testing::Values(TickCase{"on_time", 0ms, 5000ms}, TickCase{"a_little_late", 3ms, 5000ms},
                                           TickCase{"late_within_the_period", 4999ms, 5000ms},
                                           TickCase{"exactly_one_period_late", 5000ms, 10000ms},
                                           TickCase{"two_and_a_half_periods_late", 12500ms, 15000ms},
                                           TickCase{"a_day_late", 86'400'001ms, 86'405'000ms},
                                           TickCase{"woken_early", -2ms, 5000ms}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Ticker, FarPeriodDoesNotOverflow) {
    const TimePoint deadline{std::chrono::hours(10)};
    const auto thirty_years = std::chrono::seconds(30LL * 365 * 24 * 3600);
    EXPECT_EQ(kv::next_tick(deadline, deadline + 1s, thirty_years), deadline + thirty_years);
}

TEST(Ticker, TicksAtOnceAndEndsAtTheFirstFailedSend) {
    boost::asio::io_context ctx;
    auto [tx, rx] = kv::channel<AppEvent>();
    boost::asio::co_spawn(ctx, kv::monitor_ticker_task(20ms, tx), boost::asio::detached);
    { auto drop = std::move(tx); }
    std::thread runner([&] { ctx.run(); });
    for (int i = 0; i < 3; ++i) {
        auto tick = rx.recv_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(tick);
        EXPECT_TRUE(tick->get<AppEvent::Tick>());
    }
    { auto gone = std::move(rx); }
    runner.join();  // the task ended, so the context ran out of work
}

}  // namespace
