// The TLS configuration a database connection verifies its server with: a trust
// store from SSL_CERT_FILE / SSL_CERT_DIR, or else from the places FreeBSD keeps
// the system's certificate bundle, made only for a connection whose server has
// agreed to TLS and checked for changes each time.
#pragma once

#include "pg/tls.h"
#include "task_error/task_error.h"

#include <expected>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {

class TrustStoreCache;

// Where the roots come from. The real program uses the process environment and the
// FreeBSD defaults; tests substitute both instead of touching either.
struct TrustSources {
    // The value of an environment variable, or nullopt when it is unset.
    std::function<std::optional<std::string>(std::string_view)> env;
    // Consulted only when the environment names no source; each only if it exists.
    std::string default_bundle = "/usr/local/etc/ssl/cert.pem";
    std::vector<std::string> default_dirs = {"/etc/ssl/certs", "/usr/local/share/certs"};
    // Where the built configuration is kept between connections; none: it is
    // built from the files at every call.
    std::shared_ptr<TrustStoreCache> cache;

    // The process environment, the FreeBSD places and the process's cache.
    static TrustSources system();
};

// The configuration last built, kept with the identity of everything it was
// built from: which sources the environment chose, the bundle's device, inode,
// size and times, each directory's listing and the same of every entry. Each
// call checks that with stat alone and rebuilds only when something differs,
// so a corrected bundle or a newly installed certificate counts from the next
// connection on. A rebuild reads again only the files whose identity changed.
// Any thread.
class TrustStoreCache {
public:
    TrustStoreCache();
    ~TrustStoreCache();
    TrustStoreCache(const TrustStoreCache&) = delete;
    TrustStoreCache& operator=(const TrustStoreCache&) = delete;

    // As tls_client_config(sources) without a cache, from the files or kept.
    std::expected<pg::TlsConnector, TaskError> config(const TrustSources& sources);
    // How many times the configuration was built from the files.
    std::size_t builds() const;
    // How many files builds have read whole; one whose identity is unchanged
    // since the last build is not read again.
    std::size_t files_read() const;

    // The one the program's connections share.
    static const std::shared_ptr<TrustStoreCache>& process();

private:
    struct Kept;
    mutable std::mutex mu_;
    std::unique_ptr<Kept> kept_;
    std::size_t builds_ = 0;
    std::size_t files_read_ = 0;
};

inline constexpr std::string_view kNoRootsText =
    "no system certificate roots found, so a TLS connection cannot be verified";

// The DER encodings of every certificate the store can reach (every file of
// the sources, a directory with hash links through its links), sorted and
// without duplicates, read at once. Unreadable files and directories and
// malformed PEM only shrink the result; nothing is reported.
std::vector<std::vector<unsigned char>> load_trust_roots(const TrustSources& sources);

// The connector for one connection, or a ConnectionFailed error when no root could
// be loaded as a trust anchor. Through sources.cache when it is set.
//
// The bundle and the files of a directory without hash links are read whole,
// each inode once. A directory with hash links ("<subject hash>.<n>", as
// `openssl rehash` and certctl name them) is read through them alone, a link
// when verification asks for a subject with its hash. Certificates are decoded
// only when asked for, so a connection pays for the roots its server's chain
// needs.
std::expected<pg::TlsConnector, TaskError> tls_client_config(const TrustSources& sources);
std::expected<pg::TlsConnector, TaskError> tls_client_config();

// The TLS of one connection attempt: tls_client_config runs only once a server
// has agreed to TLS, so an attempt that ends sooner, or never asks for TLS,
// reads no trust store and sets up nothing of OpenSSL.
class AttemptTls {
public:
    explicit AttemptTls(TrustSources sources);
    // What the attempt hands the PostgreSQL client.
    const pg::TlsOnDemand& tls() const { return tls_; }
    // tls_client_config's error once it failed: the attempt's error, unchanged.
    const std::optional<TaskError>& failure() const { return *failure_; }

private:
    std::shared_ptr<std::optional<TaskError>> failure_;
    pg::TlsOnDemand tls_;
};

namespace detail {
// The CERTIFICATE sections of a PEM text, decoded; other sections, text outside
// sections and malformed sections are skipped.
std::vector<std::vector<unsigned char>> pem_certificates(std::string_view text);
}  // namespace detail

}  // namespace kv::db
