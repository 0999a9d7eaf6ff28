#include "main/full_screen.h"

#include "app/state.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "config/config_file.h"
#include "config/source.h"
#include "main/input.h"
#include "main/loop.h"
#include "main/runtime.h"
#include "main/signals.h"
#include "main/ticker.h"
#include "runner/health_command.h"
#include "term/crash.h"
#include "term/sequences.h"
#include "tui/terminal.h"
#include "ui/draw.h"
#include "proc/process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace kv {

namespace {

constexpr int kIn = STDIN_FILENO;
constexpr int kOut = STDOUT_FILENO;

void print_error(const Error& error) { write_stderr("kavlin: " + console_error(error.full()) + "\n"); }

// Frames go through the terminal library, drawn by the frame drawer main
// hands in; the loop itself knows nothing of the screens.
class TerminalScreen : public Screen {
public:
    using DrawFn = void (*)(tui::Buffer&, tui::Rect, App&, const Clock&);
    TerminalScreen(tui::Terminal& terminal, DrawFn draw, const Clock& clock)
        : terminal_(terminal), draw_(draw), clock_(clock) {}

    Result<void> draw(App& app) override {
        return terminal_.draw([&](tui::Frame& frame) { draw_(frame.buffer(), frame.area(), app, clock_); });
    }
    void write_control(std::string_view bytes) override { (void)term::write_all(kOut, bytes); }

private:
    tui::Terminal& terminal_;
    DrawFn draw_;
    const Clock& clock_;
};

// The program's own modes off while the alternate screen still shows. The
// pointer reset is tried even when the first write failed.
void restore_own_modes() {
    if (term::write_all(kOut, term::seq::mouse_off)) (void)term::write_all(kOut, term::seq::paste_off);
    (void)term::write_all(kOut, term::seq::pointer_reset);
    term::crash::clear_before();
}

// How long quitting waits for the background threads to leave their work
// before it leaves them: an idle thread ends at once.
constexpr auto kSettle = std::chrono::milliseconds(25);

std::size_t worker_count() {
    // Tool runs mostly wait on their children; two threads are plenty, more
    // only help a machine that has them to spare.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

}  // namespace

int run_tui(std::optional<std::uint64_t> interval, bool no_monitor, std::optional<std::string> open) {
    // Before any thread, while the process is small: the watchdog that ends
    // the companion tools should this process be killed outright; then what
    // a tool starts and leaves comes to us, to end with the program.
    proc::start_watchdog();
    proc::adopt_orphans();
    auto config = load_config(config_path());
    if (!config) {
        print_error(config.error());
        return 1;
    }
    learn_secrets(*config);
    StartOptions options;
    options.interval_seconds = interval;
    options.no_monitor = no_monitor;
    options.open = std::move(open);
    options.ruvok_bin = health_tool_binary();
    App app = build_app(*config, options);

    // The library installs the crash restore, switches to raw mode and the
    // alternate screen, and reads the size.
    auto terminal = tui::Terminal::open(kIn, kOut);
    if (!terminal) {
        print_error(terminal.error());
        return 1;
    }
    // From here a crash switches the program's own modes off before the
    // library leaves raw mode and the alternate screen.
    term::crash::set_before(kOut, std::string(term::seq::mouse_off) + std::string(term::seq::paste_off) +
                                      std::string(term::seq::pointer_reset));
    std::optional<QuitSignals> signals;
    if (auto installed = QuitSignals::install()) signals.emplace(std::move(*installed));
    if (term::write_all(kOut, term::seq::mouse_on)) (void)term::write_all(kOut, term::seq::paste_on);

    auto [events, receiver] = channel<AppEvent>();
    // Without a thread to hear the first signal the handlers go, and a
    // signal ends the program through the crash path at once.
    if (signals && !signals->forward_to(events)) signals.reset();
    std::optional<Error> failure;
    TerminalScreen screen(*terminal, &ui::draw, Clock::system());

    Result<void> ended;
    // The terminal as it was, and what went wrong said once it shows again.
    auto leave = [&] {
        restore_own_modes();
        if (auto restored = terminal->restore(); !restored)
            write_stderr("Failed to restore terminal: " + restored.error().full() + "\n");
        int code = 0;
        if (!ended) {
            print_error(ended.error());
            code = 1;
        } else if (failure) {
            print_error(*failure);
            code = 1;
        }
        if (auto shown = terminal->show_cursor(); !shown)
            write_stderr("Failed to show the cursor: " + shown.error().full() + "\n");
        return code;
    };

    // The first frame comes before the threads and tasks start: nothing they
    // do shows in it, and starting them is most of what is left of the start.
    ended = screen.draw(app);
    if (ended) {
        auto input = InputThread::start(kIn, events);
        if (!input) {
            failure = std::move(input.error());
        } else {
            Runtime runtime(events, app.check_permits, worker_count());
            if (app.monitor_enabled && !app.databases.empty())
                runtime.spawn(monitor_ticker_task(app.interval, events));

            ended = run_main_loop(app, receiver, screen, runtime, Clock::system());

            // Nothing may read the terminal once the restore begins, and every
            // task and child is gone before the first restore byte.
            (*input)->stop();
            if ((*input)->failure()) failure = (*input)->failure();
            if (!runtime.shutdown_by(std::chrono::steady_clock::now() + kSettle)) {
                // A thread is inside work that cannot be cut short (a long
                // list or report being read and redacted): quitting does not
                // wait for it. The children are ended here, as the tasks'
                // end would have ended them, and the process leaves without
                // unwinding what those threads still use.
                proc::kill_all_children();
                const int code = leave();
                std::_Exit(code);
            }
        }
    }
    return leave();
}

}  // namespace kv
