// The PostgreSQL client's error: one short text of its own that says what went
// wrong from the client's point of view, a chain of causes beneath it, and, for
// errors the server sent, every field of the server's message.
#pragma once

#include "util/error.h"
#include "util/outside_text.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::pg {

// Where in a statement the server placed an error.
struct ErrorPosition {
    enum class Kind {
        Original,  // a character position (counted from 1) in the statement that was sent
        Internal,  // a position inside a query the server generated itself
    };
    Kind kind = Kind::Original;
    std::uint32_t position = 0;
    OutsideText query;  // the internal query's text, as the server sent it (Internal only)

    // "character N" or "character N of internal query \"...\"": how the
    // position reads when shown to a person.
    OutsideText notation() const;

    friend bool operator==(const ErrorPosition&, const ErrorPosition&) = default;
};

// The fields of an ErrorResponse (or NoticeResponse), as the server sent them:
// each text the raw start the client read of it (see proto::kErrorFieldWindow),
// its length and the bound a screen shows of it, so that it reaches a screen
// only redacted and cut. The two fields the client decides by are keys, which
// are matched and never shown.
struct ServerError {
    OutsideText severity;                 // S, localized ("ERROR", "FATAL", ...)
    std::optional<OutsideKey> severity_nonlocalized;  // V, for is_fatal alone
    OutsideKey code;                      // C, SQLSTATE
    OutsideText message;                  // M
    std::optional<OutsideText> detail;    // D
    std::optional<OutsideText> hint;      // H
    std::optional<ErrorPosition> position;  // P, or p with q
    std::optional<OutsideText> where;     // W
    std::optional<OutsideText> schema;    // s
    std::optional<OutsideText> table;     // t
    std::optional<OutsideText> column;    // c
    std::optional<OutsideText> datatype;  // d
    std::optional<OutsideText> constraint;  // n
    std::optional<OutsideText> file;      // F
    std::optional<std::uint32_t> line;    // L
    std::optional<OutsideText> routine;   // R

    // FATAL or PANIC: the server ends the session after sending it.
    bool is_fatal() const;

    friend bool operator==(const ServerError&, const ServerError&) = default;
};

class PgError {
public:
    enum class Kind {
        Connect,            // "error connecting to server"
        Tls,                // "error performing TLS handshake"
        Db,                 // "db error": the server answered with an ErrorResponse
        Authentication,     // "authentication error"
        Config,             // "invalid configuration"
        Closed,             // "connection closed"
        Io,                 // "error communicating with the server"
        UnexpectedMessage,  // "unexpected message from server"
        Timeout,            // "timeout waiting for server"
        ConnString,         // "invalid connection string"
    };

    static PgError connect(std::string cause);
    static PgError tls(std::string cause);
    static PgError server(ServerError fields);
    static PgError authentication(std::string cause);
    static PgError authentication(OutsideText cause);
    static PgError config(std::string cause);
    static PgError closed();
    static PgError io(std::string cause);
    static PgError unexpected_message(std::string cause = {});
    static PgError timeout();
    static PgError conn_string(std::string cause = {});
    // Takes over a kv::Error from a neighbour (connection-string parser,
    // transport): its first text decides the kind when it is one of ours,
    // otherwise `fallback` is the kind and the whole chain the causes.
    static PgError from(const kv::Error& e, Kind fallback);

    Kind kind() const { return kind_; }
    bool is_closed() const { return kind_ == Kind::Closed; }
    // The server's fields; null unless the server sent this error.
    const ServerError* server_error() const { return server_.get(); }

    // The client's own short text (one of the texts above, followed by
    // " at {place}" once at() named where), without causes.
    std::string_view text() const;
    // Names the place the failed attempt tried ("127.0.0.1:5433").
    PgError& at(std::string_view place);
    // The causes beneath the own text, outermost first. For a server error the
    // first cause is "{severity}: {message}", as the server sent them.
    const std::vector<OutsideText>& causes() const { return causes_; }
    // Appends a cause beneath the innermost one: words of the client's own
    // (what an error value shows ends with no white space), or a text that
    // quotes the server.
    PgError& caused_by(std::string_view own);
    PgError& caused_by(OutsideText cause);
    // The own text and its causes joined by ": ": outside text, since a cause
    // may quote the server.
    OutsideText full() const;

    friend bool operator==(const PgError& a, const PgError& b);

private:
    PgError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string located_;  // the own text with its place; empty until at()
    std::vector<OutsideText> causes_;
    std::shared_ptr<const ServerError> server_;
};

template <class T>
using PgResult = std::expected<T, PgError>;

inline std::unexpected<PgError> pg_fail(PgError e) { return std::unexpected(std::move(e)); }

}  // namespace kv::pg
