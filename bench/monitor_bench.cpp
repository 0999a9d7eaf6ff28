// The main loop's own work as the number of databases grows, in-process at
// 200 × 50: the update step for one tick and for one check result, and a
// frame (drawing plus the renderer's diff) between results, for 10 to 500
// databases;
// then one keystroke's cycle in the SQL editor (update step, frame, diff),
// with and without a 1000-row × 20-column result under the editor. Each
// figure should stay flat as the list grows; the report is the fake tool's
// inspect fixture, and every database has had one.
//
//   monitor_bench [--repeat N]
#include "app/update.h"
#include "health/report.h"
#include "median.h"
#include "options.h"
#include "support/app_builder.h"
#include "support/fake_clock.h"
#include "tui/render.h"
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

const kv::tui::Rect kScreen{0, 0, 200, 50};

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

using kvbench::median;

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

// What the program does after every batch of events: draw, then diff against
// the frame shown.
double frame_us(kv::tui::Renderer& renderer, kv::App& app, const kv::Clock& clock, std::string& out) {
    const auto t0 = Clock::now();
    kv::ui::draw(renderer.buffer(), kScreen, app, clock);
    out.clear();
    renderer.flush(out);
    return us_since(t0);
}

// The benchmark's query: 1000 rows of 20 columns, numbers and short texts
// alternating.
kv::db::ResultTable wide_result() {
    kv::db::ResultTable t;
    t.elapsed_ms = 12;
    for (int c = 1; c <= 20; ++c) {
        t.columns.push_back(std::string("c").append(std::to_string(c)));
        t.column_types.push_back(c % 2 ? "int4" : "text");
    }
    for (int g = 1; g <= 1000; ++g) {
        for (int c = 1; c <= 20; ++c) {
            char cell[32];
            if (c % 2) std::snprintf(cell, sizeof cell, "%d", g * c);
            else std::snprintf(cell, sizeof cell, "value %d-%d", g, c);
            t.add_cell(cell);
        }
        t.end_row();
    }
    return t;
}

// A round is what one monitor period brings: a tick, then every database's
// result, one cycle each, with a frame drawn after every tenth of them. That
// frame runs in the caches the results left; the same frame drawn again at
// once shows drawing's own cost.
void monitor_scale(int repeat, const std::string& text) {
    kvtest::FakeClock clock;
    std::printf("monitor step, median of %d rounds (update step; one frame at 200 x 50, drawing and diff)\n", repeat);
    std::printf("  %-10s %12s %14s %16s %12s %12s\n", "databases", "tick", "tick per db", "per result", "frame",
                "again");
    for (std::size_t n : {10u, 100u, 500u}) {
        kv::App app = kvtest::AppBuilder().databases(n).build();
        app.check_permits = 3;
        kv::tui::Renderer renderer(kScreen);
        std::string out;
        std::vector<double> tick, result, draw, again;
        for (int r = 0; r <= repeat; ++r) {  // round 0 warms up: every database gets its first report
            auto t0 = Clock::now();
            auto effects = kv::update(app, kv::AppEvent(kv::AppEvent::Tick{}), clock);
            if (r > 0) tick.push_back(us_since(t0));
            if (effects.size() != n) throw std::runtime_error("a tick did not check every database");
            std::vector<kv::AppEvent> results;
            for (std::size_t i = 0; i < n; ++i)
                results.emplace_back(kv::AppEvent::HealthDone{i, kv::HealthJob::StatusCheck, parsed(text)});
            for (std::size_t i = 0; i < n; ++i) {
                t0 = Clock::now();
                kv::update(app, std::move(results[i]), clock);
                if (r > 0) result.push_back(us_since(t0));
                if (i % (n / 10) == 0) {
                    const double first = frame_us(renderer, app, clock, out);
                    const double second = frame_us(renderer, app, clock, out);
                    if (r > 0) {
                        draw.push_back(first);
                        again.push_back(second);
                    }
                }
            }
            clock.advance(std::chrono::seconds(5));
        }
        std::printf("  %-10zu %10.1fus %12.2fus %14.2fus %10.1fus %10.1fus\n", n, median(tick),
                    median(tick) / double(n), median(result), median(draw), median(again));
    }
}

void keystrokes(int repeat, const std::string& text) {
    kvtest::FakeClock clock;
    std::printf("\nkeystroke in the SQL editor (update step, frame, diff), 10 databases, median of %d\n", repeat * 10);
    for (bool with_result : {false, true}) {
        kv::App app = kvtest::AppBuilder().databases(10).build();
        for (std::size_t i = 0; i < app.databases.size(); ++i)
            kv::update(app, kv::AppEvent::HealthDone{i, kv::HealthJob::StatusCheck, parsed(text)}, clock);
        app.databases[0].tab = kv::Tab::Sql;
        if (with_result) app.databases[0].sql_result = wide_result();
        kv::tui::Renderer renderer(kScreen);
        std::string out;
        frame_us(renderer, app, clock, out);
        std::vector<double> cycle;
        for (int k = 0; k < repeat * 10; ++k) {
            const auto key = k % 2 ? kv::KeyPress::of(kv::term::KeyCode::Backspace) : kv::KeyPress::character(U'x');
            const auto t0 = Clock::now();
            kv::update(app, kv::AppEvent(kv::AppEvent::Key{key}), clock);
            kv::ui::draw(renderer.buffer(), kScreen, app, clock);
            out.clear();
            renderer.flush(out);
            cycle.push_back(us_since(t0));
        }
        std::printf("  %-34s %8.1fus\n", with_result ? "with the 1000-row result" : "empty results area",
                    median(cycle));
    }
}

}  // namespace

int main(int argc, char** argv) try {
    kvbench::Options o(argc, argv, "monitor_bench [--repeat N]");
    const int repeat = int(o.number("--repeat", 20));
    o.done();
    const std::string text = fixture_text();
    if (!std::getenv("KV_ONLY_KEYS")) monitor_scale(repeat, text);
    keystrokes(repeat, text);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "monitor_bench: %s\n", e.what());
    return 1;
}
