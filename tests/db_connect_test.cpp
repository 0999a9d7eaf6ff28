// Opening a database session against the real test clusters: which attempts reach
// the server (counted in its log), which error the user sees, and that nothing of an
// abandoned attempt survives its deadline.
#include "db/open_session.h"
#include "sanitize/sanitize.h"

#include "pg/fixture.h"
#include "support/eventually.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::TaskErrorKind;
using kvtest::Auth;

namespace {

using ConnectResult = std::expected<kv::pg::Client, kv::TaskError>;

using kvtest::eventually;

class Connect : public ::testing::Test {
protected:
    asio::thread_pool pool{2};

    // Joining waits for every detached driver: a test that left a connection open
    // would hang here, so each test releases its handles first.
    void TearDown() override { pool.join(); }

    // The environment holds only SSL_CERT_FILE (the test CA, unless `roots` is false);
    // the machine's own certificate places are never consulted.
    static kv::db::ConnectOptions options(bool roots = true) {
        kv::db::ConnectOptions o;
        std::map<std::string, std::string> env;
        env["SSL_CERT_FILE"] = roots ? kvtest::fixture().ca_file : "/nonexistent/kavlin-test/ca.pem";
        o.trust.env = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        o.trust.default_bundle = "/nonexistent/kavlin-test/cert.pem";
        o.trust.default_dirs = {};
        return o;
    }

    ConnectResult run(kv::ConnectionSource source, std::optional<std::string> ssh = std::nullopt,
                      kv::db::ConnectOptions opts = options()) {
        return asio::co_spawn(pool, kv::db::connect(std::move(source), std::move(ssh), std::move(opts)),
                              asio::use_future)
            .get();
    }
    ConnectResult run(std::string url, kv::db::ConnectOptions opts = options()) {
        return run(kv::ConnectionSource::Url{std::move(url)}, std::nullopt, std::move(opts));
    }

    std::string simple(kv::pg::Client& c, std::string sql) {
        auto r = asio::co_spawn(pool, c.simple_query(std::move(sql)), asio::use_future).get();
        return r ? r->tag : "error: " + kv::shown(r.error().full());
    }
};

// A loopback listener that accepts and never says a word; it notices when the
// client side of each accepted connection goes away.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed() const { return closed_; }

private:
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : open_) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_.push_back(c);
                    open_.push_back(c);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[512];
                if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
                    std::erase(open_, fds[i].fd);
                    ++closed_;
                }
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, closed_{0};
    std::vector<int> conns_, open_;
};

// ------------------------------------------------------------------ fall-back matrix

struct MatrixCase {
    const char* what;
    const char* cluster;
    Auth auth;
    std::string params = "";  // URL query, or key=value words when keyvalue is set
    bool keyvalue = false;
    bool unix_socket = false;  // key=value words naming the socket directory as host
    bool roots = true;
    bool wrong_password = false;
    // Outcome: connected (over TLS or not), or the error's kind and the start of its detail.
    bool connects = true;
    bool tls = false;
    std::string detail_starts = "";
    std::string detail_has = "";
    unsigned attempts = 1;  // start-ups the server saw for the test's own role
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.what; }

class ConnectMatrix : public Connect, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(ConnectMatrix, AttemptsAndOutcome) {
    const MatrixCase& c = GetParam();
    const auto& pg = kvtest::cluster(c.cluster);
    auto user = pg.create_user(c.auth, "cm");
    std::string secret = user.password;
    if (c.wrong_password) user.password = "wrong" + user.password.substr(5);
    std::string conn = c.keyvalue ? pg.keyvalue(user, c.params) : pg.url(user, c.params);
    if (c.unix_socket) {
        conn = "host=" + pg.socket_dir + " port=" + std::to_string(pg.port) + " user=" + user.name +
               " password=" + user.password + " dbname=" + pg.database;
    }

    {
        auto r = run(conn, options(c.roots));
        if (c.connects) {
            ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
            EXPECT_EQ(r->tls_in_use(), c.tls);
            EXPECT_EQ(simple(*r, "SELECT 1"), "SELECT 1");
        } else {
            ASSERT_FALSE(r.has_value()) << "connected, tls=" << r->tls_in_use();
            EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
            EXPECT_EQ(kv::task_error_detail(r.error()).rfind(c.detail_starts, 0), 0u) << kv::task_error_detail(r.error());
            EXPECT_NE(kv::task_error_detail(r.error()).find(c.detail_has), std::string::npos) << kv::task_error_detail(r.error());
            // Neither the real password nor the one in the string may show.
            for (const auto& pw : {secret, user.password}) {
                if (!pw.empty()) {
                    EXPECT_EQ(kv::task_error_detail(r.error()).find(pw), std::string::npos) << kv::task_error_detail(r.error());
                }
            }
        }
    }
    EXPECT_EQ(pg.count_attempts(user.name), c.attempts) << pg.log_of(user.name);
}

const std::string kNoRoots(kv::db::kNoRootsText);

INSTANTIATE_TEST_SUITE_P(
    Fallback, ConnectMatrix,
    ::testing::Values(
        MatrixCase{.what = "verified_tls_scram", .cluster = "main", .auth = Auth::Scram, .tls = true},
        MatrixCase{.what = "verified_tls_md5", .cluster = "main", .auth = Auth::Md5, .tls = true},
        MatrixCase{.what = "verified_tls_cleartext", .cluster = "main", .auth = Auth::Password, .tls = true},
        MatrixCase{.what = "verified_tls_trust", .cluster = "main", .auth = Auth::Trust, .tls = true},
        MatrixCase{.what = "unix_socket", .cluster = "main", .auth = Auth::Scram, .unix_socket = true},
        // The certificate does not verify and TLS is optional: plain, and no error.
        MatrixCase{.what = "untrusted_ca_falls_back", .cluster = "badca", .auth = Auth::Scram},
        MatrixCase{.what = "wrong_name_falls_back", .cluster = "badname", .auth = Auth::Md5},
        MatrixCase{.what = "server_without_tls", .cluster = "nossl", .auth = Auth::Scram},
        MatrixCase{.what = "no_roots_falls_back", .cluster = "main", .auth = Auth::Scram, .roots = false},
        // sslmode=disable talks plain from the first attempt, roots or none.
        MatrixCase{.what = "disable_with_roots", .cluster = "main", .auth = Auth::Scram, .params = "sslmode=disable"},
        MatrixCase{.what = "disable_without_roots", .cluster = "main", .auth = Auth::Scram,
                   .params = "sslmode=disable", .roots = false},
        // A demand for TLS keeps the first attempt's error and never tries plain.
        MatrixCase{.what = "require_untrusted_ca", .cluster = "badca", .auth = Auth::Scram,
                   .params = "sslmode=require", .connects = false,
                   .detail_starts = "error performing TLS handshake: ", .detail_has = "certificate verify failed",
                   .attempts = 0},
        MatrixCase{.what = "require_wrong_name", .cluster = "badname", .auth = Auth::Scram,
                   .params = "sslmode=require", .connects = false,
                   .detail_starts = "error performing TLS handshake: ", .detail_has = "certificate verify failed",
                   .attempts = 0},
        MatrixCase{.what = "require_without_roots", .cluster = "main", .auth = Auth::Scram,
                   .params = "sslmode=require", .roots = false, .connects = false, .detail_starts = kNoRoots,
                   .attempts = 0},
        MatrixCase{.what = "require_verified", .cluster = "main", .auth = Auth::Scram, .params = "sslmode=require",
                   .tls = true},
        // Only what the parser reads as sslmode counts: the words inside another
        // setting's value demand nothing, and the plain attempt connects.
        MatrixCase{.what = "demand_inside_another_value_is_none", .cluster = "badca", .auth = Auth::Scram,
                   .params = "application_name='x sslmode=require'", .keyvalue = true},
        MatrixCase{.what = "later_sslmode_overrides_a_demand", .cluster = "badca", .auth = Auth::Scram,
                   .params = "sslmode=require&sslmode=prefer"},
        // Blanks around '=' still make a demand: the certificate's failure shows,
        // not the client's refusal of a plain attempt.
        MatrixCase{.what = "spaced_sslmode_demands", .cluster = "badca", .auth = Auth::Scram,
                   .params = "sslmode = require", .keyvalue = true, .connects = false,
                   .detail_starts = "error performing TLS handshake: ", .detail_has = "certificate verify failed",
                   .attempts = 0},
        // A wrong password reaches the server twice, once per attempt.
        MatrixCase{.what = "wrong_password_twice", .cluster = "main", .auth = Auth::Scram, .wrong_password = true,
                   .connects = false, .detail_starts = "db error: ",
                   .detail_has = "password authentication failed", .attempts = 2},
        MatrixCase{.what = "wrong_password_md5_twice", .cluster = "main", .auth = Auth::Md5,
                   .wrong_password = true, .connects = false, .detail_starts = "db error: ",
                   .detail_has = "password authentication failed", .attempts = 2},
        MatrixCase{.what = "wrong_password_required_tls_once", .cluster = "main", .auth = Auth::Scram,
                   .params = "sslmode=require", .wrong_password = true, .connects = false,
                   .detail_starts = "db error: ", .detail_has = "password authentication failed", .attempts = 1},
        // TLS-only role: over verified TLS it logs in; behind a certificate that does
        // not verify, what shows is the server refusing the plain attempt.
        MatrixCase{.what = "tls_only_verified", .cluster = "main", .auth = Auth::TlsOnly, .tls = true},
        MatrixCase{.what = "tls_only_refused_in_plain", .cluster = "badca", .auth = Auth::TlsOnly,
                   .connects = false, .detail_starts = "db error: ", .detail_has = "no encryption"}),
    [](const auto& info) { return std::string(info.param.what); });

// ------------------------------------------------------------ strings and sources

// No connection is tried from a string our client cannot read, and the error
// says so with the parser's cause, never naming a tool or repeating the string.
TEST_F(Connect, UnparsableStringsFailBeforeAnyConnection) {
    const auto& pg = kvtest::cluster("main");
    auto user = kvtest::fixture().scram;
    const std::string base = pg.url(user);
    const std::pair<std::string, std::string> cases[] = {
        {pg.url(user, "sslmode=verify-full"), R"(invalid sslmode "verify-full" (takes disable, prefer or require))"},
        {pg.url(user, "sslmode=verify-ca"), R"(invalid sslmode "verify-ca" (takes disable, prefer or require))"},
        {pg.keyvalue(user, "sslmode=verify-full"),
         R"(invalid sslmode "verify-full" (takes disable, prefer or require))"},
        {pg.keyvalue(user, "no_such_key=1"), "unknown key"},
        {pg.keyvalue(user, "gssencmode=disable"), "gssencmode is not supported"},
        {"postgres://" + user.name + ":" + user.password + "@127.0.0.1:notaport/postgres",
         "invalid port (takes a number from 1 to 65535)"},
        {" " + base, "expected key=value"},  // not a URL any more, and no key=value text either
    };
    for (const auto& [s, cause] : cases) {
        for (auto ssh : {std::optional<std::string>{}, std::optional<std::string>{"jump.invalid"}}) {
            auto r = run(kv::ConnectionSource::Url{s}, ssh, options());
            ASSERT_FALSE(r.has_value()) << s;
            EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed) << s;
            EXPECT_EQ(kv::fmt_task_error(r.error()), "connection failed: invalid connection string: " + cause) << s;
        }
    }
}

// With a jump host named, the direct attempts never run: the jump-host path's own
// verdict (here on an empty spec) comes back unchanged.
TEST_F(Connect, JumpHostTakesOverAfterParsing) {
    const auto& pg = kvtest::cluster("main");
    auto user = pg.create_user(Auth::Scram, "jump");
    auto r = run(kv::ConnectionSource::Url{pg.url(user)}, std::string(), options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(kv::task_error_detail(r.error()).rfind("jump host: ssh spec is empty", 0), 0u) << kv::task_error_detail(r.error());
    EXPECT_EQ(pg.count_attempts(user.name), 0u);
}

TEST_F(Connect, UnsetVariableStopsBeforeAnySocket) {
    std::string name = "KAVLIN_TEST_UNSET_" + std::to_string(::getpid());
    auto r = run(kv::ConnectionSource::Env{name}, std::nullopt, options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::EnvMissing);
    EXPECT_NE(kv::task_error_detail(r.error()).find(name), std::string::npos);
}

TEST_F(Connect, StringWithoutHostFailsBothAttemptsAsInvalidConfiguration) {
    auto r = run("user=nobody dbname=postgres password=hunter2secret");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(kv::task_error_detail(r.error()).rfind("invalid configuration: ", 0), 0u) << kv::task_error_detail(r.error());
    EXPECT_EQ(kv::task_error_detail(r.error()).find("hunter2secret"), std::string::npos);
}

TEST(ConnectError, JoinsCausesAndRedactsTheConnectionString) {
    const std::string conn = "postgres://alice:s3cr3t-pw@db.example:5432/app";
    // The string itself, the same password in another URL, and a password
    // assignment: the three shapes in which a client text can carry a secret.
    auto e = kv::pg::PgError::connect("could not reach " + conn);
    e.caused_by("retrying postgres://alice:s3cr3t-pw@db2.example/app")
        .caused_by("sent password=s3cr3t-pw")
        .caused_by("Connection refused (os error 111) \n");
    auto t = kv::db::connect_error(e, conn);
    EXPECT_EQ(t.kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(kv::task_error_detail(t).rfind("error connecting to server: could not reach REDACTED: retrying ", 0), 0u) << kv::task_error_detail(t);
    EXPECT_EQ(kv::task_error_detail(t).find("s3cr3t-pw"), std::string::npos) << kv::task_error_detail(t);
    EXPECT_TRUE(kv::task_error_detail(t).ends_with(" Connection refused (os error 111)")) << kv::task_error_detail(t);

    const std::string kv_conn = "host=db user=bob password='p w!' dbname=x";
    auto k = kv::db::connect_error(kv::pg::PgError::io("sent password='p w!' somewhere"), kv_conn);
    EXPECT_EQ(kv::task_error_detail(k).find("p w!"), std::string::npos) << kv::task_error_detail(k);

    auto timeout = kv::db::connect_timeout_error();
    EXPECT_EQ(timeout.kind, TaskErrorKind::TimedOut);
    EXPECT_EQ(kv::fmt_task_error(timeout), "timed out: no connection within 15s");
}

// Every way of writing sslmode=require that the parser reads as such is a
// demand: against a server without TLS the TLS attempt's own error shows and
// no plain attempt follows (it would fail in the client and hide that error).
TEST_F(Connect, EveryFormTheParserReadsAsRequireDemandsTls) {
    const auto& pg = kvtest::cluster("nossl");
    auto user = pg.create_user(Auth::Scram, "demand");
    const std::string refused = "error performing TLS handshake: server does not support TLS";
    const std::string forms[] = {
        pg.keyvalue(user, "sslmode=require"),
        pg.keyvalue(user, "sslmode = require"),
        pg.keyvalue(user, "sslmode\t=\trequire"),
        pg.keyvalue(user, "sslmode='require'"),
        pg.keyvalue(user, "sslmode=requir\\e"),
        pg.keyvalue(user, "sslmode=disable sslmode=require"),
        pg.url(user, "sslmode=require"),
        pg.url(user, "sslmode=requir%65"),
        pg.url(user, "ssl%6Dode=require"),
        pg.url(user, "sslmode=prefer&sslmode=require"),
        pg.url(user, "ssl%6dode=%72equire"),
    };
    for (const auto& conn : forms) {
        auto r = run(conn);
        ASSERT_FALSE(r.has_value()) << conn;
        EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed) << conn;
        EXPECT_EQ(kv::task_error_detail(r.error()), refused) << conn;
    }
    EXPECT_EQ(pg.count_attempts(user.name), 0u) << pg.log_of(user.name);
}

// ------------------------------------------------------------------ where it failed

// Loopback ports nothing listens on: each bound to learn a free number, all
// closed once every number is known, so the numbers differ.
std::vector<int> closed_ports(std::size_t n) {
    std::vector<int> fds, ports;
    for (std::size_t i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

// A refused connection names the address and port it tried; with a host list,
// every place, each with its own cause, in the order tried.
TEST_F(Connect, RefusedConnectionsNameEveryPlaceTried) {
    const auto ports = closed_ports(2);
    const std::string a = "127.0.0.1:" + std::to_string(ports[0]), b = "127.0.0.1:" + std::to_string(ports[1]);
    const std::string refused = kv::os_error_text(ECONNREFUSED);
    const std::pair<std::string, std::string> cases[] = {
        {"host=127.0.0.1 port=" + std::to_string(ports[0]) + " user=u dbname=d",
         "connection failed: error connecting to server at " + a + ": " + refused},
        {"postgres://u@" + a + "," + b + "/d",
         "connection failed: error connecting to server at " + a + ": " + refused + "; at " + b + ": " + refused},
        {"host=::1,127.0.0.1 hostaddr=127.0.0.1,127.0.0.1 port=" + std::to_string(ports[0]) + "," +
             std::to_string(ports[1]) + " user=u dbname=d",
         "connection failed: error connecting to server at " + a + ": " + refused + "; at " + b + ": " + refused},
    };
    for (const auto& [conn, want] : cases) {
        auto r = run(conn);
        ASSERT_FALSE(r.has_value()) << conn;
        EXPECT_EQ(kv::fmt_task_error(r.error()), want) << conn;
    }
}

// ------------------------------------------------------------------ deadlines

TEST_F(Connect, SilentServerTimesOutTwiceAndEveryAttemptIsClosed) {
    SilentServer server;
    auto opts = options();
    opts.deadline = 300ms;
    auto r = run("host=127.0.0.1 port=" + std::to_string(server.port()) + " user=u dbname=d password=pw", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::fmt_task_error(r.error()), "timed out: no connection within 15s");
    // The listener may accept a connection only after the client gave it up.
    EXPECT_TRUE(eventually([&] { return server.accepted() >= 2; }));
    EXPECT_EQ(server.accepted(), 2);
    // Abandoning an attempt closes its socket: the server sees both ends go.
    EXPECT_TRUE(eventually([&] { return server.closed() == 2; })) << server.closed();
}

TEST_F(Connect, DemandedTlsTimesOutOnce) {
    SilentServer server;
    auto opts = options();
    opts.deadline = 300ms;
    auto r = run("postgres://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/d?sslmode=require", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::TimedOut);
    EXPECT_TRUE(eventually([&] { return server.accepted() >= 1; }));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_TRUE(eventually([&] { return server.closed() == 1; }));
}

// The deadline is taken when the attempt starts; when it is spent by then, no
// socket is opened at all.
TEST_F(Connect, DeadlineSpentBeforeTheSocketOpensNothing) {
    SilentServer server;
    auto opts = options();
    opts.deadline = std::chrono::nanoseconds(0);
    auto r = run("host=127.0.0.1 port=" + std::to_string(server.port()) + " user=u dbname=d", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::TimedOut);
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(Connect, ClientTimeoutShorterThanTheDeadlineWins) {
    SilentServer server;
    auto opts = options();
    opts.deadline = 20s;
    auto r = run("host=127.0.0.1 port=" + std::to_string(server.port()) + " user=u dbname=d connect_timeout=1", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
    EXPECT_EQ(kv::task_error_detail(r.error()).rfind("timeout waiting for server", 0), 0u) << kv::task_error_detail(r.error());
    EXPECT_TRUE(eventually([&] { return server.accepted() >= 2; }));
    EXPECT_EQ(server.accepted(), 2);
}

// The one test on the real clock: the program's own 15 s, with the trust store taken
// from the process environment (SSL_CERT_FILE is set for this test program).
TEST_F(Connect, RealDeadlineIsFifteenSeconds) {
    SilentServer server;
    auto started = std::chrono::steady_clock::now();
    auto r = run(kv::ConnectionSource::Url{"postgres://u@127.0.0.1:" + std::to_string(server.port()) +
                                           "/d?sslmode=require"},
                 std::nullopt, kv::db::ConnectOptions{});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::fmt_task_error(r.error()), "timed out: no connection within 15s");
    EXPECT_GE(took, 15s);
    EXPECT_TRUE(eventually([&] { return server.accepted() >= 1; }));
    EXPECT_EQ(server.accepted(), 1);
}

// The trust store is kept between connections and checked at each: a bundle
// installed after a failed connection counts at the very next one.
TEST_F(Connect, NewBundleCountsAtTheNextConnection) {
    const auto& pg = kvtest::cluster("main");
    auto user = pg.create_user(Auth::Scram, "bundle");
    kvtest::TempDir dir("kv-bundle");
    const std::string bundle = (dir / "bundle.pem").string();
    std::ofstream(bundle) << "no certificate yet\n";
    auto opts = options();
    opts.trust.env = [bundle](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return bundle;
        return std::nullopt;
    };
    ASSERT_TRUE(opts.trust.cache);
    const auto url = pg.url(user, "sslmode=require");
    auto r = run(url, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::task_error_detail(r.error()), kv::db::kNoRootsText);

    std::ofstream(bundle) << kvtest::read_file(kvtest::fixture().ca_file);
    r = run(url, opts);
    ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
    EXPECT_TRUE(r->tls_in_use());
    r = {};
}

TEST_F(Connect, ProcessEnvironmentSuppliesTheRoots) {
    const auto& pg = kvtest::cluster("main");
    auto user = pg.create_user(Auth::Scram, "env");
    {
        auto r = run(kv::ConnectionSource::Url{pg.url(user, "sslmode=require")}, std::nullopt, kv::db::ConnectOptions{});
        ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
        EXPECT_TRUE(r->tls_in_use());
    }
    EXPECT_EQ(pg.count_tls_logins(user.name), 1u);
}

// ------------------------------------------------------------------ driver tasks

TEST_F(Connect, DriverEndsWithTheLastHandle) {
    const auto& pg = kvtest::cluster("main");
    auto user = pg.create_user(Auth::Scram, "drv");
    {
        auto r = run(pg.url(user));
        ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
        EXPECT_EQ(simple(*r, "SELECT 1"), "SELECT 1");
    }
    // The handle is gone: the driver says goodbye and the server ends the session.
    EXPECT_TRUE(eventually([&] { return pg.count_log(user.name, "disconnection:") == 1; })) << pg.log_of(user.name);
}

TEST_F(Connect, HandleReportsAConnectionTheServerEnded) {
    const auto& pg = kvtest::cluster("badca");  // so the connection is a plain one
    auto user = pg.create_user(Auth::Scram, "term");
    auto r = run(pg.url(user));
    ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
    EXPECT_FALSE(r->tls_in_use());
    EXPECT_FALSE(r->is_closed());
    pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + user.name + "'");
    EXPECT_TRUE(eventually([&] { return r->is_closed(); }));
    r = std::unexpected(kv::TaskError{});
}

// ------------------------------------------------------------ trust store on demand

// The trust store is read once a server has agreed to TLS, and only then:
// never for sslmode=disable, a server that refuses TLS, or a Unix socket
// (where the server always refuses). Without roots, what shows is whatever
// ends the attempt first: the server's refusal, or the missing roots once it
// has agreed.
TEST_F(Connect, TrustStoreIsReadOnlyWhenTheServerAgreesToTls) {
    const std::string refused = "error performing TLS handshake: server does not support TLS";
    struct Case {
        const char* what;
        const char* cluster;
        std::string params;  // key=value words
        bool unix_socket;
        bool roots;
        std::size_t builds;
        std::string outcome;  // "tls", "plain", or the error's whole detail
    };
    const Case cases[] = {
        {"sslmode=disable", "main", "sslmode=disable", false, true, 0, "plain"},
        {"sslmode=disable, no roots", "main", "sslmode=disable", false, false, 0, "plain"},
        {"a server without TLS", "nossl", "", false, true, 0, "plain"},
        {"a Unix socket", "main", "", true, true, 0, "plain"},
        {"a Unix socket, TLS demanded", "main", "sslmode=require", true, true, 0, refused},
        {"a server without TLS, TLS demanded", "nossl", "sslmode=require", false, true, 0, refused},
        {"a server without TLS, TLS demanded, no roots", "nossl", "sslmode=require", false, false, 0, refused},
        {"a server that agrees", "main", "", false, true, 1, "tls"},
        {"a certificate that does not verify, then plain", "badca", "", false, true, 1, "plain"},
        {"a certificate for other names, then plain", "badname", "", false, true, 1, "plain"},
        {"a server that agrees, no roots, then plain", "main", "", false, false, 1, "plain"},
        {"a server that agrees, no roots, TLS demanded", "main", "sslmode=require", false, false, 1,
         std::string(kv::db::kNoRootsText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& pg = kvtest::cluster(c.cluster);
        auto user = pg.create_user(Auth::Trust, "ondemand");
        std::string conn = c.unix_socket ? "host=" + pg.socket_dir + " port=" + std::to_string(pg.port) +
                                               " user=" + user.name + " dbname=" + pg.database + " " + c.params
                                         : pg.keyvalue(user, c.params);
        auto opts = options(c.roots);
        auto cache = std::make_shared<kv::db::TrustStoreCache>();
        opts.trust.cache = cache;
        auto r = run(conn, opts);
        EXPECT_EQ(cache->builds(), c.builds);
        if (c.outcome == "tls" || c.outcome == "plain") {
            ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
            EXPECT_EQ(r->tls_in_use(), c.outcome == "tls");
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, TaskErrorKind::ConnectionFailed);
            EXPECT_EQ(kv::task_error_detail(r.error()), c.outcome);
        }
    }
}

// Hash links in SSL_CERT_DIR (as `openssl rehash` makes them) and a plain file
// in a directory without them both serve the root a real server's chain needs.
TEST_F(Connect, DirectoryRootsVerifyARealServer) {
    const auto& pg = kvtest::cluster("main");
    const std::string ca = kvtest::read_file(kvtest::fixture().ca_file);
    kvtest::TempDir tmp("kv-rootdir");
    // The CA's subject hash, as OpenSSL files it.
    std::string hash;
    {
        BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(x));
        hash = name;
        X509_free(x);
        BIO_free(bio);
    }
    std::filesystem::create_directories(tmp / "hashed");
    std::filesystem::create_directories(tmp / "plain");
    std::ofstream(tmp / "elsewhere.pem") << ca;
    std::filesystem::create_symlink(tmp / "elsewhere.pem", tmp / "hashed" / (hash + ".0"));
    std::ofstream(tmp / "plain" / "test-ca.crt") << ca;
    for (const char* dir : {"hashed", "plain"}) {
        SCOPED_TRACE(dir);
        auto user = pg.create_user(Auth::Scram, "rootdir");
        auto opts = options();
        const std::string path = (tmp / dir).string();
        opts.trust.env = [path](std::string_view name) -> std::optional<std::string> {
            if (name == "SSL_CERT_DIR") return path;
            return std::nullopt;
        };
        opts.trust.cache = std::make_shared<kv::db::TrustStoreCache>();
        auto r = run(pg.url(user, "sslmode=require"), opts);
        ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
        EXPECT_TRUE(r->tls_in_use());
        EXPECT_EQ(simple(*r, "SELECT 1"), "SELECT 1");
    }
}

}  // namespace
