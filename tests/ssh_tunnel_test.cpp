// The jump-host path: the ssh child's command line, its error text, the tunnel
// as the database connection's byte stream, and every child killed and reaped.
// The ssh program is the fake under tests/fakes/ (KAVLIN_SSH_BIN); what it does
// depends on the first word of the jump host's name.
#include "db/session.h"
#include "db/via_ssh.h"
#include "ssh/tunnel.h"
#include "sanitize/sanitize.h"

#include "support/eventually.h"
#include "support/pool.h"
#include "support/process_util.h"
#include "support/temp_dir.h"
#include "pg/fixture.h"
#include "support/result_rows.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::SshSpec;
using kv::TaskError;
using kv::TaskErrorKind;

namespace {

// Writing into the pipe of a child that died must be an error, not a signal.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::string fake_ssh() { return std::getenv("KAVLIN_SSH_BIN"); }

// The fake records its children in a directory of this test process's own:
// pids are reused, so a directory shared by every run would hold records of
// another process with this pid and the same jump host names.
const kvtest::TempDir& own_log_dir() {
    static const kvtest::TempDir dir{"kv-fake-ssh"};
    return dir;
}
// Set before main, while this is the only thread.
const bool log_dir_set = [] {
    ::setenv("FAKE_SSH_LOG_DIR", own_log_dir().path().c_str(), 1);
    return true;
}();
fs::path log_dir() { return own_log_dir().path(); }

// A jump host name of its own for each use: "<mode>.<pid>-<n>".
std::string jump(std::string_view mode) {
    static std::atomic<int> n{0};
    return std::string(mode) + "." + std::to_string(getpid()) + "-" + std::to_string(++n);
}

struct Spawned {
    int pid = 0;
    std::vector<std::string> args;
};

// What the fake recorded for each child started for `host`, oldest first.
std::vector<Spawned> spawned(const std::string& host) {
    std::vector<Spawned> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(log_dir(), ec)) {
        auto name = e.path().filename().string();
        if (!name.starts_with(host + ".") || name.ends_with(".tmp")) continue;
        std::ifstream in(e.path());
        Spawned s;
        std::string line;
        std::getline(in, line);
        s.pid = std::stoi(line);
        while (std::getline(in, line)) s.args.push_back(line);
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    return out;
}

bool reaped(int pid) { return kvtest::gone_within(pid); }

kv::db::TrustSources roots(std::string file) {
    kv::db::TrustSources t;
    t.env = [file](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return file;
        return std::nullopt;
    };
    return t;
}
kv::db::TrustSources test_ca() { return roots(kvtest::fixture().ca_file); }
kv::db::TrustSources no_roots() { return roots("/nonexistent/roots.pem"); }

kv::db::ViaSshOptions opts(kv::db::TrustSources trust) {
    kv::db::ViaSshOptions o;
    o.trust = std::move(trust);
    return o;
}

using Connected = std::expected<kv::pg::Client, TaskError>;

Connected via(kvtest::Pool& pool, const std::string& conn, const std::string& ssh, kv::db::ViaSshOptions o) {
    auto cfg = kv::pg::parse_conninfo(conn);
    EXPECT_TRUE(cfg) << conn;
    return pool.run(kv::db::connect_via_ssh(*cfg, conn, ssh, std::move(o)));
}

// The first value of the first row of `sql` on `client`.
std::string value(kvtest::Pool& pool, kv::pg::Client client, std::string sql) {
    return pool.run([](kv::pg::Client c, std::string sql) -> asio::awaitable<std::string> {
        std::string got = "<none>";
        kv::pg::QueryHandler h;
        h.format = [](std::uint32_t) { return kv::pg::Format::Text; };
        h.on_row = [&](const kv::pg::Row& r) { got = r[0].is_null() ? "NULL" : std::string(r[0].text()); };
        auto r = co_await c.query(std::move(sql), std::move(h));
        if (!r) co_return "error: " + kv::shown(r.error().full());
        co_return got;
    }(std::move(client), std::move(sql)));
}

std::vector<std::string> expected_args(const std::string& target, const std::string& host,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"-W", target, "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                               "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3",
                               "-o", "ControlMaster=no"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("--");
    a.push_back(host);
    return a;
}

}  // namespace

TEST(SshCommand, ArgumentListAndProgramChoice) {
    struct Case {
        SshSpec spec;
        std::string host;
        std::uint16_t port;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{std::nullopt, "jump", std::nullopt}, "db.internal", 5432, expected_args("db.internal:5432", "jump")},
        {{"alice", "jump", std::nullopt}, "10.0.0.5", 6543, expected_args("10.0.0.5:6543", "jump", {"-l", "alice"})},
        {{"alice", "::1", 2222}, "fd00::7", 5432,
         expected_args("[fd00::7]:5432", "::1", {"-l", "alice", "-p", "2222"})},
        {{std::nullopt, "jump", 22}, "h", 1, expected_args("h:1", "jump", {"-p", "22"})},
    };
    for (const auto& c : cases) {
        auto args = kv::ssh::ssh_arguments(c.spec, c.host, c.port);
        EXPECT_EQ(args, c.want);
    }
    EXPECT_EQ(kv::ssh::ssh_arguments(cases[0].spec, "h", 1).size(), 14u);
    EXPECT_EQ(kv::ssh::ssh_arguments(cases[1].spec, "h", 1).size(), 16u);
    EXPECT_EQ(kv::ssh::ssh_arguments(cases[2].spec, "h", 1).size(), 18u);

    EXPECT_EQ(kv::ssh::ssh_program(std::nullopt), "ssh");
    EXPECT_EQ(kv::ssh::ssh_program(""), "ssh");
    EXPECT_EQ(kv::ssh::ssh_program("/opt/bin/\xff"), "ssh");
    EXPECT_EQ(kv::ssh::ssh_program("  "), "  ");
    EXPECT_EQ(kv::ssh::ssh_program("/usr/local/bin/ssh"), "/usr/local/bin/ssh");
}

TEST(SshTunnel, AProgramThatCannotStartIsAConnectionFailure) {
    kvtest::Pool pool;
    for (std::string program : {"/nonexistent/ssh", "  "}) {
        auto t = kv::ssh::spawn_ssh_tunnel(pool.executor(), program, SshSpec{std::nullopt, "j", std::nullopt}, "h", 1);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), (TaskError{"cannot run " + program +
                                            " for the ssh tunnel: No such file or directory (os error 2) \u2014 an "
                                            "OpenSSH client is required (or set KAVLIN_SSH_BIN)",
                                        TaskErrorKind::ConnectionFailed}));
    }
}

TEST(SshTunnel, CollectsTheChildsErrorLines) {
    struct Case {
        const char* mode;
        std::string want;
    };
    const Case cases[] = {
        {"crlf", "first line\n\nsecond line"},
        {"deny", "Permission denied (publickey)."},
        {"silent", ""},
        {"noisy", ""},  // checked below: capped
        // Nothing from the first line that is not UTF-8 on, the later lines included.
        {"badutf8", "before"},
    };
    kvtest::Pool pool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto host = jump(c.mode);
        auto t = kv::ssh::spawn_ssh_tunnel(pool.executor(), fake_ssh(), SshSpec{std::nullopt, host, std::nullopt},
                                           "127.0.0.1", 9);
        ASSERT_TRUE(t);
        auto text = (*t)->error_text();
        int pid = (*t)->pid();
        // Read the child's standard output to its end: the child has gone then.
        pool.run([](kv::ssh::SshTunnel& tun) -> asio::awaitable<void> {
            std::array<std::byte, 256> buf;
            while (!(co_await tun.read_some(buf)).ec) {
            }
        }(**t));
        std::string want = c.want;
        if (std::string_view(c.mode) == "noisy") {
            std::string line(99, 'x');
            for (std::size_t i = 0; want.size() < kv::ssh::ssh_error_text_window; ++i) want += (i ? "\n" : "") + line;
            want.resize(kv::ssh::ssh_error_text_window);
        }
        // The collector lets go of its handle once it has read the pipe to its end.
        EXPECT_TRUE(kvtest::eventually([&] { return text.use_count() == 2; })) << text.use_count();
        EXPECT_EQ(text->snapshot(), want);
        if (std::string_view(c.mode) == "noisy") {
            // Counted to the end, read only as far as the window, shown only to the cap.
            EXPECT_EQ(text->length, std::size_t(4096 * 100 - 1));
            const std::string shown = kv::shown(text->said());
            EXPECT_EQ(shown.size(), kv::ssh::ssh_error_text_cap);
            EXPECT_TRUE(shown.ends_with("\u2026"));
        }
        t->reset();
        EXPECT_TRUE(reaped(pid));
    }
}

TEST(SshTunnel, DroppingTheTunnelKillsAndReapsTheChild) {
    kvtest::Pool pool;
    auto host = jump("hang");
    auto t = kv::ssh::spawn_ssh_tunnel(pool.executor(), fake_ssh(), SshSpec{std::nullopt, host, std::nullopt},
                                       "127.0.0.1", 9);
    ASSERT_TRUE(t);
    int pid = (*t)->pid();
    auto text = (*t)->error_text();
    // The fake says its line before it writes its record.
    ASSERT_TRUE(kvtest::eventually([&] { return !spawned(host).empty(); }));
    ASSERT_EQ(::kill(pid, 0), 0);
    t->reset();
    EXPECT_TRUE(reaped(pid));
    // What the child said before it was killed is still collected.
    EXPECT_TRUE(kvtest::eventually([&] { return text.use_count() == 1; }));
    EXPECT_EQ(text->snapshot(), "Authenticated to jump host.");
}

TEST(ConnectViaSsh, TlsThroughTheTunnelWithTheExactCommandLine) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshtls");
    kvtest::Pool pool;
    auto host = jump("relay");
    auto c = via(pool, pg.url(u), "tester@" + host + ":2222", opts(test_ca()));
    ASSERT_TRUE(c) << kv::fmt_task_error(c.error());
    EXPECT_EQ(value(pool, *c, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
    auto children = spawned(host);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].args, expected_args("127.0.0.1:" + std::to_string(pg.port), host,
                                              {"-l", "tester", "-p", "2222"}));
    *c = kv::pg::Client();  // the last handle: the session ends, and the child with it
    EXPECT_TRUE(reaped(children[0].pid));
}

TEST(ConnectViaSsh, PlainThroughASecondChildUnlessTlsIsDemanded) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshplain");
    kvtest::Pool pool;

    // No roots and no demand: the first child is killed once the server has
    // agreed to TLS (often before it can record itself), the second carries a
    // plain session.
    auto host = jump("relay");
    auto c = via(pool, pg.url(u), host, opts(no_roots()));
    ASSERT_TRUE(c) << kv::fmt_task_error(c.error());
    EXPECT_EQ(value(pool, *c, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "false");
    auto children = spawned(host);
    ASSERT_GE(children.size(), 1u);
    ASSERT_LE(children.size(), 2u);
    *c = kv::pg::Client();
    for (auto& ch : children) EXPECT_TRUE(reaped(ch.pid));

    // With the demand: the roots' error, and no second child.
    auto host2 = jump("relay");
    auto d = via(pool, pg.url(u, "sslmode=require"), host2, opts(no_roots()));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), (TaskError{"no system certificate roots found, so a TLS connection cannot be verified",
                                    TaskErrorKind::ConnectionFailed}));
    EXPECT_LE(spawned(host2).size(), 1u);

    // Children that live until their start-up fails are counted exactly: two
    // without a demand, one with it.
    auto deny = jump("deny");
    EXPECT_FALSE(via(pool, pg.url(u), deny, opts(test_ca())));
    EXPECT_EQ(spawned(deny).size(), 2u);
    auto deny_tls = jump("deny");
    EXPECT_FALSE(via(pool, pg.url(u, "sslmode=require"), deny_tls, opts(test_ca())));
    EXPECT_EQ(spawned(deny_tls).size(), 1u);
}

TEST(ConnectViaSsh, StartUpFailuresCarryWhatSshSaid) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshdeny");
    kvtest::Pool pool;
    auto host = jump("deny");
    std::string conn = pg.url(u);
    auto c = via(pool, conn, host, opts(test_ca()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, TaskErrorKind::ConnectionFailed);
    const std::string detail = kv::task_error_detail(c.error());
    EXPECT_TRUE(detail.ends_with(" \u2014 ssh: Permission denied (publickey).")) << detail;
    // Where the tunnel was to lead, as ssh was asked for it.
    EXPECT_EQ(detail.rfind("error connecting to server at 127.0.0.1:" + std::to_string(pg.port) +
                               " through the jump host: ",
                           0),
              0u)
        << detail;
    EXPECT_EQ(detail.find(u.password), std::string::npos);
    for (auto& ch : spawned(host)) EXPECT_TRUE(reaped(ch.pid));

    // A child that said nothing adds nothing.
    auto quiet = via(pool, pg.url(u, "sslmode=require"), jump("silent"), opts(test_ca()));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(kv::task_error_detail(quiet.error()).find("ssh:"), std::string::npos) << kv::task_error_detail(quiet.error());

    // A child whose error stream turns to bad UTF-8 keeps working; the text
    // keeps what came before. The fake relays only once it has said more than
    // a pipe holds after the bad line, so a collector that stopped reading
    // there would leave it stuck and the connection would never come.
    auto bad = via(pool, pg.url(u), jump("badutf8"), opts(test_ca()));
    ASSERT_TRUE(bad) << kv::fmt_task_error(bad.error());
    EXPECT_EQ(value(pool, *bad, "SELECT 'still here'"), "still here");
}

TEST(ConnectViaSsh, EachAttemptIsBoundedAndLeavesNothingBehind) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshhang");
    kvtest::Pool pool;
    auto o = opts(test_ca());
    // A child is counted, and its end checked, only once it has written its
    // record; on a busy machine an attempt's time-out may come first, and the
    // run is tried again with a longer one. Never more children than attempts.
    struct Run {
        std::string conn;
        std::size_t attempts;
    };
    for (const Run& run : {Run{pg.url(u, "sslmode=require"), 1}, Run{pg.url(u), 2}}) {
        SCOPED_TRACE(run.attempts);
        std::vector<Spawned> children;
        for (o.attempt_timeout = 1000ms; children.size() < run.attempts && o.attempt_timeout <= 4000ms;
             o.attempt_timeout = o.attempt_timeout * 2) {
            auto host = jump("hang");
            auto c = via(pool, run.conn, host, o);
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().kind, TaskErrorKind::TimedOut);
            if (run.attempts == 1) {
                EXPECT_EQ(c.error(), (TaskError{"no connection within 15s", TaskErrorKind::TimedOut}));
            }
            children = spawned(host);
            ASSERT_LE(children.size(), run.attempts);
            for (auto& ch : children) EXPECT_TRUE(reaped(ch.pid));
        }
        EXPECT_EQ(children.size(), run.attempts);
    }
}

// A jump host whose proxy command hangs: the attempt's time-out ends what ssh
// started as well as ssh, attempt after attempt.
TEST(ConnectViaSsh, ATimeOutEndsWhatSshStartedToo) {
    kvtest::Pool pool;
    auto o = opts(test_ca());
    // Each attempt must outlast the fake ssh's start (it records itself only
    // once its proxy runs), which a loaded machine can stretch past a second.
    o.attempt_timeout = 4000ms;
    auto host = jump("proxyhang");
    auto c = via(pool, "postgresql://app@127.0.0.1:5432/shop", host, o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, TaskErrorKind::TimedOut);
    auto children = spawned(host);
    ASSERT_EQ(children.size(), 2u);
    for (auto& ch : children) {
        EXPECT_TRUE(reaped(ch.pid));
        ASSERT_FALSE(ch.args.empty());
        ASSERT_TRUE(ch.args.back().starts_with("grandchild=")) << ch.args.back();
        const int proxy = std::stoi(ch.args.back().substr(11));
        EXPECT_TRUE(kvtest::ended_within(proxy)) << "the proxy command " << proxy << " outlived its ssh";
    }
}

TEST(ConnectViaSsh, RefusedBeforeAnyChildStarts) {
    kvtest::Pool pool;
    struct Case {
        std::string conn;
        std::string ssh;
        TaskError want;
    };
    const Case cases[] = {
        {"host=/tmp dbname=x", "relay.never", {"a unix-socket DSN cannot go through an SSH tunnel \u2014 name the host "
                                                "and port the jump host can reach", TaskErrorKind::ConnectionFailed}},
        {"dbname=x user=u", "relay.never", {"the DSN names no host to tunnel to", TaskErrorKind::ConnectionFailed}},
        {"dbname=x user=u", "-oProxyCommand=x",
         {"jump host: ssh host may not start with '-'", TaskErrorKind::ConnectionFailed}},
        {"host=h", "   ",
         {"jump host: ssh spec is empty \u2014 want [user@]host[:port]", TaskErrorKind::ConnectionFailed}},
        {"host=h", "relay.never:0", {"jump host: 0 is not a port number", TaskErrorKind::ConnectionFailed}},
    };
    for (const auto& c : cases) {
        auto r = via(pool, c.conn, c.ssh, {});
        ASSERT_FALSE(r) << c.conn;
        EXPECT_EQ(r.error(), c.want) << c.conn;
    }
    EXPECT_TRUE(spawned("relay.never").empty());
}

TEST(ConnectViaSsh, TheFirstHostOnTheFirstPortAndIpv6Bracketed) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "sshhosts");
    kvtest::Pool pool;
    std::string port = std::to_string(pg.port);
    auto host = jump("relay");
    auto c = via(pool, "host=127.0.0.1,10.255.255.1 port=" + port + ",1 user=" + u.name + " dbname=postgres", host,
                 opts(test_ca()));
    ASSERT_TRUE(c) << kv::fmt_task_error(c.error());
    ASSERT_EQ(spawned(host).size(), 1u);
    EXPECT_EQ(spawned(host)[0].args[1], "127.0.0.1:" + port);

    auto nport = jump("deny");
    (void)via(pool, "host=db.example user=x sslmode=require", nport, opts(test_ca()));
    ASSERT_EQ(spawned(nport).size(), 1u);
    EXPECT_EQ(spawned(nport)[0].args[1], "db.example:5432");

    if (!pg.ipv6) GTEST_SKIP() << "the cluster does not listen on ::1";
    auto six = jump("relay");
    auto d = via(pool, "host=::1 port=" + port + " user=" + u.name + " dbname=postgres", six, opts(test_ca()));
    ASSERT_TRUE(d) << kv::fmt_task_error(d.error());
    EXPECT_EQ(spawned(six)[0].args[1], "[::1]:" + port);
    EXPECT_EQ(value(pool, *d, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
}

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    const char* dir = fs::exists("/proc/self/fd") ? "/proc/self/fd" : "/dev/fd";
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(ConnectViaSsh, FiftyConnectionsLeaveNoDescriptorOrChildBehind) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Trust, "sshfd");
    kvtest::Pool pool;
    auto warm_host = jump("relay");
    auto warm = via(pool, pg.url(u), warm_host, opts(test_ca()));  // first-use allocations
    ASSERT_TRUE(warm);
    warm = kv::pg::Client();
    for (auto& s : spawned(warm_host)) EXPECT_TRUE(reaped(s.pid));
    // The child is killed only once the tunnel's pipes are closed; its error
    // pipe may still be closing, a margin far below a descriptor per connection.
    const std::size_t before = open_descriptors();
    std::vector<int> pids;
    for (int i = 0; i < 50; ++i) {
        auto host = jump("relay");
        auto c = via(pool, pg.url(u), host, opts(test_ca()));
        ASSERT_TRUE(c) << kv::fmt_task_error(c.error());
        EXPECT_EQ(value(pool, *c, "SELECT 1"), "1");
        for (auto& s : spawned(host)) pids.push_back(s.pid);
    }
    for (int pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
    std::size_t after = open_descriptors();
    EXPECT_TRUE(kvtest::eventually([&] { return (after = open_descriptors()) <= before; }));
    EXPECT_LE(after, before);
}

TEST(RunQueryViaSsh, ASessionThroughAJumpHostIsCachedLikeAnyOther) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshrq");
    kvtest::Pool pool;
    // The test CA is not trusted here, so the plain attempt carries the session.
    auto cache = std::make_shared<kv::db::SessionCache>();
    auto host = jump("relay");
    auto run = [&](std::string sql) {
        return pool.run(kv::db::run_query(cache, 0, kv::ConnectionSource::Url{pg.url(u)}, host,
                                          kv::WriteMode::ReadOnly, kv::db::DataPurpose::sql_tab(), sql));
    };
    auto a = run("SELECT pg_backend_pid()");
    ASSERT_TRUE(a.result) << kv::fmt_task_error(a.result.error());
    auto b = run("SELECT pg_backend_pid()");
    ASSERT_TRUE(b.result) << kv::fmt_task_error(b.result.error());
    EXPECT_EQ(kvtest::rows_of(*a.result), kvtest::rows_of(*b.result));
    auto children = spawned(host);
    EXPECT_LE(children.size(), 2u);  // TLS attempt (maybe refused) and the plain one, once
    auto again = run("SELECT 1");
    EXPECT_EQ(spawned(host).size(), children.size());
}
