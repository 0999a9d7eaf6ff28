// Opens the socket the protocol runs over for one host entry: TCP (resolving
// the name unless a hostaddr is given, every address tried in order) or a
// Unix-domain socket. Trying several hosts, time-outs and TLS are the client's.
#pragma once

#include "pg/conninfo.h"
#include "pg/stream.h"
#include "util/error.h"

#include <chrono>
#include <optional>

namespace kv::pg {

struct TransportOptions {
    bool keepalives = true;
    std::optional<std::chrono::seconds> keepalives_idle;  // applied where the platform can

    static TransportOptions from(const ConnConfig& cfg) {
        return TransportOptions{cfg.keepalives, cfg.keepalives_idle};
    }
};

// TCP sockets get TCP_NODELAY and keep-alive as asked; every socket is
// close-on-exec. Unix sockets connect to "{dir}/.s.PGSQL.{port}".
// Fails with "error connecting to server" and the OS (or resolver) error text
// of the last address tried as the cause.
//
// Cancellation: when the awaiting coroutine is cancelled (for example by
// racing this against a timer with awaitable operators), the pending resolve
// or connect is aborted, the socket is closed, and an error is returned; no
// exception escapes.
asio::awaitable<Result<ByteStreamPtr>> open_transport(asio::any_io_executor ex, const HostSpec& host,
                                                     TransportOptions opts = {});

}  // namespace kv::pg
