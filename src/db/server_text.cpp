#include "db/server_text.h"

#include "pg/proto.h"
#include "util/utf8.h"

namespace kv::db {
static_assert(pg::proto::kErrorFieldWindow == outside_window(pg::proto::kErrorFieldBytes),
              "the client keeps the window the one path reads");
}  // namespace kv::db

namespace kv::db {

OutsideText server_field(const pg::ServerError& e, char code, std::string_view field) {
    const std::size_t length = e.cut_length(code).value_or(field.size());
    return OutsideText(field, length, pg::proto::kErrorFieldBytes);
}

OutsideText client_error_text(const pg::PgError& error, std::optional<std::string_view> secret) {
    OutsideText text = OutsideText::read(error.text());
    const pg::ServerError* se = error.server_error();
    const auto& causes = error.causes();
    for (std::size_t i = 0; i < causes.size(); ++i) {
        text.append(": ");
        // A server error's first cause is its severity and message, as sent.
        if (se && i == 0)
            text.append(server_field(*se, 'S', se->severity)).append(": ").append(server_field(*se, 'M', se->message));
        else if (i + 1 == causes.size())
            text.append(utf8::trim(causes[i]));  // what an error value shows ends with no white space
        else
            text.append(causes[i]);
    }
    if (secret) text.hiding(*secret);
    return text;
}

OutsideText describe_query_error(const pg::PgError& error) {
    const pg::ServerError* se = error.server_error();
    if (!se) return OutsideText::read(error.text());
    OutsideText text = server_field(*se, 'M', se->message);
    if (const auto& at = se->position) {
        pg::ErrorPosition own = *at;
        own.query.clear();
        if (at->kind == pg::ErrorPosition::Kind::Internal) {
            // The notation around the query is the client's; the query is the server's.
            std::string notation = own.notation();
            notation.pop_back();
            text.append(" (at " + notation).append(server_field(*se, 'q', at->query)).append("\")");
        } else {
            text.append(" (at " + own.notation() + ")");
        }
    }
    if (se->hint) text.append(" \u2014 ").append(server_field(*se, 'H', *se->hint));
    return text;
}

}  // namespace kv::db
