// The real kavlin in a detached tmux session: a private tmux server per test
// (its own socket), a scratch directory with the configuration, HOME and the
// fake companion tools, keys and mouse reports sent as the terminal would send
// them, and the screen read back by polling until a text shows or a bound passes.
//
//   kvtest::e2e::Scratch scratch;                     // temp dir, fake ruvok/skivo/ssh
//   scratch.config(R"(version = 1 ...)");
//   kvtest::e2e::Session s(scratch, {.env = {{"SHOP_URL", url}}});
//   ASSERT_TRUE(s.wait_for("shop")) << s.screen();
//   s.keys({"3"}); s.type("select 1"); s.keys({"F5"});
//   s.quit_with({"q"});                                // waits for the exit, checks the terminal
#pragma once

#include "support/eventually.h"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvtest::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every connection string of the suite carries this password; no screen and no
// output of the program may ever show it.
inline constexpr std::string_view kCanary = "Canary7pw";

struct Ran {
    int status = -1;
    std::string out, err;
};
// Runs a program to its end with the given arguments (no shell), capturing both streams.
Ran run(const std::vector<std::string>& argv, std::string_view input = "");

// Control bytes made readable for failure messages ("\e" for escape, ^X for the rest).
std::string visible(std::string_view bytes);
// Whether a process exists and is not a zombie.
bool alive(pid_t pid);
// The parent of a process, from ps; -1 when it is gone.
pid_t parent_of(pid_t pid);
// Resident memory of a process in KiB (0 when it is gone).
long rss_kib(pid_t pid);
// Every process below `pid` (children, grandchildren, ...), from ps.
std::vector<pid_t> descendants(pid_t pid);

// A temporary directory holding everything one test's program sees: HOME, the
// configuration file and one directory per fake tool (the fake reads its orders
// from, and records its runs into, the directory its link lives in).
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path dir, home, config_path, ruvok_dir, skivo_dir, ssh_dir;
    std::string ruvok_bin() const { return (ruvok_dir / "ruvok").string(); }
    std::string skivo_bin() const { return (skivo_dir / "skivo").string(); }

    void config(std::string_view toml) const;
    // The fake health tool's orders (tests/fakes/ruvok_fake.cpp): "key=value" lines.
    void ruvok(std::string_view behaviour) const;
    void ruvok_file(std::string_view name, std::string_view behaviour) const;
    void skivo(std::string_view behaviour) const;
    // Pids of every run the fakes recorded (companion tools and ssh).
    std::vector<pid_t> recorded_pids() const;
    // The fake health tool's records, one text per run.
    std::vector<std::string> ruvok_records() const;
};

struct Options {
    int cols = 120;
    int rows = 40;
    std::vector<std::pair<std::string, std::string>> env;  // besides HOME, KAVLIN_CONFIG, tools
    std::vector<std::string> args;                         // after the program name
};

inline Options options_with(std::vector<std::pair<std::string, std::string>> env, int cols = 120, int rows = 40) {
    Options o;
    o.cols = cols;
    o.rows = rows;
    o.env = std::move(env);
    return o;
}

class Session {
public:
    Session(const Scratch& scratch, Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // tmux key names ("Enter", "Escape", "F5", "C-c", "BTab", "Up", ...).
    void keys(std::initializer_list<std::string_view> names) const;
    // Literal text, as typed.
    void type(std::string_view text) const;
    // Raw bytes as the terminal would send them (mouse reports and the like).
    void raw(std::string_view bytes) const;
    // An SGR mouse report; column and row are 0-based cells. `button` 0 is the left
    // press, 35 a motion with no button; `release` ends with 'm'.
    void mouse(int button, int col, int row, bool release = false) const;
    void click(int col, int row) const;
    // Pastes through tmux's buffer, bracketed when the program asked for it.
    void paste(std::string_view text) const;
    void resize(int cols, int rows) const;

    // The pane's text (with escape sequences for styles when `styles`).
    std::string screen(bool styles = false) const;
    // Polls the screen until `text` shows (true) or `bound` passes (false).
    bool wait_for(std::string_view text, std::chrono::milliseconds bound = kHangBound) const;
    bool wait_gone(std::string_view text, std::chrono::milliseconds bound = kHangBound) const;
    // Esc, then waits until the sidebar shows its focus marker: a key sent right
    // after Esc would arrive as Alt and that key.
    void leave_editor() const;
    // One line of the screen (0-based), as text.
    std::string row(int r) const;
    // Column and row of the first occurrence of `text` on the screen.
    std::optional<std::pair<int, int>> find(std::string_view text) const;

    // Every byte the program wrote to its terminal so far. The recording trails
    // the screen: what the screen shows may not be in it yet.
    std::string output() const;
    // Polls the recording until `bytes` are in it.
    bool wait_output(std::string_view bytes, std::chrono::milliseconds bound = kHangBound) const;
    // Once the program has ended: every byte it wrote, waiting for the mark that
    // the shell around it writes after the exit.
    std::string final_output() const;
    // The program's standard error so far.
    std::string errors() const;

    pid_t pid() const { return pid_; }
    bool running() const;
    // Waits until the program has exited; its exit status, or nullopt after `bound`.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = kHangBound) const;
    // Sends the keys, waits for the exit and checks that the terminal is as it was:
    // cooked mode restored, main screen, mouse reporting and bracketed paste off,
    // cursor shown, exit status 0.
    void quit_with(std::initializer_list<std::string_view> names) const;
    // A tmux format of the pane, e.g. "#{alternate_on}".
    std::string pane(std::string_view format) const;

private:
    std::vector<std::string> tmux(std::vector<std::string> args) const;
    Ran tmux_run(std::vector<std::string> args, std::string_view input = "") const;
    void check_no_canary(std::string_view text, std::string_view what) const;

    const Scratch& scratch_;
    std::string socket_;
    fs::path run_dir_;
    pid_t pid_ = -1;
};

}  // namespace kvtest::e2e
