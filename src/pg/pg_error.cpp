// The client's error value and the texts of its kinds.
#include "pg/pg_error.h"

#include "util/utf8.h"

#include <array>
#include <utility>

namespace kv::pg {

namespace {

// Order follows Kind. kind_text and from both scan this linearly, so a kind left out of it would
// read as plain "error" and could never be recognised by from.
constexpr std::array<std::pair<PgError::Kind, std::string_view>, 10> kTexts{{
    {PgError::Kind::Connect, "error connecting to server"},
    {PgError::Kind::Tls, "error performing TLS handshake"},
    {PgError::Kind::Db, "db error"},
    {PgError::Kind::Authentication, "authentication error"},
    {PgError::Kind::Config, "invalid configuration"},
    {PgError::Kind::Closed, "connection closed"},
    {PgError::Kind::Io, "error communicating with the server"},
    {PgError::Kind::UnexpectedMessage, "unexpected message from server"},
    {PgError::Kind::Timeout, "timeout waiting for server"},
    {PgError::Kind::ConnString, "invalid connection string"},
}};

std::string_view kind_text(PgError::Kind kind) {
    for (const auto& [k, text] : kTexts)
        if (k == kind) return text;
    // Reached only for a kind that has no entry in kTexts.
    return "error";
}

PgError with_cause(PgError e, std::string_view cause) {
    // An empty cause adds nothing, so a factory called with "" leaves causes_ empty, and full() is
    // then just the kind text.
    if (!cause.empty()) e.caused_by(cause);
    return e;
}

}  // namespace

OutsideText ErrorPosition::notation() const {
    // The position is written in decimal, so 12 reads "character 12". For an Internal position the
    // generated query follows in quotes.
    OutsideText out = OutsideText::read("character " + std::to_string(position));
    if (kind == Kind::Internal) out.append(" of internal query \"").append(query).append("\"");
    return out;
}

bool ServerError::is_fatal() const {
    // The nonlocalized V field is trusted first, since S may be translated. S is matched only when
    // V was not sent.
    if (severity_nonlocalized) return severity_nonlocalized->is("FATAL") || severity_nonlocalized->is("PANIC");
    return severity.is("FATAL") || severity.is("PANIC");
}

PgError PgError::connect(std::string cause) { return with_cause(PgError(Kind::Connect), cause); }
PgError PgError::tls(std::string cause) { return with_cause(PgError(Kind::Tls), cause); }
PgError PgError::authentication(std::string cause) {
    return with_cause(PgError(Kind::Authentication), cause);
}
PgError PgError::authentication(OutsideText cause) {
    PgError e(Kind::Authentication);
    // Unlike the string overload, the text is kept as given, without trimming.
    if (!cause.empty()) e.caused_by(std::move(cause));
    return e;
}
PgError PgError::config(std::string cause) { return with_cause(PgError(Kind::Config), cause); }
PgError PgError::closed() { return PgError(Kind::Closed); }
PgError PgError::io(std::string cause) { return with_cause(PgError(Kind::Io), cause); }
PgError PgError::unexpected_message(std::string cause) {
    return with_cause(PgError(Kind::UnexpectedMessage), cause);
}
PgError PgError::timeout() { return PgError(Kind::Timeout); }
PgError PgError::conn_string(std::string cause) { return with_cause(PgError(Kind::ConnString), cause); }

PgError PgError::server(ServerError fields) {
    PgError e(Kind::Db);
    // Severity "ERROR" and message "x" give the first cause "ERROR: x". The fields go into a
    // shared_ptr, so copies of this error share one ServerError.
    e.causes_.push_back(fields.severity + ": " + fields.message);
    e.server_ = std::make_shared<const ServerError>(std::move(fields));
    return e;
}

PgError PgError::from(const kv::Error& err, Kind fallback) {
    const auto& chain = err.chain();
    if (!chain.empty()) {
        for (const auto& [kind, text] : kTexts) {
            // A leading text of our own means the error was already a PgError, so "connection
            // closed" followed by "eof" becomes Closed with the single cause "eof". Db is skipped
            // because its server fields cannot be rebuilt from a chain.
            if (chain.front() == text && kind != Kind::Db) {
                PgError e(kind);
                for (auto c = chain.begin() + 1; c != chain.end(); ++c) e.caused_by(*c);
                return e;
            }
        }
    }
    PgError e(fallback);
    for (const auto& c : chain) e.caused_by(c);
    return e;
}

std::string_view PgError::text() const {
    if (!located_.empty()) return located_;
    return kind_text(kind_);
}

PgError& PgError::at(std::string_view place) {
    located_ = std::string(kind_text(kind_)) + " at " + std::string(place);
    return *this;
}

PgError& PgError::caused_by(std::string_view own) {
    causes_.push_back(OutsideText::read(utf8::trim(own)));
    return *this;
}

PgError& PgError::caused_by(OutsideText cause) {
    causes_.push_back(std::move(cause));
    return *this;
}

OutsideText PgError::full() const {
    OutsideText out = OutsideText::read(text());
    // An Io error with the cause "reset" gives "error communicating with the server: reset".
    for (const auto& c : causes_) out.append(": ").append(c);
    return out;
}

bool operator==(const PgError& a, const PgError& b) {
    if (a.kind_ != b.kind_ || a.located_ != b.located_ || a.causes_ != b.causes_) return false;
    // When either side lacks server fields, the two are equal only if both lack them. Otherwise
    // the fields are compared by value, not by pointer.
    if (!a.server_ || !b.server_) return a.server_ == b.server_;
    return *a.server_ == *b.server_;
}

}  // namespace kv::pg
