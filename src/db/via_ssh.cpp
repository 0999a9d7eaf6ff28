#include "db/via_ssh.h"

#include "config/ssh_spec.h"
#include "db/open_session.h"
#include "db/deadline.h"
#include "db/io_thread.h"
#include "db/trust_store.h"
#include "sanitize/sanitize.h"
#include "util/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace kv::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TaskError append_ssh_stderr(const pg::PgError& error, std::string_view conn_str, const ssh::SshErrorText& text) {
    TaskError base = connect_error(error, conn_str);
    OutsideText said = text.said();
    if (said.empty()) return base;
    base.detail.append(" \u2014 ssh: ").append(said);
    return base;
}

namespace {

using Attempt = std::expected<pg::Connection, TaskError>;

// A start-up through the tunnel that failed before a server answered names
// the address as ssh was asked for it: a broken tunnel reads as the closed
// connection it is to the client, which alone would not say where it led.
pg::PgError through_jump_host(const pg::PgError& e, const std::string& host, std::uint16_t port) {
    pg::HostSpec target;
    target.host = host;
    target.port = port;
    const std::string place = target.place() + " through the jump host";
    switch (e.kind()) {
        case pg::PgError::Kind::Connect:
        case pg::PgError::Kind::Timeout: return pg::PgError(e).at(place);
        case pg::PgError::Kind::Closed:
        case pg::PgError::Kind::Io: {
            pg::PgError located = pg::PgError::connect(std::string(e.text()));
            located.at(place);
            for (const auto& c : e.causes()) located.caused_by(c);
            return located;
        }
        default: return e;
    }
}

// The connection's whole life: the driver owns the tunnel, so the child goes
// when the connection ends. Its outcome is nobody's business.
void start_driver(const asio::any_io_executor& ex, pg::Driver driver) {
    asio::co_spawn(
        ex,
        [d = std::move(driver)]() mutable -> asio::awaitable<void> { (void)co_await d.run(); },
        asio::detached);
}

// One attempt: a new tunnel, then the start-up over it.
asio::awaitable<Attempt> attempt(const pg::ConnConfig& settings, std::string_view conn_str, const SshSpec& spec,
                                 const std::string& program, const std::string& host, std::uint16_t port,
                                 const TrustSources* trust, std::chrono::milliseconds stderr_wait) {
    auto ex = co_await asio::this_coro::executor;
    auto tunnel = ssh::spawn_ssh_tunnel(ex, program, spec, host, port);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    ssh::SshErrorTextPtr said = (*tunnel)->error_text();

    // The trust store is read once the server has agreed to TLS.
    std::optional<AttemptTls> tls;
    if (trust) tls.emplace(*trust);
    // Named: g++ 12 destroys twice a temporary of a conditional inside co_await.
    pg::TlsOnDemand on_demand = tls ? tls->tls() : pg::TlsOnDemand();
    const auto concurrency =
        IoThread::serves(ex) ? pg::HandlerConcurrency::OneAtATime : pg::HandlerConcurrency::Concurrent;
    auto conn = co_await pg::connect_stream(std::move(*tunnel), settings, on_demand, host, concurrency);
    if (conn) co_return std::move(*conn);
    // Without roots the tunnel went with the failed start-up, at once, and
    // what ssh said does not belong to this error.
    if (tls && tls->failure()) co_return std::unexpected(*tls->failure());

    // Give the child's last words time to reach the text.
    asio::steady_timer wait(ex, stderr_wait);
    co_await wait.async_wait(asio::use_awaitable);
    co_return std::unexpected(append_ssh_stderr(through_jump_host(conn.error(), host, port), conn_str, *said));
}

}  // namespace

asio::awaitable<std::expected<pg::Client, TaskError>> connect_via_ssh(const pg::ConnConfig& settings,
                                                                      std::string conn_str, std::string ssh_text,
                                                                      ViaSshOptions options) {
    // Refusals of the entry: no connection is tried. The parser's messages
    // do not all say that they are about the jump host ("0 is not a port
    // number"), so the prefix does.
    auto spec = parse_ssh_spec(ssh_text);
    if (!spec)
        co_return std::unexpected(task_error(TaskErrorKind::ConnectionFailed, "jump host: " + spec.error(), conn_str));

    if (settings.hosts.empty())
        co_return std::unexpected(
            task_error(TaskErrorKind::ConnectionFailed, "the DSN names no host to tunnel to", conn_str));
    const pg::Host& first = settings.hosts.front();
    if (first.kind == pg::Host::Kind::Unix || (!first.name.empty() && first.name.front() == '/'))
        co_return std::unexpected(task_error(TaskErrorKind::ConnectionFailed,
                                             "a unix-socket DSN cannot go through an SSH tunnel \u2014 name the "
                                             "host and port the jump host can reach",
                                             conn_str));
    const std::string host = first.name;
    const std::uint16_t port = settings.ports.empty() ? pg::kDefaultPort : settings.ports.front();

    std::string program = options.program ? *options.program : [] {
        const char* v = std::getenv("KAVLIN_SSH_BIN");
        return ssh::ssh_program(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();

    auto run = [&](bool with_tls) -> asio::awaitable<Attempt> {
        auto r = co_await detail::within(
            attempt(settings, conn_str, *spec, program, host, port, with_tls ? &options.trust : nullptr,
                    options.stderr_wait),
            options.attempt_timeout);
        if (!r) co_return std::unexpected(connect_timeout_error());
        co_return std::move(*r);
    };

    auto first_try = co_await run(true);
    if (first_try) {
        start_driver(co_await asio::this_coro::executor, std::move(first_try->driver));
        co_return std::move(first_try->client);
    }
    if (demands_tls(settings)) co_return std::unexpected(std::move(first_try.error()));

    auto second_try = co_await run(false);
    if (second_try) {
        start_driver(co_await asio::this_coro::executor, std::move(second_try->driver));
        co_return std::move(second_try->client);
    }
    co_return std::unexpected(std::move(second_try.error()));
}

}  // namespace kv::db
