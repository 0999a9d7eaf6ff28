/*
 * Tests open_transport, which opens a byte stream to a HostSpec, against real loopback TCP and
 * Unix listeners. Each test spawns the coroutine on the fixture's io_context and runs that context
 * until no work remains, then inspects the Result. On success, it recovers the socket by casting
 * to AsioStream, checks its options with getsockopt and fcntl, and reads a write through the
 * stream back from the accepted peer. On failure, it compares the error text with the OS message
 * for the expected errno.
 */
#include "pg/asio_stream.h"
#include "pg/transport.h"

#include "util/error.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kv::pg;
using kv::Result;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// A descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Swapping hands the old descriptor to the moved-from object, so it is closed when that
        // object is destroyed rather than at assignment.
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A loopback TCP socket bound to a free port; listening unless told otherwise.
struct TcpListener {
    Fd sock;
    std::uint16_t port = 0;
    explicit TcpListener(bool listen = true, int backlog = 16) : sock(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is zero from the value-initialisation, so the kernel picks a free port, which
        // getsockname then reads back.
        EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // A socket that is bound but not listening holds the port, so connects to it are refused.
        if (listen) {
            EXPECT_EQ(::listen(sock.fd, backlog), 0);
        }
    }
    Fd accept() { return Fd(::accept(sock.fd, nullptr, nullptr)); }
};

// A Unix listener at "{dir}/.s.PGSQL.{port}" in a fresh temp directory.
struct UnixListener {
    kvtest::TempDir tmp{"kv-transport"};
    std::string dir = tmp.path().string();
    Fd sock;
    explicit UnixListener(std::uint16_t port) {
        sock = Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + "/.s.PGSQL." + std::to_string(port);
        // snprintf keeps the copy inside sun_path and null-terminated; a longer path would be
        // silently cut short.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(sock.fd, 4), 0);
    }
    Fd accept() { return Fd(::accept(sock.fd, nullptr, nullptr)); }
};

HostSpec tcp_host(std::string host, std::uint16_t port, std::string hostaddr = "") {
    // Fields are kind, host, hostaddr, port; an empty hostaddr leaves the host name to be
    // resolved.
    return HostSpec{Host::Kind::Tcp, std::move(host), std::move(hostaddr), port};
}

// The reference dynamic_cast throws std::bad_cast if the stream is not an AsioStream over a TCP
// socket, which fails the test.
int tcp_fd(ByteStream& s) { return dynamic_cast<AsioStream<tcp::socket>&>(s).inner().native_handle(); }

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Streams are bound to the fixture's io_context, which outlives them.
class PgTransport : public testing::Test {
protected:
    asio::io_context ctx;

    Result<ByteStreamPtr> open(const HostSpec& host, TransportOptions opts = {}) {
        std::optional<Result<ByteStreamPtr>> out;
        // Rethrowing in the completion handler makes an exception from open_transport escape
        // ctx.run() into the test. The optional stays empty only if the handler never ran.
        asio::co_spawn(ctx, open_transport(ctx.get_executor(), host, opts),
                       [&](std::exception_ptr e, Result<ByteStreamPtr> r) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(r);
                       });
        // restart is needed because an earlier run() that ran out of work leaves the context
        // stopped.
        ctx.restart();
        ctx.run();
        return std::move(*out);
    }

    // Writes through the stream and reads it on the server's side, so the
    // stream is known to reach that peer.
    void expect_reaches(ByteStream& s, int peer) {
        const std::string msg = "ping";
        bool wrote = false;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto r = co_await s.write_some(std::as_bytes(std::span(msg)));
                // A short write counts as failure, since the peer check expects all four bytes.
                wrote = !r.ec && r.n == msg.size();
            },
            asio::detached);
        ctx.restart();
        ctx.run();
        ASSERT_TRUE(wrote);
        char buf[8] = {};
        // This recv blocks until the bytes arrive; the buffer has room to spare for "ping".
        ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), static_cast<ssize_t>(msg.size()));
        EXPECT_EQ(std::string(buf, msg.size()), msg);
    }
};

TEST_F(PgTransport, TcpByNameConnectsWithSocketOptions) {
    TcpListener l;
    // Keepalives are on with a 42-second idle time, which is read back through TCP_KEEPIDLE where
    // the platform defines it.
    auto s = open(tcp_host("localhost", l.port), TransportOptions{true, std::chrono::seconds(42)});
    ASSERT_TRUE(s) << s.error().full();
    Fd peer = l.accept();
    int fd = tcp_fd(**s);
    EXPECT_TRUE(cloexec(fd));
    EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
#ifdef TCP_KEEPIDLE
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 42);
#endif
    expect_reaches(**s, peer.fd);
}

TEST_F(PgTransport, KeepalivesOffLeavesThemOff) {
    TcpListener l;
    auto s = open(tcp_host("127.0.0.1", l.port), TransportOptions{false, std::chrono::seconds(42)});
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(int_option(tcp_fd(**s), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(int_option(tcp_fd(**s), IPPROTO_TCP, TCP_NODELAY), 0);
}

// The host name is only for certificate checks then; it must not be looked up.
TEST_F(PgTransport, HostaddrSkipsResolution) {
    TcpListener l;
    // The .invalid domain is reserved and never resolves, so a successful connect shows that
    // hostaddr was used.
    auto s = open(tcp_host("db.invalid", l.port, "127.0.0.1"));
    ASSERT_TRUE(s) << s.error().full();
    Fd peer = l.accept();
    expect_reaches(**s, peer.fd);
}

TEST_F(PgTransport, RefusedGivesTheOsError) {
    TcpListener bound_not_listening(false);
    auto s = open(tcp_host("127.0.0.1", bound_not_listening.port));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "error connecting to server: " + kv::os_error_text(ECONNREFUSED));
}

TEST_F(PgTransport, UnresolvableNameFails) {
    auto s = open(tcp_host("no-such-host.invalid", 5432));
    ASSERT_FALSE(s);
    // There is one context message plus the resolver's own text. That text varies by system, so
    // only its presence is checked.
    ASSERT_EQ(s.error().chain().size(), 2u) << s.error().full();
    EXPECT_EQ(s.error().what(), "error connecting to server");
    EXPECT_FALSE(s.error().chain()[1].empty());
}

TEST_F(PgTransport, UnixSocketInDirectory) {
    // Here 6543 only names the socket file; no TCP port is involved.
    UnixListener l(6543);
    auto s = open(HostSpec{Host::Kind::Unix, l.dir, "", 6543});
    ASSERT_TRUE(s) << s.error().full();
    Fd peer = l.accept();
    auto& sock = dynamic_cast<AsioStream<local::socket>&>(**s);
    EXPECT_TRUE(cloexec(sock.inner().native_handle()));
    expect_reaches(**s, peer.fd);
}

TEST_F(PgTransport, UnixSocketErrors) {
    UnixListener l(6543);
    struct Case {
        HostSpec host;
        int err;
    } cases[] = {
        {{Host::Kind::Unix, l.dir, "", 6544}, ENOENT},                          // no server on that port
        {{Host::Kind::Unix, "/" + std::string(200, 'd'), "", 5432}, ENAMETOOLONG},  // longer than sun_path
    };
    for (const auto& c : cases) {
        // The second case expects ENAMETOOLONG, so an over-long directory must be rejected rather
        // than truncated.
        auto s = open(c.host);
        ASSERT_FALSE(s) << c.host.host;
        EXPECT_EQ(s.error().full(), "error connecting to server: " + kv::os_error_text(c.err));
    }
}

// A connect that never completes (the listener's queue is full, so the
// kernel drops our SYN) must end when the caller gives up, with an error
// value rather than an exception, and leave nothing behind.
TEST_F(PgTransport, CancelledConnectEndsWithError) {
    using namespace asio::experimental::awaitable_operators;
    // With a backlog of 0, the four connects below fill the accept queue. None is ever accepted,
    // so a further SYN goes unanswered.
    TcpListener l(true, 0);
    std::vector<Fd> fillers;
    for (int i = 0; i < 4; ++i) {
        Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(l.port);
        (void)::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(f));
    }

    // What open_transport itself did: an exception would be swallowed by the
    // race, so it is recorded here.
    std::string outcome = "still running";
    // outcome keeps "still running" if the coroutine is torn down before it assigns, so a leak or
    // hang shows up in the final check.
    auto attempt = [&]() -> asio::awaitable<void> {
        try {
            auto r = co_await open_transport(ctx.get_executor(), tcp_host("127.0.0.1", l.port));
            outcome = r ? "connected" : r.error().full();
        } catch (const std::exception& e) {
            outcome = std::string("threw ") + e.what();
        }
    };
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ctx, std::chrono::milliseconds(200));
            // The || operator cancels whichever side is still running once the other finishes.
            // After 200 ms the timer wins, and open_transport must turn the cancellation into an
            // ECANCELED error value.
            co_await (attempt() || timer.async_wait(asio::use_awaitable));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ctx.restart();
    ctx.run();
    // This also proves that no exception escaped open_transport, since one would have set outcome
    // to "threw ...".
    EXPECT_EQ(outcome, "error connecting to server: " + kv::os_error_text(ECANCELED));
}

}  // namespace
