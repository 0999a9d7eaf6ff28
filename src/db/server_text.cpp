#include "db/server_text.h"

#include "pg/proto.h"

namespace kv::db {
static_assert(pg::proto::kErrorFieldWindow == outside_window(pg::proto::kErrorFieldBytes),
              "the client keeps the window the one path reads");
}  // namespace kv::db

namespace kv::db {

std::string server_field(const pg::ServerError& e, char code, std::string_view field, const Redactor& redact) {
    const std::size_t length = e.cut_length(code).value_or(field.size());
    return outside_text(field, length, pg::proto::kErrorFieldBytes, redact);
}

std::string client_error_text(const pg::PgError& error, std::optional<std::string_view> secret) {
    std::string text(error.text());
    const pg::ServerError* se = error.server_error();
    const auto& causes = error.causes();
    for (std::size_t i = 0; i < causes.size(); ++i) {
        text += ": ";
        // A server error's first cause is its severity and message, as sent.
        if (se && i == 0) {
            const Redactor redact(session_secrets(), secret);
            text += server_field(*se, 'S', se->severity, redact) + ": " + server_field(*se, 'M', se->message, redact);
        } else {
            text += causes[i];
        }
    }
    return text;
}

std::string describe_query_error(const pg::PgError& error) {
    const pg::ServerError* se = error.server_error();
    if (!se) return std::string(error.text());
    const Redactor redact(session_secrets(), std::nullopt);
    std::string text = server_field(*se, 'M', se->message, redact);
    if (se->position) {
        pg::ErrorPosition shown = *se->position;
        if (shown.kind == pg::ErrorPosition::Kind::Internal) shown.query = server_field(*se, 'q', shown.query, redact);
        text += " (at " + shown.notation() + ")";
    }
    if (se->hint) text += " \u2014 " + server_field(*se, 'H', *se->hint, redact);
    return text;
}

}  // namespace kv::db
