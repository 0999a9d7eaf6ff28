// A server's error as the texts shown for it: the client holds each field as
// outside text, redacted and cut at the field's bound only when shown.
#pragma once

#include "pg/pg_error.h"
#include "util/outside_text.h"

#include <optional>
#include <string_view>

namespace kv::db {

// The error's own text and its causes joined by ": ", a server's
// "{severity}: {message}" as the client holds each, hidden when shown with
// `secret` too, the connection string the attempt used.
OutsideText client_error_text(const pg::PgError& error, std::optional<std::string_view> secret = std::nullopt);

// The text shown for a failed statement: the server's message, " (at {position})"
// and " — {hint}" when it gave them; the client's own text for other errors.
OutsideText describe_query_error(const pg::PgError& error);

}  // namespace kv::db
