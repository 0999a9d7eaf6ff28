// The TLS configuration a database connection verifies its server with: a trust
// store built afresh for every connection from SSL_CERT_FILE / SSL_CERT_DIR, or else
// from the places FreeBSD keeps the system's certificate bundle.
#pragma once

#include "pg/tls.h"
#include "task_error/task_error.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {

// Where the roots come from. The real program uses the process environment and the
// FreeBSD defaults; tests substitute both instead of touching either.
struct TrustSources {
    // The value of an environment variable, or nullopt when it is unset.
    std::function<std::optional<std::string>(std::string_view)> env;
    // Consulted only when the environment names no source; each only if it exists.
    std::string default_bundle = "/usr/local/etc/ssl/cert.pem";
    std::vector<std::string> default_dirs = {"/etc/ssl/certs", "/usr/local/share/certs"};

    static TrustSources system();
};

inline constexpr std::string_view kNoRootsText =
    "no system certificate roots found, so a TLS connection cannot be verified";

// The DER encodings of every certificate the sources hold, sorted and without
// duplicates. Unreadable files and directories and malformed PEM only shrink the
// result; nothing is reported.
std::vector<std::vector<unsigned char>> load_trust_roots(const TrustSources& sources);

// The connector for one connection, or a ConnectionFailed error when no root could
// be loaded as a trust anchor.
std::expected<pg::TlsConnector, TaskError> tls_client_config(const TrustSources& sources);
std::expected<pg::TlsConnector, TaskError> tls_client_config();

namespace detail {
// The CERTIFICATE sections of a PEM text, decoded; other sections, text outside
// sections and malformed sections are skipped.
std::vector<std::vector<unsigned char>> pem_certificates(std::string_view text);
}  // namespace detail

}  // namespace kv::db
