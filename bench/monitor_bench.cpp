// The monitor's cost as the number of databases grows: the update step's time
// for one tick and for one check result, and one frame's drawing time at
// 200 × 50, for 10 to 100 databases. Everything but the sidebar's content
// should stay flat per database; the report is the fake tool's inspect fixture.
//
//   monitor_bench [--repeat N]
#include "app/update.h"
#include "health/report.h"
#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "tui/buffer.h"
#include "ui/draw.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string fixture_text() {
    std::ifstream in(FAKE_FIXTURES "/ruvok-inspect.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One parsed report per result (reports are move-only), made before timing.
kv::ToolReport parsed(const std::string& text) {
    auto report = kv::parse_tool_report(kv::HealthCommand(kv::HealthCommand::MonitorInspect{}), text);
    if (!report) throw std::runtime_error("the inspect fixture does not parse");
    return std::move(*report);
}

}  // namespace

int main(int argc, char** argv) try {
    int repeat = 20;
    if (argc == 3 && std::string(argv[1]) == "--repeat") repeat = std::max(1, std::atoi(argv[2]));
    const std::string text = fixture_text();
    kvtest::FakeClock clock;
    std::printf("monitor step, median of %d rounds (update step and one frame at 200 x 50)\n", repeat);
    std::printf("  %-10s %12s %14s %16s %12s\n", "databases", "tick", "tick per db", "per result", "frame");
    for (std::size_t n : {10u, 25u, 50u, 100u}) {
        kv::App app = kvtest::AppBuilder().databases(n).build();
        app.check_permits = 3;
        kv::tui::Rect area{0, 0, 200, 50};
        kv::tui::Buffer frame(area);
        std::vector<double> tick, result, draw;
        for (int r = 0; r < repeat; ++r) {
            auto t0 = Clock::now();
            auto effects = kv::update(app, kv::AppEvent(kv::AppEvent::Tick{}), clock);
            tick.push_back(us_since(t0));
            if (effects.size() != n) throw std::runtime_error("a tick did not check every database");
            std::vector<kv::AppEvent> results;
            for (std::size_t i = 0; i < n; ++i)
                results.emplace_back(kv::AppEvent::HealthDone{i, kv::HealthJob::StatusCheck, parsed(text)});
            t0 = Clock::now();
            for (auto& e : results) kv::update(app, std::move(e), clock);
            result.push_back(us_since(t0) / double(n));
            t0 = Clock::now();
            kv::ui::draw(frame, area, app, clock);
            draw.push_back(us_since(t0));
            clock.advance(std::chrono::seconds(60));
        }
        std::printf("  %-10zu %10.1fus %12.2fus %14.2fus %10.1fus\n", n, median(tick), median(tick) / double(n),
                    median(result), median(draw));
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "monitor_bench: %s\n", e.what());
    return 1;
}
