// Opening a database session through an ssh jump host: the PostgreSQL start-up
// runs over an ssh child's standard input and output instead of a socket.
#pragma once

#include "db/trust_store.h"
#include "pg/client.h"
#include "pg/conninfo.h"
#include "ssh/tunnel.h"
#include "task_error/task_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace kv::db {

struct ViaSshOptions {
    // Each attempt (spawn, start-up, authentication) must finish within this.
    std::chrono::milliseconds attempt_timeout{15000};
    // After a failed start-up, how long the child's last words may take to
    // reach the shared error text before it is read.
    std::chrono::milliseconds stderr_wait{150};
    // The ssh program; unset: KAVLIN_SSH_BIN, else "ssh".
    std::optional<std::string> program;
    // Where the TLS attempt takes its roots from.
    TrustSources trust = TrustSources::system();
};

// TLS first through one tunnel, then, unless the connection string demands
// TLS, a plain session through a second tunnel. On success the connection's
// driver (which owns the tunnel, and so the child) runs on a detached task and
// the client handle is returned.
boost::asio::awaitable<std::expected<pg::Client, TaskError>> connect_via_ssh(
    const pg::ConnConfig& settings, std::string conn_str, std::string ssh_text,
    ViaSshOptions options = {});

// The error of a failed start-up through a tunnel: connect_error's text, then
// " — ssh: " and what ssh wrote to its standard error (when not blank),
// trimmed and redacted with the connection string as the secret.
TaskError append_ssh_stderr(const pg::PgError& error, std::string_view conn_str,
                            const ssh::SshErrorText& text);

}  // namespace kv::db
