// Start-up of one session over a connected stream (internal to the client).
#pragma once

#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/tls.h"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>

namespace kv::pg::detail {

// Runs TLS negotiation, the start-up message, authentication and the
// read-write check over `stream`, on the connection's strand (made from the
// stream's executor, see Strand). When `deadline` passes first, the stream is
// closed and the result is "timeout waiting for server".
asio::awaitable<PgResult<Connection>> startup(ByteStreamPtr stream, const ConnConfig& cfg, TlsOnDemand tls,
                                              std::string host,
                                              std::optional<std::chrono::steady_clock::time_point> deadline,
                                              HandlerConcurrency concurrency);

}  // namespace kv::pg::detail
