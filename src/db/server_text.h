// What the screen may show of a server's error: each field through the one
// path of outside text, redacted with every secret the session knows and cut
// at the field's bound.
#pragma once

#include "pg/pg_error.h"
#include "sanitize/sanitize.h"

#include <optional>
#include <string>
#include <string_view>

namespace kv::db {

// Field `code` of `e`, whose text is `field` (the start the client kept of it).
std::string server_field(const pg::ServerError& e, char code, std::string_view field, const Redactor& redact);

// The error's own text and its causes joined by ": ", a server's
// "{severity}: {message}" shown as server_field shows each, redacted with the
// session's secrets and `secret`, the connection string the attempt used.
std::string client_error_text(const pg::PgError& error, std::optional<std::string_view> secret = std::nullopt);

// The text shown for a failed statement: the server's message, " (at {position})"
// and " — {hint}" when it gave them; the client's own text for other errors.
std::string describe_query_error(const pg::PgError& error);

}  // namespace kv::db
