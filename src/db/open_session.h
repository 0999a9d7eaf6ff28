// Opening a database session: resolve and parse the connection string, then either
// go through the jump host or connect directly, TLS first and plain second unless
// the string demands TLS. The new connection's driver runs on a detached task.
#pragma once

#include "config/source.h"
#include "db/trust_store.h"
#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/pg_error.h"
#include "task_error/task_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv::db {

// Each attempt's bound, and the number the time-out text names.
inline constexpr std::chrono::seconds kConnectDeadline{15};

// Whether `cfg` forbids the plain fall-back (sslmode=require as the parser read
// it): a plain attempt would then only fail in the client and hide the TLS
// attempt's error.
bool demands_tls(const pg::ConnConfig& cfg);

struct ConnectOptions {
    // Each attempt's bound; only tests shorten it.
    std::chrono::steady_clock::duration deadline = kConnectDeadline;
    // Where the first attempt takes its roots from; only tests substitute it.
    TrustSources trust = TrustSources::system();
};

// The client handle of a new connection, or the error of the attempt that counts:
// the first one when the string demands TLS, otherwise the second one.
boost::asio::awaitable<std::expected<pg::Client, TaskError>> connect(ConnectionSource source,
                                                                     std::optional<std::string> ssh,
                                                                     ConnectOptions options = {});

// A failed connection: the client's own text and its causes joined by ": ",
// trimmed and redacted with the connection string as the secret.
TaskError connect_error(const pg::PgError& error, std::string_view conn_str);

// "no connection within 15s".
TaskError connect_timeout_error();

// Run a connection's driver to its end and drop its outcome: a connection that
// fails later is noticed by the next request through its closed handle.
boost::asio::awaitable<void> drive_tls_connection(pg::Driver driver);
boost::asio::awaitable<void> drive_plain_connection(pg::Driver driver);

// A connection string our own client cannot read is refused before a new
// database is tested by the health tool: that database could be watched but
// never queried. Nothing when the string reads, or when it cannot be resolved
// (the tool's run reports that).
std::optional<TaskError> unreadable_connection(const ConnectionSource& source);

}  // namespace kv::db
