#include "db/open_session.h"

#include "db/deadline.h"
#include "db/io_thread.h"
#include "db/server_text.h"
#include "db/via_ssh.h"
#include "pg/conninfo.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace kv::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using Attempt = std::expected<pg::Connection, TaskError>;

// One attempt under `deadline`, with TLS when `trust` is given. Racing the client
// against the timer cancels the loser, and a cancelled client closes whatever it had
// opened; a connection that completes only as it is being cancelled is dropped with
// the race's result, so nothing of an abandoned attempt survives it.
asio::awaitable<Attempt> attempt(const pg::ConnConfig& cfg, const std::string& conn_str, Clock::time_point deadline,
                                 const TrustSources* trust) {
    auto ex = co_await asio::this_coro::executor;
    if (Clock::now() >= deadline) co_return std::unexpected(connect_timeout_error());
    // The trust store is read when the server has agreed to TLS, synchronously
    // and inside the attempt's time: a slow disk counts against it.
    std::optional<AttemptTls> tls;
    if (trust) tls.emplace(*trust);
    // Named: g++ 12 destroys twice a temporary of a conditional inside co_await.
    pg::TlsOnDemand on_demand = tls ? tls->tls() : pg::TlsOnDemand();
    const auto concurrency =
        IoThread::serves(ex) ? pg::HandlerConcurrency::OneAtATime : pg::HandlerConcurrency::Concurrent;
    auto done = co_await detail::within(pg::connect(ex, cfg, on_demand, concurrency), deadline - Clock::now());
    // Without roots the attempt ended there, whatever the clock says since.
    if (tls && tls->failure()) co_return std::unexpected(*tls->failure());
    if (!done) co_return std::unexpected(connect_timeout_error());
    if (!*done) co_return std::unexpected(connect_error(done->error(), conn_str));
    co_return std::move(**done);
}

asio::awaitable<void> drive(pg::Driver driver) {
    (void)co_await driver.run();
}

}  // namespace

bool demands_tls(const pg::ConnConfig& cfg) { return cfg.sslmode == pg::SslMode::Require; }

TaskError connect_error(const pg::PgError& error, std::string_view conn_str) {
    return task_error(TaskErrorKind::ConnectionFailed, client_error_text(error, conn_str), conn_str);
}

TaskError connect_timeout_error() {
    return task_error(TaskErrorKind::TimedOut, "no connection within " + std::to_string(kConnectDeadline.count()) + "s");
}

asio::awaitable<void> drive_tls_connection(pg::Driver driver) { return drive(std::move(driver)); }

asio::awaitable<void> drive_plain_connection(pg::Driver driver) { return drive(std::move(driver)); }

asio::awaitable<std::expected<pg::Client, TaskError>> connect(ConnectionSource source, std::optional<std::string> ssh,
                                                              ConnectOptions options) {
    auto resolved = resolve_profile_url(source);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const std::string conn_str = std::move(*resolved);

    // No connection can be made from a string the client cannot read. Its
    // cause names at most one plain word of the string (see parse_conninfo).
    auto cfg = pg::parse_conninfo(conn_str);
    if (!cfg) co_return std::unexpected(task_error(TaskErrorKind::ConnectionFailed, cfg.error().full(), conn_str));

    if (ssh) {
        ViaSshOptions via;
        via.attempt_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline);
        via.trust = options.trust;
        co_return co_await connect_via_ssh(*cfg, conn_str, std::move(*ssh), std::move(via));
    }

    auto ex = co_await asio::this_coro::executor;
    auto first = co_await attempt(*cfg, conn_str, Clock::now() + options.deadline, &options.trust);
    if (first) {
        asio::co_spawn(ex, drive_tls_connection(std::move(first->driver)), asio::detached);
        co_return std::move(first->client);
    }
    if (demands_tls(*cfg)) co_return std::unexpected(std::move(first.error()));

    auto second = co_await attempt(*cfg, conn_str, Clock::now() + options.deadline, nullptr);
    if (second) {
        asio::co_spawn(ex, drive_plain_connection(std::move(second->driver)), asio::detached);
        co_return std::move(second->client);
    }
    co_return std::unexpected(std::move(second.error()));
}

std::optional<TaskError> unreadable_connection(const ConnectionSource& source) {
    auto url = resolve_profile_url(source);
    if (!url) return std::nullopt;
    auto parsed = pg::parse_conninfo(*url);
    if (parsed) return std::nullopt;
    return task_error(TaskErrorKind::BadInvocation, parsed.error().full(), *url);
}

}  // namespace kv::db
