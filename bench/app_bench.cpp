// The whole program on a pseudo-terminal, side by side with psql and with the
// floor of a pseudo-terminal in the same run, rounds interleaved:
//   - query to screen: `select *` of a 1000-row × 20-column table, from F5 to the
//     frame showing the grid, against `psql -c` (which connects) and against an
//     interactive psql on its open connection, both printing to a pseudo-terminal;
//     the first run with sslmode=disable, with no sslmode (the server offers TLS,
//     verification against the system's roots refuses it, then plain), over the
//     Unix socket, and verified against the system's roots plus the test CA;
//   - keystroke to frame at 200 × 50 in the SQL editor (a typed character, then
//     Backspace), with an empty results area and with the 1000-row result on
//     screen, its text ASCII and not, against psql's line editor echoing the same keys (interactive psql
//     on a pseudo-terminal, before and after printing the same result), keystrokes
//     alternating between the two, and against a child echoing one byte (the
//     floor of a pseudo-terminal); bytes written per keystroke;
//   - monitor scale: 10 and 100 databases with max_concurrent_checks 3 and the fake
//     health tool: time until every first check has been shown, keystroke to frame
//     with that many databases, resident memory;
//   - resident memory with ten databases and the 1000-row result on screen, next
//     to psql's after printing the same result, rounds alternating;
//   - a burst of printable keys (a line pasted by a terminal or multiplexer that
//     pastes without brackets) of 100 KB to 1 MB into the SQL editor, against
//     psql's line editor taking the same keys at its prompt, rounds alternating:
//     the CPU each spends, its resident memory after the burst and at its peak;
//   - 1 MB and 8 MB of the same keys at full speed into each input that holds
//     64 KiB (the Add dialog's Name, the palette's filter, the command bar),
//     against the same keys at 1 MB/s: resident memory after and at the peak;
//   - 16 MB and 64 MB of one-character lines at full speed into the SQL editor,
//     which holds 4 MiB (--editor MB,MB,...): resident memory after and at the
//     peak, and the refusal on screen; then keystroke to frame at the start of
//     a line of 4 MiB against one of 4 KiB;
//   - a wide result: `select *` of 1,600 columns × 1,000 rows of N-character
//     values (--wide N,N,...; the columns by --wide-columns) run in the SQL tab,
//     the whole process's CPU and peak resident memory once the grid is shown,
//     against psql -c printing the same statement to /dev/null, aligned and
//     unaligned (its cheaper form), rounds alternating;
//   - quitting while a long branch list is read: `q` sent once the branching
//     tool (the fake, printing --branches branches) has written its list and
//     ended, while the program still parses and redacts it; the time until
//     the terminal is restored (the alternate screen left) and until the
//     process is gone, against psql's `\q` at its prompt, rounds alternating.
// The screen is read through libvterm, so "shown" means drawn, not just computed.
//
//   app_bench --env build/bench/pgcluster/env [--rounds N] [--keys N]
//             [--only query,keys,monitor,memory,burst,capped,wide,editorcap,quit] [--burst KB,KB,...]
//             [--capped KB,KB,...] [--editor MB,MB,...] [--wide N,N,...] [--wide-columns N]
//             [--branches N] [--kavlin PATH]
// --kavlin runs another build of the program (an older one, say) in its place.
#include "child_run.h"
#include "kavlin_home.h"
#include "median.h"
#include "options.h"
#include "pg/fixture.h"
#include "proc_stats.h"
#include "psql.h"
#include "pty_proc.h"
#include "system_roots.h"

#include <vterm.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kvbench::KavlinHome;
using kvbench::kPsql;
using kvbench::median;
using kvbench::quantile;
using kvbench::psql_env;

namespace {

const char* kF5 = "\x1b[15~";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double ms_from(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

long rss_kib(pid_t pid) { return kvbench::memory_of(pid).rss; }

// A program on a pseudo-terminal of its own, its output played into libvterm.
class PtyProc : public kvbench::PtyProc {
public:
    PtyProc(std::vector<std::string> argv, std::vector<std::string> env, int cols, int rows)
        : kvbench::PtyProc(std::move(argv), std::move(env), cols, rows), rows_(rows), cols_(cols) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~PtyProc() override { vterm_free(vt_); }

    std::string text() const {
        std::string out;
        std::vector<char> buf(size_t(cols_) * 4 + 4);
        for (int r = 0; r < rows_; ++r) {
            VTermRect rect{r, r + 1, 0, cols_};
            size_t n = vterm_screen_get_text(screen_, buf.data(), buf.size(), rect);
            out.append(buf.data(), n);
            out += '\n';
        }
        return out;
    }
    // Pumps until the screen shows `what`.
    void wait_text(std::string_view what, std::chrono::milliseconds bound = 30s) {
        auto end = Clock::now() + bound;
        while (text().find(what) == std::string::npos) {
            if (Clock::now() > end) throw std::runtime_error("the screen never showed \"" + std::string(what) + "\":\n" + text());
            if (pump(50) < 0) throw std::runtime_error("the program ended:\n" + raw());
        }
    }

private:
    void on_output(std::string_view bytes) override { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    int rows_, cols_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
};

struct Settings {
    std::string env;
    int rounds = 7;
    int keys = 200;
    std::vector<long> wide_chars = {300, 20};
    int wide_columns = 1600;
    int branches = 20000;
    std::vector<long> burst_kb = {100, 200, 400, 1000};
    std::vector<long> capped_kb = {1000, 8000};
    std::vector<long> editor_mb = {16, 64};
    std::set<std::string> only;
    bool wants(const std::string& what) const { return only.empty() || only.contains(what); }
};

// The program under test: KAVLIN_BIN unless --kavlin names another.
std::string g_kavlin = KAVLIN_BIN;

Settings parse(int argc, char** argv) {
    kvbench::Options o(argc, argv,
                       "app_bench [--env FILE] [--rounds N] [--keys N] "
                       "[--only query,keys,monitor,memory,burst,capped,wide,editorcap,quit] [--burst KB,KB,...] "
                       "[--capped KB,KB,...] [--editor MB,MB,...] [--wide N,N,...] [--wide-columns N] "
                       "[--branches N] [--kavlin PATH]");
    Settings s;
    s.env = o.text("--env", KAVLIN_BINARY_DIR "/pgcluster/env");
    s.rounds = int(o.number("--rounds", s.rounds));
    s.keys = int(o.number("--keys", s.keys, 2));
    if (const auto kb = o.list("--capped"); !kb.empty()) {
        s.capped_kb.clear();
        for (const auto& k : kb) s.capped_kb.push_back(std::max(1L, std::stol(k)));
    }
    if (const auto mb = o.list("--editor"); !mb.empty()) {
        s.editor_mb.clear();
        for (const auto& m : mb) s.editor_mb.push_back(std::max(1L, std::stol(m)));
    }
    if (const auto kb = o.list("--burst"); !kb.empty()) {
        s.burst_kb.clear();
        for (const auto& k : kb) s.burst_kb.push_back(std::max(1L, std::stol(k)));
    }
    if (const auto n = o.list("--wide"); !n.empty()) {
        s.wide_chars.clear();
        for (const auto& k : n) s.wide_chars.push_back(std::max(1L, std::stol(k)));
    }
    s.wide_columns = int(std::min(o.number("--wide-columns", s.wide_columns, 1), 1600LL));
    s.branches = int(o.number("--branches", s.branches, 1));
    g_kavlin = o.text("--kavlin", g_kavlin);
    s.only = o.set("--only");
    o.done();
    return s;
}

const char* kStatement = "select * from kv_bench.wide";
// The grid's first row: its status line lies below a 50-row screen.
const char* kGridShown = "value 1-2 ";
// The same shape with every text value not ASCII: accented letters, a
// combining mark and wide characters.
const char* kStatementUtf8 = "select * from kv_bench.wide_utf8";
const char* kGridShownUtf8 = "\xC3\xA9t\xC3\xA9 1-2 ";

// A home of `n` databases on one server, checked once an hour, three at a time.
KavlinHome home_of(int n) { return KavlinHome(n, "interval_seconds = 3600\nmax_concurrent_checks = 3\n"); }

// Extra variables for every kavlin the benchmark starts.
std::vector<std::string> g_extra_env;

std::vector<std::string> kavlin_env(const KavlinHome& home, const std::string& url) {
    std::vector<std::string> env = g_extra_env;
    const std::vector<std::string> base = home.env(url);
    env.insert(env.end(), base.begin(), base.end());
    return env;
}

// kavlin with the SQL tab open and the statement, if any, typed.
std::unique_ptr<PtyProc> kavlin_in_sql_tab(const KavlinHome& home, const std::string& url, std::vector<std::string> args,
                                           int cols = 200, int rows = 50, const char* statement = kStatement) {
    std::vector<std::string> argv = {g_kavlin};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<PtyProc>(argv, kavlin_env(home, url), cols, rows);
    p->wait_text("1 Overview");
    p->send("3");
    p->wait_text("F5 or Ctrl-Enter runs");
    if (!statement) return p;
    p->send(statement);
    p->wait_text(std::string(statement).substr(0, 20));
    return p;
}

void quit(PtyProc& p) {
    p.send("\x03");
    p.wait_exit();
}

struct QueryRound {
    double first, cached;
    long rss_kib;
};

QueryRound kavlin_query(const std::string& url) {
    KavlinHome home = home_of(1);
    auto p = kavlin_in_sql_tab(home, url, {"--no-monitor"});
    auto t0 = Clock::now();
    p->send(kF5);
    p->wait_text(kGridShown);
    double first = ms_since(t0);
    size_t from = p->raw().size();
    t0 = Clock::now();
    p->send(kF5);
    p->wait_raw("Running", from);
    p->wait_text(kGridShown);
    double cached = ms_since(t0);
    long rss = rss_kib(p->pid());
    quit(*p);
    return {first, cached, rss};
}

double psql_first(const std::string& url) {
    auto t0 = Clock::now();
    PtyProc p({kPsql, "-X", "-P", "pager=off", "-c", kStatement, url}, psql_env(), 200, 50);
    p.wait_exit();
    double ms = ms_since(t0);
    if (p.raw().find("(1000 rows)") == std::string::npos) throw std::runtime_error("psql: " + p.raw().substr(0, 500));
    return ms;
}

// Interactive psql at its prompt, 200 x 50.
std::unique_ptr<PtyProc> psql_at_prompt(const std::string& url) {
    auto p = std::make_unique<PtyProc>(std::vector<std::string>{kPsql, "-X", "-P", "pager=off", url}, psql_env(), 200, 50);
    p->wait_raw("=> ", 0);
    return p;
}

// Runs the statement in interactive psql; the time until its next prompt.
double psql_run(PtyProc& p, const char* statement = kStatement) {
    auto t0 = Clock::now();
    size_t from = p.raw().size();
    p.send(std::string(statement) + ";\r");
    p.wait_raw("(1000 rows)", from);
    p.wait_raw("=> ", p.raw().find("(1000 rows)", from));
    return ms_since(t0);
}

void psql_quit(PtyProc& p) {
    p.send("\\q\r");
    p.wait_exit();
}

QueryRound psql_cached(const std::string& url) {
    auto p = psql_at_prompt(url);
    double cached = psql_run(*p);
    long rss = rss_kib(p->pid());
    psql_quit(*p);
    return {0, cached, rss};
}

// Sends one keystroke and reads the frame it causes: the time to its last byte
// (a burst ends after 3 ms of quiet, which is not counted) and its size.
std::pair<double, size_t> keystroke(PtyProc& p, std::string_view key) {
    while (p.pump(0) > 0) {}
    size_t from = p.raw().size();
    auto t0 = Clock::now();
    p.send(key);
    if (p.pump(2000) <= 0) throw std::runtime_error("no frame after a keystroke");
    auto last = Clock::now();
    while (p.pump(3) > 0) last = Clock::now();
    return {std::chrono::duration<double, std::milli>(last - t0).count(), p.raw().size() - from};
}

// The floor: a child that echoes each byte back on a raw pseudo-terminal.
class Echo {
public:
    Echo() {
        pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            termios t;
            ::tcgetattr(0, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(0, TCSANOW, &t);
            char c;
            while (::read(0, &c, 1) == 1)
                if (::write(1, &c, 1) != 1) break;
            std::_Exit(0);
        }
        ::usleep(50000);  // let the child switch to raw mode
    }
    ~Echo() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(fd_);
    }
    double once() const {
        char c = 'x';
        auto t0 = Clock::now();
        if (::write(fd_, &c, 1) != 1) throw std::runtime_error("echo write");
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0 || ::read(fd_, &c, 1) != 1) throw std::runtime_error("no echo");
        return ms_since(t0);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

void prepare(const kvtest::PgCluster& pg) {
    std::string cols;
    for (int i = 1; i <= 20; ++i)
        cols += (i > 1 ? ", " : "") + (i % 2 ? "g * " + std::to_string(i) + " as c" + std::to_string(i)
                                              : "'value ' || g || '-" + std::to_string(i) + "' as c" + std::to_string(i));
    pg.sql("create schema if not exists kv_bench; drop table if exists kv_bench.wide; create table kv_bench.wide as select " +
           cols + " from generate_series(1, 1000) g; grant usage on schema kv_bench to public; "
                  "grant select on kv_bench.wide to public");
    std::string utf8_cols;
    for (int i = 1; i <= 20; ++i)
        utf8_cols += (i > 1 ? ", " : "") +
                     (i % 2 ? "g * " + std::to_string(i) + " as c" + std::to_string(i)
                            : "'\xC3\xA9t\xC3\xA9 ' || g || '-" + std::to_string(i) +
                                  " e\xCC\x81 \xE4\xB8\xAD\xE6\x96\x87' as c" + std::to_string(i));
    pg.sql("drop table if exists kv_bench.wide_utf8; create table kv_bench.wide_utf8 as select " + utf8_cols +
           " from generate_series(1, 1000) g; grant select on kv_bench.wide_utf8 to public");
}


void query_to_screen(const Settings& s, const kvtest::PgFixture& fx, const std::string& url) {
    const auto& pg = fx.cluster("main");
    // The first run, connecting as each case connects. psql's yardstick is
    // its strongest form for the same server: plain over TCP for the two TCP
    // cases, the same socket for the Unix one, and for verified TLS the same
    // roots as one file with verify-full. psql's own default (TLS without
    // verification) is shown beside them.
    kvbench::SystemRootsPlusCa roots(fx.ca_file);
    const std::string socket = "host=" + pg.socket_dir + " port=" + std::to_string(pg.port) +
                               " user=" + fx.trust.name + " dbname=" + pg.database;
    struct FirstCase {
        const char* what;
        std::string kavlin_url;
        std::vector<std::string> kavlin_env;
        int yardstick;  // index into psql_cases
    };
    struct PsqlCase {
        const char* what;
        std::string url;
    };
    const std::vector<PsqlCase> psql_cases = {
        {"psql, sslmode=disable", url},
        {"psql, Unix socket", socket},
        {"psql, verify-full, roots as one file",
         pg.url(fx.trust, "sslmode=verify-full&sslrootcert=" + kvtest::url_encode(roots.bundle().string()))},
        {"psql, its default (TLS, unverified)", pg.url(fx.trust)},
    };
    const std::vector<FirstCase> first_cases = {
        {"sslmode=disable", url, {}, 0},
        {"no sslmode (TLS refused by verification)", pg.url(fx.trust), {}, 0},
        {"Unix socket", socket, {}, 1},
        {"verified TLS, the system's roots", pg.url(fx.trust, "sslmode=require"),
         {"SSL_CERT_DIR=" + roots.directory().string()}, 2},
    };
    std::vector<std::vector<double>> k_first(first_cases.size()), p_first(psql_cases.size());
    std::vector<double> k_cached, p_cached;
    for (int r = 0; r < s.rounds; ++r) {
        for (std::size_t i = 0; i < first_cases.size(); ++i) {
            g_extra_env = first_cases[i].kavlin_env;
            auto k = kavlin_query(first_cases[i].kavlin_url);
            g_extra_env.clear();
            k_first[i].push_back(k.first);
            if (i == 0) k_cached.push_back(k.cached);
            p_first[i].push_back(psql_first(psql_cases[i].url));
        }
        auto p = psql_cached(url);
        p_cached.push_back(p.cached);
    }
    double load[3] = {};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("query to screen, %s (1000 rows x 20 columns), median of %d interleaved rounds, load %.1f\n",
                kStatement, s.rounds, load[0]);
    std::printf("  first run (connects)\n");
    std::printf("  %-44s %9s %-38s %9s %7s\n", "kavlin", "", "yardstick", "", "ratio");
    for (std::size_t i = 0; i < first_cases.size(); ++i) {
        const auto& c = first_cases[i];
        double k = median(k_first[i]), y = median(p_first[size_t(c.yardstick)]);
        std::printf("  %-44s %7.1fms %-38s %7.1fms %7.2f\n", c.what, k, psql_cases[size_t(c.yardstick)].what, y,
                    k / y);
    }
    std::printf("  %-44s %9s %-38s %7.1fms\n", "", "", psql_cases[3].what, median(p_first[3]));
    std::printf("  %-34s %7.1fms %7.1fms %7.2f\n", "cached connection", median(k_cached), median(p_cached),
                median(k_cached) / median(p_cached));
}

// Keystroke to visible change: kavlin's frame against psql's echo of the same
// key, one keystroke each in turn, and the pseudo-terminal's floor; the
// statement typed, with the results pane empty, and with the 1000-row result shown, its text ASCII and
// not (psql having printed the same result).
void keystrokes(const std::string& url, int keys) {
    std::printf("\nkeystroke to visible change, 200 x 50, %d keystrokes (x, then Backspace), median [10th-90th "
                "percentile]\n", keys);
    std::printf("  %-28s %22s %22s %10s %8s %10s %18s\n", "", "kavlin", "psql echo", "difference", "floor", "bytes/key",
                "CPU/key kavlin/psql");
    struct Case {
        const char* what;
        const char* statement;
        const char* shown;
    };
    const Case cases[] = {
        {"empty results pane", nullptr, nullptr},
        {"1000-row result, ASCII", kStatement, kGridShown},
        {"1000-row result, not ASCII", kStatementUtf8, kGridShownUtf8},
    };
    for (const Case& c : cases) {
        KavlinHome home = home_of(1);
        auto k = kavlin_in_sql_tab(home, url, {"--no-monitor"}, 200, 50, c.statement ? c.statement : kStatement);
        auto p = psql_at_prompt(url);
        if (c.statement) {
            k->send(kF5);
            k->wait_text(c.shown);
            psql_run(*p, c.statement);
        }
        Echo echo;
        std::vector<double> ours, theirs, floor, bytes;
        // The CPU each side spends on the keys, every thread: a figure the
        // machine's other work disturbs far less than the times.
        const double our_cpu = kvbench::threads_cpu_ms(k->pid()), their_cpu = kvbench::threads_cpu_ms(p->pid());
        for (int i = 0; i < keys; ++i) {
            const char* key = i % 2 ? "\x7f" : "x";
            auto [ms, n] = keystroke(*k, key);
            ours.push_back(ms);
            bytes.push_back(double(n));
            theirs.push_back(keystroke(*p, key).first);
            floor.push_back(echo.once());
        }
        const double our_us = (kvbench::threads_cpu_ms(k->pid()) - our_cpu) * 1000 / keys;
        const double their_us = (kvbench::threads_cpu_ms(p->pid()) - their_cpu) * 1000 / keys;
        quit(*k);
        psql_quit(*p);
        std::printf("  %-28s %8.3fms [%.3f-%.3f] %8.3fms [%.3f-%.3f] %+8.3fms %6.3fms %10.0f %6.0f / %.0f us\n", c.what,
                    median(ours), quantile(ours, 0.1), quantile(ours, 0.9), median(theirs), quantile(theirs, 0.1),
                    quantile(theirs, 0.9), median(ours) - median(theirs), median(floor), median(bytes), our_us,
                    their_us);
    }
}

void monitor_scale(const std::string& url) {
    std::printf("\nmonitor scale, max_concurrent_checks 3, fake ruvok\n");
    std::printf("  %-10s %16s %18s %10s\n", "databases", "first checks", "keystroke->frame", "resident");
    for (int n : {10, 100}) {
        KavlinHome home = home_of(n);
        std::vector<std::string> argv = {g_kavlin};
        auto t0 = Clock::now();
        PtyProc p(argv, kavlin_env(home, url), 200, 50);
        // Every database's check has started once the tool has run n times, and
        // has been shown once no glyph on the screen says "checking".
        p.wait_text("1 Overview");
        auto done = [&] { return home.tool_runs() >= size_t(n) && p.text().find("◌") == std::string::npos; };
        while (!done()) {
            if (ms_since(t0) > 60000) throw std::runtime_error("checks never finished");
            p.pump(20);
        }
        double checks = ms_since(t0);
        p.send("3");
        p.wait_text("F5 or Ctrl-Enter runs");
        std::vector<double> lat;
        for (int i = 0; i < 50; ++i) lat.push_back(keystroke(p, i % 2 ? "\x7f" : "x").first);
        long rss = rss_kib(p.pid());
        p.send("\x03");
        p.wait_exit();
        std::printf("  %-10d %14.1fms %16.3fms %8ld KiB\n", n, checks, median(lat), rss);
    }
}

// Resident memory with the result on screen: kavlin with ten databases (their
// first checks shown) against interactive psql after printing the same result,
// one of each per round.
void memory(const std::string& url, int rounds) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        {
            KavlinHome home = home_of(10);
            auto p = kavlin_in_sql_tab(home, url, {});
            p->send(kF5);
            p->wait_text(kGridShown);
            ours.push_back(double(rss_kib(p->pid())));
            quit(*p);
        }
        auto p = psql_at_prompt(url);
        psql_run(*p);
        theirs.push_back(double(rss_kib(p->pid())));
        psql_quit(*p);
    }
    std::printf("\nresident memory with the 1000-row result on screen, median of %d rounds\n", rounds);
    std::printf("  kavlin (10 databases) %.0f KiB, psql %.0f KiB, ratio %.2f\n", median(ours), median(theirs),
                median(ours) / median(theirs));
}

// What one burst cost a program: its CPU (every thread), the time until the
// keys after the burst had been shown, and its resident size (KiB) before,
// after and at its highest.
struct BurstCost {
    double cpu_ms = 0, wall_ms = 0;
    long before = 0, after = 0, peak = 0;
};

// `bytes` printable characters, as one pasted line.
std::string burst_text(std::size_t bytes) {
    static const std::string pattern = "select abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ";
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out.append(pattern, 0, std::min(pattern.size(), bytes - out.size()));
    return out;
}

// Sends the burst, then `end`, and waits until `shown` says the program has
// taken it all.
BurstCost burst_into(PtyProc& p, const std::string& text, const std::string& end,
                     const std::function<void(std::size_t)>& shown) {
    while (p.pump(0) > 0) {}
    BurstCost c;
    const auto m = kvbench::memory_of(p.pid());
    c.before = m.rss;
    const double cpu = kvbench::threads_cpu_ms(p.pid());
    const std::size_t from = p.raw().size();
    const auto t0 = Clock::now();
    p.send_pumping(text);
    p.send_pumping(end);
    shown(from);
    c.wall_ms = ms_since(t0);
    c.cpu_ms = kvbench::threads_cpu_ms(p.pid()) - cpu;
    const auto after = kvbench::memory_of(p.pid());
    c.after = after.rss;
    c.peak = after.peak;
    return c;
}

BurstCost kavlin_burst(const std::string& url, const std::string& text) {
    KavlinHome home = home_of(1);
    auto p = kavlin_in_sql_tab(home, url, {"--no-monitor"}, 200, 50, nullptr);
    // Enter, then a mark on the new line: the editor shows a line's start, so
    // the mark is what tells that every key before it was taken.
    const auto c = burst_into(*p, text, "\rBURSTEND", [&](std::size_t) { p->wait_text("BURSTEND", 600s); });
    quit(*p);
    return c;
}

BurstCost psql_burst(const std::string& url, const std::string& text) {
    auto p = psql_at_prompt(url);
    // Enter without a semicolon: psql keeps the line and shows its
    // continuation prompt, which tells that it has taken every key.
    const auto c = burst_into(*p, text, "\r", [&](std::size_t from) { p->wait_raw("-> ", from, 600s); });
    psql_quit(*p);
    return c;
}

// A burst of printable keys into the SQL editor, against psql's line editor
// at its prompt; one of each per round, every size in each round.
void bursts(const std::string& url, const std::vector<long>& sizes_kb, int rounds) {
    std::vector<std::vector<BurstCost>> ours(sizes_kb.size()), theirs(sizes_kb.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < sizes_kb.size(); ++i) {
            const std::string text = burst_text(std::size_t(sizes_kb[i]) * 1000);
            ours[i].push_back(kavlin_burst(url, text));
            theirs[i].push_back(psql_burst(url, text));
        }
    double load[3] = {};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\nburst of printable keys into the SQL editor (psql: at its prompt), 200 x 50, median of %d rounds, "
                "load %.1f\n", rounds, load[0]);
    std::printf("  growth = resident size after the burst (or at its peak) less before it and less the text held\n");
    std::printf("  %-8s %10s %10s %12s %12s %10s %10s %12s %12s\n", "size", "kavlin CPU", "wall", "growth",
                "peak growth", "psql CPU", "wall", "growth", "peak growth");
    auto med = [](const std::vector<BurstCost>& v, auto field) {
        std::vector<double> x;
        for (const auto& c : v) x.push_back(double(field(c)));
        return median(x);
    };
    std::vector<double> cpu(sizes_kb.size());
    for (std::size_t i = 0; i < sizes_kb.size(); ++i) {
        const double held_kib = double(sizes_kb[i]) * 1000 / 1024;
        auto row = [&](const std::vector<BurstCost>& v) {
            return std::array<double, 4>{
                med(v, [](const BurstCost& c) { return c.cpu_ms; }), med(v, [](const BurstCost& c) { return c.wall_ms; }),
                (med(v, [](const BurstCost& c) { return c.after - c.before; }) - held_kib) / 1024,
                (med(v, [](const BurstCost& c) { return c.peak - c.before; }) - held_kib) / 1024};
        };
        const auto k = row(ours[i]), y = row(theirs[i]);
        cpu[i] = k[0];
        std::printf("  %5ld KB %8.0fms %8.0fms %9.1f MiB %9.1f MiB %8.0fms %8.0fms %9.1f MiB %9.1f MiB\n", sizes_kb[i],
                    k[0], k[1], k[2], k[3], y[0], y[1], y[2], y[3]);
    }
    for (std::size_t i = 1; i < sizes_kb.size(); ++i)
        std::printf("  CPU of %ld KB / CPU of %ld KB: %.1f (the sizes' ratio %.1f)\n", sizes_kb[i], sizes_kb[0],
                    cpu[i] / cpu[0], double(sizes_kb[i]) / double(sizes_kb[0]));
}

// An input that holds 64 KiB: how it is opened, and the keys after the burst
// whose effect on screen tells that every key of the burst was taken (keys are
// taken in order, and the input itself, full, shows nothing new).
struct CappedInput {
    const char* name;
    const char* open;
    const char* opened;  // on screen once it is open
    const char* end;
    const char* ended;
};

const CappedInput kCappedInputs[] = {
    // Tab twice to the Connection field, where the mark shows.
    {"Add dialog's Name", "a", "Add Database", "\t\tBURSTEND", "BURSTEND"},
    // Enter runs the filter's text as a command, which it is not.
    {"palette's filter", "\x0b", " commands ", "\r", "unknown command"},
    {"command bar", "/", " > \xE2\x96\x88", "\r", "unknown command"},
};

// `paced`: the keys at 1 MB/s, in reads of 4 KB, a rate the main loop keeps up with.
BurstCost kavlin_capped_burst(const std::string& url, const CappedInput& input, const std::string& text, bool paced) {
    KavlinHome home = home_of(1);
    std::vector<std::string> argv = {g_kavlin, "--no-monitor"};
    auto p = std::make_unique<PtyProc>(argv, kavlin_env(home, url), 200, 50);
    p->wait_text("1 Overview");
    p->send(input.open);
    p->wait_text(input.opened);
    while (p->pump(0) > 0) {}
    const long before = kvbench::memory_of(p->pid()).rss;
    std::string_view rest = text;
    if (paced) {
        // All but the last 4 KB, paced, before the measure starts: the burst
        // measured is that last part, the memory its peak over the whole.
        constexpr std::size_t chunk = 4096;
        while (rest.size() > chunk) {
            p->send_pumping(rest.substr(0, chunk));
            rest.remove_prefix(chunk);
            std::this_thread::sleep_for(4ms);
        }
    }
    auto c = burst_into(*p, std::string(rest), input.end, [&](std::size_t) { p->wait_text(input.ended, 600s); });
    c.before = before;
    quit(*p);
    return c;
}

// Megabytes of printable keys at full speed into each input that holds 64 KiB:
// the memory a burst costs must not grow with it. The yardstick is the same
// program taking the same keys at 1 MB/s, a rate its main loop keeps up with,
// rounds alternating in the same run; the goal is a peak growth under 20 MiB.
void capped_bursts(const std::string& url, const std::vector<long>& sizes_kb, int rounds) {
    double load[3] = {};
    std::printf("\nburst of printable keys into the inputs that hold 64 KiB, 200 x 50, median of %d rounds\n", rounds);
    std::printf("  growth = resident size after the burst (or at its peak) less before it\n");
    std::printf("  %-18s %-8s %12s %12s %12s %12s\n", "input", "size", "full: after", "full: peak",
                "1 MB/s: after", "1 MB/s: peak");
    for (const auto& input : kCappedInputs)
        for (long kb : sizes_kb) {
            const std::string text = burst_text(std::size_t(kb) * 1000);
            std::vector<double> growth[2], peak[2];
            for (int r = 0; r < rounds; ++r)
                for (int paced = 0; paced < 2; ++paced) {
                    const auto c = kavlin_capped_burst(url, input, text, paced == 1);
                    growth[paced].push_back(double(c.after - c.before) / 1024);
                    peak[paced].push_back(double(c.peak - c.before) / 1024);
                }
            std::printf("  %-18s %5ld KB %8.1f MiB %8.1f MiB %9.1f MiB %9.1f MiB\n", input.name, kb,
                        median(growth[0]), median(peak[0]), median(growth[1]), median(peak[1]));
        }
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("  load %.1f\n", load[0]);
}

// Megabytes of one-character lines ("x" and Enter) typed into the SQL editor
// at full speed, as a script or a terminal without bracketed paste sends
// them: the editor takes 4 MiB and refuses the rest, so the memory the burst
// costs must not grow with it (the goal: a peak growth under 12 MiB), and the
// refusal must be on screen. The same program taking the same keys at
// 16 MB is the yardstick of the growth's flatness.
void editor_cap(const std::string& url, const std::vector<long>& sizes_mb, int rounds) {
    const char* refusal = "not taken: the query would hold more than 4 MiB";
    std::printf("\none-character lines typed into the SQL editor at full speed, 200 x 50, median [lowest-highest] of "
                "%d rounds\n", rounds);
    std::printf("  growth = resident size after the burst (or at its peak) less before it\n");
    std::printf("  %-8s %22s %22s %12s %10s\n", "size", "growth", "peak growth", "CPU", "refusal");
    std::vector<std::vector<BurstCost>> costs(sizes_mb.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < sizes_mb.size(); ++i) {
            std::string text;
            text.reserve(std::size_t(sizes_mb[i]) * 1000000);
            while (text.size() < std::size_t(sizes_mb[i]) * 1000000) text += "x\r";
            KavlinHome home = home_of(1);
            auto p = kavlin_in_sql_tab(home, url, {"--no-monitor"}, 200, 50, nullptr);
            // Esc leaves the editor (alone, so the next key is not read as
            // Alt and that key), then "/" opens the command bar: every key
            // of the burst has been taken once it is open.
            auto c = burst_into(*p, text, "", [&](std::size_t from) {
                (void)from;
                p->wait_text(refusal, 600s);
                p->send("\x1b");
                std::this_thread::sleep_for(200ms);
                p->send("/");
                p->wait_text(" > \xE2\x96\x88", 600s);
            });
            costs[i].push_back(c);
            quit(*p);
        }
    for (std::size_t i = 0; i < sizes_mb.size(); ++i) {
        std::vector<double> growth, peak, cpu;
        for (const auto& c : costs[i]) {
            growth.push_back(double(c.after - c.before) / 1024);
            peak.push_back(double(c.peak - c.before) / 1024);
            cpu.push_back(c.cpu_ms);
        }
        // Every round waited for the refusal on screen.
        std::printf("  %5ld MB %8.1f MiB [%.1f-%.1f] %8.1f MiB [%.1f-%.1f] %10.0fms %10s\n", sizes_mb[i],
                    median(growth), quantile(growth, 0), quantile(growth, 1), median(peak), quantile(peak, 0),
                    quantile(peak, 1), median(cpu), "shown");
    }
    double load[3] = {};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("  load %.1f\n", load[0]);
}

// A key at the start of one line of 4 MiB (the editor full but for two
// bytes) against the same key at the start of one line of 4 KiB, rounds
// alternating: typing costs what it changes, not what the editor holds.
void editor_full_keys(const std::string& url, int keys, int rounds) {
    std::printf("\nkeystroke at the start of one long line in the SQL editor, 200 x 50, %d keystrokes a round "
                "(x, then Backspace), %d rounds, median [10th-90th percentile]\n", keys, rounds);
    const std::size_t sizes[] = {4096, (std::size_t(4) << 20) - 2};
    std::vector<double> times[2], cpu[2];
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 2; ++i) {
            KavlinHome home = home_of(1);
            auto p = kavlin_in_sql_tab(home, url, {"--no-monitor"}, 200, 50, nullptr);
            p->send_pumping(std::string(sizes[i], 'y'));
            // Home, then a mark at the line's start, which shows once every
            // key before it has been taken.
            p->send_pumping("\x1b[HZ");
            p->wait_text("\xE2\x94\x82 Zyyy", 600s);
            const double before = kvbench::threads_cpu_ms(p->pid());
            for (int k = 0; k < keys; ++k) times[i].push_back(keystroke(*p, k % 2 ? "\x7f" : "x").first);
            cpu[i].push_back((kvbench::threads_cpu_ms(p->pid()) - before) * 1000 / keys);
            quit(*p);
        }
    for (int i = 0; i < 2; ++i)
        std::printf("  %-10s %8.3fms [%.3f-%.3f]  CPU/key %.0f us (rounds %.0f-%.0f)\n", i ? "4 MiB" : "4 KiB",
                    median(times[i]), quantile(times[i], 0.1), quantile(times[i], 0.9), median(cpu[i]),
                    quantile(cpu[i], 0), quantile(cpu[i], 1));
}

// A view of `columns` columns × 1000 rows, every value `chars` characters
// (the row number padded on the left), so that neither side reads a table.
std::string wide_view(const kvtest::PgCluster& pg, int columns, long chars) {
    const std::string name = "kv_bench.wide_" + std::to_string(columns) + "_" + std::to_string(chars);
    std::string select;
    for (int c = 1; c <= columns; ++c)
        select += (c > 1 ? ", " : "") + std::string("lpad(g::text, ") + std::to_string(chars) +
                  ", 'abcdefghij') as c" + std::to_string(c);
    pg.sql("create or replace view " + name + " as select " + select +
           " from generate_series(1, 1000) g; grant select on " + name + " to public");
    return "select * from " + name;
}

struct WideCost {
    double cpu_s = 0, peak_mib = 0, shown_mib = 0;
};

// The whole program from its start until the grid of `statement` is shown:
// its CPU (every thread) and its peak and present resident size.
WideCost kavlin_wide(const std::string& url, const std::string& statement) {
    KavlinHome home = home_of(1);
    auto p = kavlin_in_sql_tab(home, url, {"--no-monitor"}, 200, 50, statement.c_str());
    p->send(kF5);
    // The grid's line of column types is drawn only with the result.
    p->wait_text("text text text", 300s);
    const auto m = kvbench::memory_of(p->pid());
    WideCost c{kvbench::threads_cpu_ms(p->pid()) / 1e3, double(m.peak) / 1024, double(m.rss) / 1024};
    quit(*p);
    return c;
}

void wide_results(const Settings& s, const kvtest::PgCluster& pg, const std::string& url) {
    struct Side {
        std::vector<double> cpu, peak;
    };
    std::vector<std::string> statements;
    for (long n : s.wide_chars) statements.push_back(wide_view(pg, s.wide_columns, n));
    std::vector<Side> ours(statements.size()), aligned(statements.size()), unaligned(statements.size());
    std::vector<double> shown(statements.size());
    kvbench::ChildOptions quiet;
    quiet.quiet_stderr = true;
    quiet.extra_env = psql_env();
    for (int r = 0; r < s.rounds; ++r)
        for (std::size_t i = 0; i < statements.size(); ++i) {
            const auto k = kavlin_wide(url, statements[i]);
            ours[i].cpu.push_back(k.cpu_s), ours[i].peak.push_back(k.peak_mib), shown[i] = k.shown_mib;
            const auto a = kvbench::run_child({kPsql, "-X", "-P", "pager=off", "-c", statements[i], url}, quiet);
            aligned[i].cpu.push_back(a.cpu_s), aligned[i].peak.push_back(a.peak_mib);
            const auto u = kvbench::run_child({kPsql, "-X", "-A", "-t", "-q", "-c", statements[i], url}, quiet);
            unaligned[i].cpu.push_back(u.cpu_s), unaligned[i].peak.push_back(u.peak_mib);
        }
    double load[3] = {};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\nwide result, %d columns x 1000 rows, whole process until shown (psql: to /dev/null), "
                "median of %d rounds, load %.1f\n", s.wide_columns, s.rounds, load[0]);
    std::printf("  %-6s %-16s %9s %10s %14s %14s\n", "chars", "side", "CPU s", "peak MiB", "CPU / psql's",
                "peak / psql's");
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // psql's strongest form on each measure: the lower of its two.
        const double best_cpu = std::min(median(aligned[i].cpu), median(unaligned[i].cpu));
        const double best_peak = std::min(median(aligned[i].peak), median(unaligned[i].peak));
        auto row = [&](const char* side, const Side& v) {
            std::printf("  %-6ld %-16s %9.2f %10.1f %14.2f %14.2f\n", s.wide_chars[i], side, median(v.cpu),
                        median(v.peak), median(v.cpu) / best_cpu, median(v.peak) / best_peak);
        };
        row("kavlin", ours[i]);
        row("psql aligned", aligned[i]);
        row("psql -A -t", unaligned[i]);
        std::printf("  %-6s kavlin resident with the grid shown: %.1f MiB\n", "", shown[i]);
    }
}

// The moments a program's terminal was restored (the alternate screen left)
// and the program was gone (its side of the pseudo-terminal closed and the
// process reaped), in ms after `t0`.
struct QuitCost {
    double restored, gone;
};

QuitCost wait_quit(PtyProc& p, std::size_t from, Clock::time_point t0) {
    double restored = -1;
    while (p.pump(10000) >= 0)
        if (restored < 0 && p.raw().find("\x1b[?1049l", from) != std::string::npos) restored = ms_since(t0);
    const double gone = ms_from(t0, p.wait_exit());
    if (restored < 0) restored = gone;
    return {restored, gone};
}

// A list of `n` ready branches, each with a connection string of its own.
std::string branch_list(int n) {
    std::string out = "{\"branches\": [";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i) out += ", ";
        out += "{\"id\": \"br-" + k + "\", \"name\": \"branch-" + k +
               "\", \"status\": \"ready\", \"is_base\": false, \"parent_branch_id\": \"br-main\", "
               "\"postgres_version\": \"16\", \"created_at\": \"2026-01-01T00:00:00Z\", "
               "\"connection_url\": \"postgres://app:Pw" + k + "secret@10.0.0.1:5432/branch_" + k + "\"}";
    }
    return out + "]}\n";
}

// `q` in the Branches tab once the fake branching tool has printed `branches`
// branches and ended, so the program is still reading them; against psql's
// \q at its prompt.
void quitting(const std::string& url, int rounds, int branches) {
    KavlinHome home = home_of(1);
    {
        // The one database's table is the configuration's last.
        std::ofstream cfg(home.config(), std::ios::app);
        cfg << "skivo_project = \"bench\"\n";
    }
    const auto skivo = home.dir() / "skivo";
    std::filesystem::create_directories(skivo);
    std::filesystem::create_symlink(FAKE_SKIVO, skivo / "skivo");
    {
        std::ofstream(home.dir() / "branches.json", std::ios::binary) << branch_list(branches);
        std::ofstream(skivo / "behaviour") << "stdout_file=" << (home.dir() / "branches.json").string() << "\n";
    }
    auto tool_ended = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(skivo, ec)) {
            if (!e.path().filename().string().starts_with("record-")) continue;
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("end_ns=")) return true;
        }
        return false;
    };
    std::vector<double> restored, gone, psql_gone;
    for (int r = 0; r < rounds; ++r) {
        {
            for (const auto& e : std::filesystem::directory_iterator(skivo))
                if (e.path().filename().string().starts_with("record-")) std::filesystem::remove(e.path());
            std::vector<std::string> env = kavlin_env(home, url);
            env.push_back("SKIVO_BIN=" + (skivo / "skivo").string());
            PtyProc p({g_kavlin}, env, 200, 50);
            p.wait_text("1 Overview");
            p.send("5");
            const auto bound = Clock::now() + 60s;
            while (!tool_ended()) {
                if (Clock::now() > bound) throw std::runtime_error("the branching tool never ended");
                if (p.pump(5) < 0) throw std::runtime_error("the program ended:\n" + p.raw());
            }
            const std::size_t from = p.raw().size();
            const auto t0 = Clock::now();
            p.send("q");
            const QuitCost c = wait_quit(p, from, t0);
            restored.push_back(c.restored);
            gone.push_back(c.gone);
        }
        auto p = psql_at_prompt(url);
        const auto t0 = Clock::now();
        p->send("\\q\r");
        psql_gone.push_back(ms_from(t0, p->wait_exit()));
    }
    auto range = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f–%.1f ms, median %.1f", v.front(), v.back(), median(v));
        return std::string(buf);
    };
    std::printf("\nquitting while %d branches are read, %d rounds\n", branches, rounds);
    std::printf("  kavlin q: terminal restored %s; process gone %s\n", range(restored).c_str(), range(gone).c_str());
    std::printf("  psql \\q at its prompt: process gone %s\n", range(psql_gone).c_str());
}

}  // namespace

int main(int argc, char** argv) try {
    std::signal(SIGPIPE, SIG_IGN);
    Settings s = parse(argc, argv);
    auto fx = kvtest::PgFixture::load(s.env);
    const auto& pg = fx.cluster("main");
    prepare(pg);
    // TLS off, so both measure their own work rather than the handshake; the
    // cached connection, the keystrokes and the monitor use it.
    std::string url = pg.url(fx.trust, "sslmode=disable");

    if (s.wants("query")) query_to_screen(s, fx, url);
    if (s.wants("keys")) keystrokes(url, s.keys);
    if (s.wants("monitor")) monitor_scale(url);
    if (s.wants("memory")) memory(url, s.rounds);
    if (s.wants("burst")) bursts(url, s.burst_kb, s.rounds);
    if (s.wants("wide")) wide_results(s, pg, url);
    if (s.wants("capped")) capped_bursts(url, s.capped_kb, s.rounds);
    if (s.wants("editorcap")) {
        editor_cap(url, s.editor_mb, s.rounds);
        editor_full_keys(url, s.keys, s.rounds);
    }
    if (s.wants("quit")) quitting(url, s.rounds, s.branches);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "app_bench: %s\n", e.what());
    return 1;
}
