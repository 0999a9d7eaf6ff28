// The main loop against a screen double that records every frame and control
// write (and can fail a frame on cue) and a starter that records the tasks it
// is asked for; and the ticker's schedule.
#include "main/loop.h"
#include "main/ticker.h"
#include "term/sequences.h"
#include "support/app_builder.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::App;
using kv::AppEvent;
using kv::Effect;
namespace seq = kv::term::seq;

const std::string kFrame = "frame";

// Counts the update steps, so each frame can tell how many events came before it.
std::atomic<int> g_steps{0};

// What one frame showed: the notice or not, after how many update steps.
struct Frame {
    bool notice = false;
    int steps = 0;
    bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{notice " << f.notice << ", after " << f.steps << " steps}";
}

class ScreenDouble : public kv::Screen {
public:
    explicit ScreenDouble(kvtest::FakeClock& clock) : clock_(clock) {}

    kv::Result<void> draw(App& app) override {
        std::lock_guard lock(m_);
        if (frames_ == fail_at) return kv::fail("the terminal went away");
        log_.push_back(kFrame);
        shown_.push_back({app.notice && clock_.mono() < app.notice->expires_at, g_steps.load()});
        // A frame that takes long: the clock has moved on when it is done.
        if (auto slow = slow_frames.find(frames_); slow != slow_frames.end()) clock_.advance(slow->second);
        ++frames_;
        cv_.notify_all();
        return {};
    }
    void write_control(std::string_view bytes) override {
        std::lock_guard lock(m_);
        log_.emplace_back(bytes);
    }

    bool wait_frames(int n, std::chrono::milliseconds bound = kvtest::kHangBound) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return frames_ >= n; });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m_);
        return log_;
    }
    std::vector<Frame> frames() {
        std::lock_guard lock(m_);
        return shown_;
    }

    int fail_at = -1;  // the frame (counted from 0) that fails
    std::map<int, std::chrono::milliseconds> slow_frames;  // frame (from 0) -> how long it takes

private:
    kvtest::FakeClock& clock_;
    std::mutex m_;
    std::condition_variable cv_;
    int frames_ = 0;
    std::vector<std::string> log_;
    std::vector<Frame> shown_;
};

class TaskRecorder : public kv::TaskStarter {
public:
    void start(const Effect& effect, const App&) override { started.push_back(effect); }
    std::vector<Effect> started;
};

// An update step the test scripts: what each event asks for.
std::function<std::vector<Effect>(App&, AppEvent&)> g_script;
std::vector<Effect> scripted(App& app, AppEvent event, const kv::Clock&) {
    ++g_steps;
    if (event.get<AppEvent::Quit>()) app.quit = true;
    return g_script ? g_script(app, event) : std::vector<Effect>{};
}

// A key event naming what the script should do.
AppEvent key(char32_t c) { return AppEvent::Key{kv::term::Key::character(c)}; }
char32_t key_of(const AppEvent& e) {
    const auto* k = e.get<AppEvent::Key>();
    return k ? k->press.ch : 0;
}

struct LoopFixture : ::testing::Test {
    kvtest::FakeClock clock;
    ScreenDouble screen{clock};
    TaskRecorder tasks;
    std::pair<kv::Sender<AppEvent>, kv::Receiver<AppEvent>> ch = kv::channel<AppEvent>();
    kv::Sender<AppEvent>& tx = ch.first;
    App app = kvtest::AppBuilder().databases({"alpha", "beta", "gamma"}).build();

    void SetUp() override { g_steps = 0; }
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
        bool ends() { return done.wait_for(kvtest::kHangBound) == std::future_status::ready; }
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
    ASSERT_TRUE(done.ends());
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
    ASSERT_TRUE(done.ends());
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.log(), (std::vector<std::string>{kFrame, std::string(seq::bell), std::string(seq::pointer_reset),
                                                      kFrame, std::string(seq::pointer_hand), kFrame}));
}

// The loop waits on the clock it is given: the test moves it. Each key sent
// is a barrier, its frame drawn after anything that came before it.
TEST_F(LoopFixture, AnExpiredNoticeLeavesAtItsMomentWithoutAnyEvent) {
    app.notice = kv::Notice{"beta is critical", clock.mono() + 150ms};
    auto done = run_async(&scripted);
    ASSERT_TRUE(screen.wait_frames(1));
    clock.advance(100ms);  // not yet: no frame of its own
    tx.send(key(U'x'));
    ASSERT_TRUE(screen.wait_frames(2));
    clock.advance(50ms);  // now, though nothing happened
    ASSERT_TRUE(screen.wait_frames(3));
    tx.send(key(U'y'));  // and once it is gone, the loop sleeps in its one wait
    ASSERT_TRUE(screen.wait_frames(4));
    tx.send(AppEvent::Quit{});
    ASSERT_TRUE(done.ends());
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.frames(), (std::vector<Frame>{{true, 0}, {true, 1}, {false, 1}, {false, 2}}));
}

// The notice expired while its frame was drawn: that frame showed it, so one
// more follows at once, not only at the next event.
TEST_F(LoopFixture, AFrameThatOutlastsItsNoticeIsFollowedByOneWithout) {
    app.notice = kv::Notice{"beta is critical", clock.mono() + 150ms};
    screen.slow_frames[0] = 200ms;
    auto done = run_async(&scripted);
    ASSERT_TRUE(screen.wait_frames(2));
    tx.send(key(U'x'));
    ASSERT_TRUE(screen.wait_frames(3));
    tx.send(AppEvent::Quit{});
    ASSERT_TRUE(done.ends());
    EXPECT_TRUE(done.get());
    EXPECT_EQ(screen.frames(), (std::vector<Frame>{{true, 0}, {false, 0}, {false, 1}}));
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
        auto tick = rx.recv_until(std::chrono::steady_clock::now() + kvtest::kHangBound);
        ASSERT_TRUE(tick);
        EXPECT_TRUE(tick->get<AppEvent::Tick>());
    }
    { auto gone = std::move(rx); }
    runner.join();  // the task ended, so the context ran out of work
}

}  // namespace
