// The tmux driver behind the end-to-end cases (see harness.h).
#include "e2e/harness.h"

#include "support/file_util.h"
#include "support/unique.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kvtest::e2e {

namespace {

const bool sigpipe_ignored = [] { std::signal(SIGPIPE, SIG_IGN); return true; }();

constexpr auto kPoll = 20ms;

// Written by the shell around the program once it has ended, after everything
// the program wrote: a window title, which changes nothing a test looks at.
// The recording is complete when it holds the mark.
constexpr std::string_view kEndMark = "\x1b]2;kv-e2e-end\x1b\\";
constexpr std::string_view kEndMarkShell = "\\033]2;kv-e2e-end\\033\\\\";

// Single-quoted for sh.
std::string quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

std::string visible(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b) out += "\\e";
        else if (c < 0x20 || c == 0x7f) out += "^" + std::string(1, char(c ^ 0x40));
        else out += char(c);
    }
    return out;
}

Ran run(const std::vector<std::string>& argv, std::string_view input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "spawning " << argv[0] << ": " << std::strerror(rc);
        return r;
    }
    size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) { ::close(in_fd); in_fd = -1; }
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&r.out, &r.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[3];
        int n = 0;
        for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
        p[n++] = {in_fd, POLLOUT, 0};
        if (::poll(p, n, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got <= 0) { ::close(fds[i]); fds[i] = -1; }
            else sinks[i]->append(buf, size_t(got));
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += size_t(w);
            if (w <= 0 || written == input.size()) { ::close(in_fd); in_fd = -1; }
        }
    }
    for (int fd : {fds[0], fds[1], in_fd})
        if (fd >= 0) ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

namespace {

struct Proc {
    pid_t pid, ppid;
    std::string stat;
};

std::vector<Proc> processes() {
    std::vector<Proc> all;
    std::istringstream in(run({"ps", "-A", "-o", "pid=", "-o", "ppid=", "-o", "stat="}).out);
    Proc p;
    while (in >> p.pid >> p.ppid >> p.stat) all.push_back(p);
    return all;
}

}  // namespace

bool alive(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    for (auto& p : processes())
        if (p.pid == pid) return !p.stat.starts_with("Z");
    return false;
}

pid_t parent_of(pid_t pid) {
    for (auto& p : processes())
        if (p.pid == pid) return p.ppid;
    return -1;
}

long rss_kib(pid_t pid) {
    return std::atol(run({"ps", "-o", "rss=", "-p", std::to_string(pid)}).out.c_str());
}

std::vector<pid_t> descendants(pid_t pid) {
    auto all = processes();
    std::vector<pid_t> found{pid};
    for (size_t i = 0; i < found.size(); ++i)
        for (auto& p : all)
            if (p.ppid == found[i]) found.push_back(p.pid);
    found.erase(found.begin());
    return found;
}

// ----------------------------------------------------------------------------- Scratch

Scratch::Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kv-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    home = dir / "home";
    config_path = home / ".config" / "kavlin" / "config.toml";
    ruvok_dir = dir / "ruvok";
    skivo_dir = dir / "skivo";
    ssh_dir = dir / "ssh";
    for (auto& d : {config_path.parent_path(), ruvok_dir, skivo_dir, ssh_dir}) fs::create_directories(d);
    fs::create_symlink(FAKE_RUVOK, ruvok_dir / "ruvok");
    fs::create_symlink(FAKE_SKIVO, skivo_dir / "skivo");
}

Scratch::~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void Scratch::config(std::string_view toml) const { write_text(config_path, toml); }
void Scratch::ruvok(std::string_view behaviour) const { write_text(ruvok_dir / "behaviour", behaviour); }
void Scratch::ruvok_file(std::string_view name, std::string_view behaviour) const {
    write_text(ruvok_dir / name, behaviour);
}
void Scratch::skivo(std::string_view behaviour) const { write_text(skivo_dir / "behaviour", behaviour); }

std::vector<pid_t> Scratch::recorded_pids() const {
    std::vector<pid_t> pids;
    for (auto& d : {ruvok_dir, skivo_dir})
        for (auto& e : fs::directory_iterator(d)) {
            auto name = e.path().filename().string();
            if (name.starts_with("record-")) pids.push_back(std::atoi(name.c_str() + 7));
        }
    for (auto& e : fs::directory_iterator(ssh_dir)) {
        if (e.path().extension() == ".tmp") continue;
        std::ifstream in(e.path());
        pid_t pid = 0;
        if (in >> pid) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> Scratch::ruvok_records() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(ruvok_dir))
        if (e.path().filename().string().starts_with("record-")) out.push_back(kvtest::read_file(e.path()));
    return out;
}

// ----------------------------------------------------------------------------- Session

Session::Session(const Scratch& scratch, Options options) : scratch_(scratch) {
    static std::atomic<unsigned> counter{0};
    unsigned n = ++counter;
    socket_ = "kv-e2e-" + kvtest::process_tag() + "-" + std::to_string(n);
    run_dir_ = scratch.dir / ("session-" + std::to_string(n));
    fs::create_directories(run_dir_);

    // Only what the test names reaches the program: no DATABASE_URL, PG* or
    // XDG_CONFIG_HOME of whoever runs the suite.
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", "/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"HOME", scratch.home.string()},
        {"KAVLIN_CONFIG", scratch.config_path.string()},
        {"RUVOK_BIN", scratch.ruvok_bin()},
        {"SKIVO_BIN", scratch.skivo_bin()},
        {"KAVLIN_SSH_BIN", FAKE_SSH},
        {"FAKE_SSH_LOG_DIR", scratch.ssh_dir.string()},
    };
    for (auto& kv : options.env) env.push_back(kv);
    std::string program = "echo $$ > pid\nexec env -i TERM=\"$TERM\"";
    for (auto& [k, v] : env) program += " " + quote(k + "=" + v);
    program += " " + quote(KAVLIN_BIN);
    for (auto& a : options.args) program += " " + quote(a);
    program += "\n";
    write_text(run_dir_ / "program.sh", program);
    // The program starts only once the pane's output is being recorded, and the
    // shell around it notes the terminal's modes before and after.
    write_text(run_dir_ / "run.sh",
               "cd " + quote(run_dir_.string()) +
                   "\ni=0\nwhile [ ! -e go ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                   "stty -g > stty.before\n"
                   "sh program.sh 2> stderr\n"
                   "echo $? > status.tmp && mv status.tmp status\n"
                   "stty -g > stty.tmp && mv stty.tmp stty.after\n"
                   "printf '" + std::string(kEndMarkShell) + "'\n");
    // remain-on-exit keeps the pane (its screen and modes) after the program ends.
    write_text(run_dir_ / "tmux.conf", "set -g remain-on-exit on\nset -g status off\n");

    tmux({"new-session", "-d", "-s", "kv", "-x", std::to_string(options.cols), "-y", std::to_string(options.rows),
          "sh " + quote((run_dir_ / "run.sh").string())});
    tmux({"pipe-pane", "-O", "-t", "kv", "cat > " + quote((run_dir_ / "output").string())});
    write_text(run_dir_ / "go", "");
    bool started = poll_until(
        [&] {
            std::ifstream in(run_dir_ / "pid");
            return bool(in >> pid_);
        },
        kHangBound);
    if (!started) ADD_FAILURE() << "the program did not start";
}

Session::~Session() {
    if (running()) {
        // Give the program the chance to end its children itself.
        auto left = descendants(pid_);
        tmux({"send-keys", "-t", "kv", "C-c"});
        if (!wait_exit(kHangBound)) {
            ADD_FAILURE() << "the program did not end on Control+C";
            ::kill(pid_, SIGKILL);
        }
        for (pid_t p : left)
            if (!poll_until([&] { return !alive(p); }, kHangBound)) ADD_FAILURE() << "process " << p << " outlived the program";
    }
    for (pid_t p : scratch_.recorded_pids())
        if (!poll_until([&] { return !alive(p); }, kHangBound)) ADD_FAILURE() << "tool run " << p << " outlived the program";
    check_no_canary(running() ? output() : final_output(), "the terminal output");
    check_no_canary(errors(), "standard error");
    tmux({"kill-server"});
}

Ran Session::tmux_run(std::vector<std::string> args, std::string_view input) const {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", (run_dir_ / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

std::vector<std::string> Session::tmux(std::vector<std::string> args) const {
    auto r = tmux_run(args);
    bool quiet = !args.empty() && args[0] == "kill-server";
    if (r.status != 0 && !quiet) ADD_FAILURE() << "tmux " << args[0] << ": " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void Session::keys(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> args = {"send-keys", "-t", "kv"};
    for (auto n : names) args.emplace_back(n);
    tmux(args);
}

void Session::type(std::string_view text) const { tmux({"send-keys", "-t", "kv", "-l", std::string(text)}); }

// Through a buffer pasted without brackets and without turning line feeds into
// carriage returns: the pane gets the bytes as they are. (send-keys -H costs
// tmux a key lookup per byte: seconds of its time for a storm of mouse reports.)
void Session::raw(std::string_view bytes) const {
    auto r = tmux_run({"load-buffer", "-b", "kv-raw", "-"}, bytes);
    if (r.status != 0) ADD_FAILURE() << "tmux load-buffer: " << r.err;
    tmux({"paste-buffer", "-d", "-r", "-b", "kv-raw", "-t", "kv"});
}

void Session::mouse(int button, int col, int row, bool release) const {
    raw("\x1b[<" + std::to_string(button) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1) +
        (release ? "m" : "M"));
}

void Session::click(int col, int row) const {
    mouse(0, col, row);
    mouse(0, col, row, true);
}

void Session::paste(std::string_view text) const {
    auto r = tmux_run({"load-buffer", "-b", "kv", "-"}, text);
    if (r.status != 0) ADD_FAILURE() << "tmux load-buffer: " << r.err;
    tmux({"paste-buffer", "-p", "-d", "-b", "kv", "-t", "kv"});
}

void Session::resize(int cols, int rows) const {
    tmux({"resize-window", "-t", "kv", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string Session::screen(bool styles) const {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "kv"};
    if (styles) args.push_back("-e");
    auto r = tmux_run(args);
    check_no_canary(r.out, "the screen");
    return r.out;
}

bool Session::wait_for(std::string_view text, std::chrono::milliseconds bound) const {
    return poll_until([&] { return screen().find(text) != std::string::npos; }, bound);
}

bool Session::wait_gone(std::string_view text, std::chrono::milliseconds bound) const {
    return poll_until([&] { return screen().find(text) == std::string::npos; }, bound);
}

void Session::leave_editor() const {
    keys({"Escape"});
    bool marked = poll_until(
        [&] {
            std::istringstream in(screen());
            for (std::string line; std::getline(in, line);)
                if (line.starts_with(" ▸")) return true;
            return false;
        },
        kHangBound);
    if (!marked) ADD_FAILURE() << "Esc did not move the focus to the sidebar\n" << screen();
}

std::string Session::row(int r) const {
    std::istringstream in(screen());
    std::string line;
    for (int i = 0; i <= r && std::getline(in, line); ++i) {}
    return line;
}

std::optional<std::pair<int, int>> Session::find(std::string_view text) const {
    std::istringstream in(screen());
    int r = 0;
    for (std::string line; std::getline(in, line); ++r) {
        auto at = line.find(text);
        if (at == std::string::npos) continue;
        int col = 0;  // cells before it: one per UTF-8 lead byte
        for (size_t i = 0; i < at; ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
        return std::pair{col, r};
    }
    return std::nullopt;
}

std::string Session::output() const { return kvtest::read_file(run_dir_ / "output"); }

bool Session::wait_output(std::string_view bytes, std::chrono::milliseconds bound) const {
    return poll_until([&] { return output().find(bytes) != std::string::npos; }, bound);
}

std::string Session::final_output() const {
    std::string out;
    bool whole = poll_until(
        [&] {
            out = output();
            return out.find(kEndMark) != std::string::npos;
        },
        kHangBound);
    if (!whole) ADD_FAILURE() << "the end of the program's output never reached the recording";
    return out;
}

std::string Session::errors() const { return kvtest::read_file(run_dir_ / "stderr"); }

bool Session::running() const { return !fs::exists(run_dir_ / "status"); }

std::optional<int> Session::wait_exit(std::chrono::milliseconds bound) const {
    if (!poll_until([&] { return !running(); }, bound)) return std::nullopt;
    return std::atoi(kvtest::read_file(run_dir_ / "status").c_str());
}

std::string Session::pane(std::string_view format) const {
    auto lines = tmux({"display-message", "-p", "-t", "kv", std::string(format)});
    return lines.empty() ? "" : lines[0];
}

void Session::quit_with(std::initializer_list<std::string_view> names) const {
    keys(names);
    auto status = wait_exit(kHangBound);
    ASSERT_TRUE(status) << "the program did not end\n" << screen();
    EXPECT_EQ(*status, 0) << errors();
    ASSERT_TRUE(poll_until([&] { return fs::exists(run_dir_ / "stty.after"); }, kHangBound));
    EXPECT_EQ(kvtest::read_file(run_dir_ / "stty.after"), kvtest::read_file(run_dir_ / "stty.before"))
        << "terminal modes not restored";
    EXPECT_EQ(pane("#{alternate_on} #{mouse_any_flag} #{mouse_button_flag} #{mouse_sgr_flag}"), "0 0 0 0")
        << "alternate screen or mouse modes left on";
    // tmux shows no flag for bracketed paste, and its cursor flag does not survive
    // the pane's end: the last word the program said on each must be the restoring one.
    std::string out = final_output();
    auto last_said = [&](std::string_view on, std::string_view off) {
        auto a = out.rfind(on), b = out.rfind(off);
        return b != std::string::npos && (a == std::string::npos || b > a);
    };
    std::string tail = visible(out.substr(out.size() > 200 ? out.size() - 200 : 0));
    EXPECT_TRUE(last_said("\x1b[?2004h", "\x1b[?2004l")) << "bracketed paste left on: " << tail;
    EXPECT_TRUE(last_said("\x1b[?25l", "\x1b[?25h")) << "cursor left hidden: " << tail;
    auto pointer = out.rfind("\x1b]22;pointer"), reset = out.rfind("\x1b]22;\x1b\\");
    EXPECT_TRUE(pointer == std::string::npos || (reset != std::string::npos && reset > pointer))
        << "pointer shape left as the hand";
}

void Session::check_no_canary(std::string_view text, std::string_view what) const {
    if (text.find(kCanary) != std::string_view::npos) ADD_FAILURE() << "the canary password shows in " << what;
}

}  // namespace kvtest::e2e
