// The TLS client side of a PostgreSQL connection: an OpenSSL client context
// that trusts exactly the certificates it was given. TLS 1.2 at least, no
// client certificate, every given certificate usable as a trust anchor on its
// own (an intermediate included), the server's name or address checked against
// its certificate, SNI sent for host names only.
#pragma once

#include "util/error.h"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace kv::pg {

class TlsConnector {
public:
    // A context trusting every certificate of `ders` (DER encodings) that
    // OpenSSL accepts as an anchor; unusable ones are skipped and not counted.
    static Result<TlsConnector> from_der(std::span<const std::vector<unsigned char>> ders);
    // The same from parsed certificates (each is up-referenced, not taken over).
    static Result<TlsConnector> from_x509(std::span<X509* const> certs);

    // How many certificates became trust anchors. Zero means every
    // verification fails: callers decide whether that is an error.
    std::size_t anchor_count() const { return anchors_; }

    // The shared context; new TLS sessions are made from it.
    SSL_CTX* native() const { return ctx_.get(); }

    // Copies share the context.
    TlsConnector(const TlsConnector&) = default;
    TlsConnector& operator=(const TlsConnector&) = default;
    TlsConnector(TlsConnector&&) noexcept = default;
    TlsConnector& operator=(TlsConnector&&) noexcept = default;

private:
    TlsConnector(std::shared_ptr<SSL_CTX> ctx, std::size_t anchors) : ctx_(std::move(ctx)), anchors_(anchors) {}
    std::shared_ptr<SSL_CTX> ctx_;
    std::size_t anchors_ = 0;
};

}  // namespace kv::pg
