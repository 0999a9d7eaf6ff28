// The client's error value and the texts of its kinds.
#include "pg/pg_error.h"

#include <array>
#include <utility>

namespace kv::pg {

namespace {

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
    return "error";
}

PgError with_cause(PgError e, std::string cause) {
    if (!cause.empty()) e.caused_by(std::move(cause));
    return e;
}

}  // namespace

std::string ErrorPosition::notation() const {
    std::string out = "character " + std::to_string(position);
    if (kind == Kind::Internal) {
        out += " of internal query \"";
        out += query;
        out += '"';
    }
    return out;
}

bool ServerError::is_fatal() const {
    const std::string& s = severity_nonlocalized ? *severity_nonlocalized : severity;
    return s == "FATAL" || s == "PANIC";
}

std::optional<std::size_t> ServerError::cut_length(char code) const {
    for (const auto& [c, length] : cut)
        if (c == code) return length;
    return std::nullopt;
}

PgError PgError::connect(std::string cause) { return with_cause(PgError(Kind::Connect), std::move(cause)); }
PgError PgError::tls(std::string cause) { return with_cause(PgError(Kind::Tls), std::move(cause)); }
PgError PgError::authentication(std::string cause) {
    return with_cause(PgError(Kind::Authentication), std::move(cause));
}
PgError PgError::config(std::string cause) { return with_cause(PgError(Kind::Config), std::move(cause)); }
PgError PgError::closed() { return PgError(Kind::Closed); }
PgError PgError::io(std::string cause) { return with_cause(PgError(Kind::Io), std::move(cause)); }
PgError PgError::unexpected_message(std::string cause) {
    return with_cause(PgError(Kind::UnexpectedMessage), std::move(cause));
}
PgError PgError::timeout() { return PgError(Kind::Timeout); }
PgError PgError::conn_string(std::string cause) { return with_cause(PgError(Kind::ConnString), std::move(cause)); }

PgError PgError::server(ServerError fields) {
    PgError e(Kind::Db);
    e.causes_.push_back(fields.severity + ": " + fields.message);
    e.server_ = std::make_shared<const ServerError>(std::move(fields));
    return e;
}

PgError PgError::from(const kv::Error& err, Kind fallback) {
    const auto& chain = err.chain();
    if (!chain.empty()) {
        for (const auto& [kind, text] : kTexts) {
            if (chain.front() == text && kind != Kind::Db) {
                PgError e(kind);
                e.causes_.assign(chain.begin() + 1, chain.end());
                return e;
            }
        }
    }
    PgError e(fallback);
    e.causes_ = chain;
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

PgError& PgError::caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
}

std::string PgError::full() const {
    std::string out(text());
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

kv::Error PgError::to_error() const {
    kv::Error e{std::string(text())};
    for (const auto& c : causes_) e.caused_by(c);
    return e;
}

bool operator==(const PgError& a, const PgError& b) {
    if (a.kind_ != b.kind_ || a.located_ != b.located_ || a.causes_ != b.causes_) return false;
    if (!a.server_ || !b.server_) return a.server_ == b.server_;
    return *a.server_ == *b.server_;
}

}  // namespace kv::pg
