// The TLS client side of a PostgreSQL connection: an OpenSSL client context
// that trusts exactly the certificates it was given. TLS 1.2 at least, no
// client certificate, every given certificate usable as a trust anchor on its
// own (an intermediate included), the server's name or address checked against
// its certificate, SNI sent for host names only.
#pragma once

#include "util/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace kv::pg {

class TlsConnector {
public:
    // A context trusting every certificate of `ders` (DER encodings) that
    // OpenSSL accepts as an anchor; unusable ones are skipped.
    static Result<TlsConnector> from_der(std::span<const std::vector<unsigned char>> ders);
    // The same from parsed certificates (each is up-referenced, not taken over).
    static Result<TlsConnector> from_x509(std::span<X509* const> certs);

    // The shared context; new TLS sessions are made from it.
    SSL_CTX* native() const { return ctx_.get(); }

    // Copies share the context.
    TlsConnector(const TlsConnector&) = default;
    TlsConnector& operator=(const TlsConnector&) = default;
    TlsConnector(TlsConnector&&) noexcept = default;
    TlsConnector& operator=(TlsConnector&&) noexcept = default;

private:
    explicit TlsConnector(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<SSL_CTX> ctx_;
};

// The TLS a connection may use, its connector made only when a server has
// agreed to TLS: a connection that never gets that far (sslmode=disable, a
// Unix socket, a server without TLS, one that fails sooner) never reads a
// trust store nor sets up OpenSSL. Copies share the one connector.
class TlsOnDemand {
public:
    // Returns nullopt when no connector can be made.
    using Make = std::function<std::optional<TlsConnector>()>;

    // No TLS: sslmode=prefer talks plain, sslmode=require fails.
    TlsOnDemand(std::nullptr_t = nullptr) {}
    // A connector made already; none when null.
    TlsOnDemand(const TlsConnector* ready);
    // Made by `make` at the first need; `make` runs at most once for all copies.
    explicit TlsOnDemand(Make make);

    // Whether TLS is offered at all.
    explicit operator bool() const { return state_ != nullptr; }
    // The connector, made now if it was not yet; null when it cannot be made.
    // Not for two threads at once: one connection attempt asks at a time.
    const TlsConnector* get() const;
    // Making it was tried and failed. The attempt ends there: trying the
    // configuration's other hosts could only fail the same way, or connect
    // without the TLS the attempt was for.
    bool failed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kv::pg
