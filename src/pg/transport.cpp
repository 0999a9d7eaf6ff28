// Socket set-up for one host entry. Sockets are created here rather than by
// Asio so they are close-on-exec from the first instant: the program spawns
// children (ssh, the companion tools) from other threads at any time.
#include "pg/transport.h"

#include "pg/asio_stream.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kv::pg {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

Error connect_error(const error_code& ec) {
    std::string cause = ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message();
    return Error("error connecting to server").caused_by(std::move(cause));
}

Error connect_error(int err) { return Error("error connecting to server").caused_by(os_error_text(err)); }

// A new stream socket that is close-on-exec, or -errno.
int cloexec_socket(int family) {
#ifdef SOCK_CLOEXEC
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
#else
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -errno;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
#endif
#ifdef SO_NOSIGPIPE
    // What Asio does for sockets it creates on the BSDs: a write to a closed
    // peer then fails with EPIPE instead of raising SIGPIPE.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

template <class Socket, class Protocol>
Result<void> adopt(Socket& sock, const Protocol& protocol, int family) {
    int fd = cloexec_socket(family);
    if (fd < 0) return fail(connect_error(-fd));
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return fail(connect_error(ec));
    }
    return {};
}

Result<void> tune_tcp(tcp::socket& sock, const TransportOptions& opts) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (!ec) sock.set_option(asio::socket_base::keep_alive(opts.keepalives), ec);
    if (ec) return fail(connect_error(ec));
    if (opts.keepalives && opts.keepalives_idle) {
        int secs = static_cast<int>(opts.keepalives_idle->count());
        int rc = 0;
#if defined(TCP_KEEPIDLE)
        rc = ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
        rc = ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#else
        (void)secs;
#endif
        if (rc < 0) return fail(connect_error(errno));
    }
    return {};
}

Result<void> unix_path(const HostSpec& host, local::endpoint& ep) {
    std::string path = host.host + "/.s.PGSQL." + std::to_string(host.port);
    // sun_path is short (104 bytes on FreeBSD); Asio reports a longer path by throwing.
    try {
        ep = local::endpoint(path);
    } catch (const boost::system::system_error& e) {
        return fail(connect_error(e.code()));
    }
    return {};
}

}  // namespace

// One coroutine with no nested awaitables: after a cancellation Asio throws
// from the next co_await of anything but the cancellation state, so the state
// is checked before every operation and an error returned instead.
asio::awaitable<Result<ByteStreamPtr>> open_transport(asio::any_io_executor ex, const HostSpec& host,
                                                     TransportOptions opts) {
    auto state = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&] { return state.cancelled() != asio::cancellation_type::none; };
    auto aborted = [] { return fail(connect_error(asio::error::operation_aborted)); };

    if (host.kind == Host::Kind::Unix && host.hostaddr.empty()) {
        local::endpoint ep;
        if (auto r = unix_path(host, ep); !r) co_return fail(r.error());
        local::socket sock(ex);
        if (auto r = adopt(sock, local(), AF_UNIX); !r) co_return fail(r.error());
        if (cancelled()) co_return aborted();
        auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(connect_error(ec));
        co_return ByteStreamPtr(std::make_unique<AsioStream<local::socket>>(std::move(sock)));
    }

    std::vector<tcp::endpoint> endpoints;
    if (!host.hostaddr.empty()) {
        error_code ec;
        auto addr = asio::ip::make_address(host.hostaddr, ec);
        if (ec) co_return fail(connect_error(ec));
        endpoints.emplace_back(addr, host.port);
    } else {
        if (host.host.empty()) co_return fail(Error("error connecting to server").caused_by("host missing"));
        if (cancelled()) co_return aborted();
        // Asio cannot interrupt a lookup: getaddrinfo runs to its end on the
        // resolver's own thread, however long the name servers take. So the
        // answer comes through a channel, and only the channel is awaited: a
        // caller that gives up is answered at once, and the lookup finishes
        // unobserved.
        using Answer = asio::experimental::concurrent_channel<void(error_code, error_code, tcp::resolver::results_type)>;
        auto answer = std::make_shared<Answer>(ex, 1);
        tcp::resolver resolver(ex);
        resolver.async_resolve(host.host, std::to_string(host.port), tcp::resolver::numeric_service,
                               [answer](error_code ec, tcp::resolver::results_type results) {
                                   answer->try_send(error_code{}, ec, std::move(results));
                               });
        auto [wait_ec, ec, results] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return aborted();
        if (ec) co_return fail(connect_error(ec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return fail(connect_error(asio::error::host_not_found));
    }

    // Every address in resolver order; the last failure is the one reported.
    Error last("error connecting to server");
    for (const auto& ep : endpoints) {
        if (cancelled()) co_return aborted();
        tcp::socket sock(ex);
        if (auto r = adopt(sock, ep.protocol(), ep.protocol().family()); !r) {
            last = r.error();
            continue;
        }
        auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            last = connect_error(ec);
            continue;
        }
        if (auto r = tune_tcp(sock, opts); !r) {
            last = r.error();
            continue;
        }
        co_return ByteStreamPtr(std::make_unique<AsioStream<tcp::socket>>(std::move(sock)));
    }
    co_return fail(std::move(last));
}

}  // namespace kv::pg
