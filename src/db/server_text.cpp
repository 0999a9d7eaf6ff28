/*
 * Turns a pg::PgError into the OutsideText shown for it: either the whole cause chain, or the
 * server's message with its position and hint.
 */
#include "db/server_text.h"

namespace kv::db {

OutsideText client_error_text(const pg::PgError& error, std::optional<std::string_view> secret) {
    OutsideText text = error.full();
    if (secret) text.hiding(*secret);
    return text;
}

OutsideText describe_query_error(const pg::PgError& error) {
    const pg::ServerError* se = error.server_error();
    // An error with no server part has no position or hint, so the client's own text is read in as
    // outside text instead.
    if (!se) return OutsideText::read(error.text());
    OutsideText text = se->message;
    if (se->position) text.append(" (at ").append(se->position->notation()).append(")");
    if (se->hint) text.append(" \u2014 ").append(*se->hint);
    return text;
}

}  // namespace kv::db
