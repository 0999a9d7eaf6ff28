// The TLS client context and the TLS stream over a ByteStream.
#include "pg/tls.h"
#include "pg/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace kv::pg {

namespace {

std::shared_ptr<SSL_CTX> new_client_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    std::shared_ptr<SSL_CTX> p(ctx, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Anchors are whatever the caller trusts, intermediates and self-signed
    // server certificates included; the system's default paths are never read.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    return p;
}

std::string openssl_reason() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    if (const char* r = ERR_reason_error_string(e)) return r;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool is_ip(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::vector<unsigned char> end_point_hash(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return {};
    int md_nid = NID_undef;
    if (!X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr)) return {};
    const EVP_MD* md = nullptr;
    if (md_nid == NID_md5 || md_nid == NID_sha1) md = EVP_sha256();
    else if (md_nid != NID_undef) md = EVP_get_digestbynid(md_nid);
    if (!md) return {};
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!X509_digest(cert, md, out.data(), &len)) return {};
    out.resize(len);
    return out;
}

}  // namespace

Result<TlsConnector> TlsConnector::from_der(std::span<const std::vector<unsigned char>> ders) {
    auto ctx = new_client_ctx();
    if (!ctx) return fail("cannot create a TLS context: " + openssl_reason());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    std::size_t anchors = 0;
    for (const auto& der : ders) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert) continue;
        if (X509_STORE_add_cert(store, cert) == 1) ++anchors;
        X509_free(cert);
    }
    ERR_clear_error();
    return TlsConnector(std::move(ctx), anchors);
}

Result<TlsConnector> TlsConnector::from_x509(std::span<X509* const> certs) {
    auto ctx = new_client_ctx();
    if (!ctx) return fail("cannot create a TLS context: " + openssl_reason());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    std::size_t anchors = 0;
    for (X509* cert : certs)
        if (cert && X509_STORE_add_cert(store, cert) == 1) ++anchors;
    ERR_clear_error();
    return TlsConnector(std::move(ctx), anchors);
}

// ---- TlsStream ----------------------------------------------------------------

TlsStream::TlsStream(ByteStreamPtr inner, SSL* ssl, BIO* net_in, BIO* net_out)
    : inner_(std::move(inner)), ssl_(ssl), net_in_(net_in), net_out_(net_out), chunk_(16 * 1024),
      out_chunk_(16 * 1024) {
    flush_done_.emplace(inner_->get_executor(), asio::steady_timer::time_point::max());
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::close() {
    closed_ = true;
    inner_->close();
    flush_done_->expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<boost::system::error_code> TlsStream::fill() {
    auto r = co_await inner_->read_some(chunk_);
    if (r.ec) co_return r.ec;
    if (BIO_write(net_in_, chunk_.data(), static_cast<int>(r.n)) != static_cast<int>(r.n))
        co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> TlsStream::flush() {
    for (;;) {
        if (closed_) co_return asio::error::operation_aborted;
        if (flushing_) {
            co_await flush_done_->async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (BIO_ctrl_pending(net_out_) == 0) co_return boost::system::error_code{};
        flushing_ = true;
        boost::system::error_code ec;
        while (!ec && BIO_ctrl_pending(net_out_) > 0) {
            int n = BIO_read(net_out_, out_chunk_.data(), static_cast<int>(out_chunk_.size()));
            if (n <= 0) break;
            std::span<const std::byte> rest(out_chunk_.data(), static_cast<std::size_t>(n));
            while (!rest.empty()) {
                auto r = co_await inner_->write_some(rest);
                if (r.ec) {
                    ec = r.ec;
                    break;
                }
                rest = rest.subspan(r.n);
            }
        }
        flushing_ = false;
        flush_done_->expires_at(asio::steady_timer::time_point::max());  // wakes the waiters
        co_return ec;
    }
}

asio::awaitable<IoResult> TlsStream::read_some(std::span<std::byte> buf) {
    for (;;) {
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        ERR_clear_error();
        std::size_t got = 0;
        int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        if (r == 1) co_return IoResult{{}, got};
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) {
            // Post-handshake records (a key update) may want an answer.
            if (BIO_ctrl_pending(net_out_) > 0 && !flushing_) {
                if (auto ec = co_await flush()) co_return IoResult{ec, 0};
            }
            if (auto ec = co_await fill()) co_return IoResult{ec, 0};
            continue;
        }
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
        co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
    }
}

asio::awaitable<IoResult> TlsStream::write_some(std::span<const std::byte> buf) {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (buf.empty()) {
        auto ec = co_await flush();
        co_return IoResult{ec, 0};
    }
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &written) != 1) {
        ERR_clear_error();
        co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
    }
    if (auto ec = co_await flush()) co_return IoResult{ec, 0};
    co_return IoResult{{}, written};
}

std::size_t TlsStream::try_write_some(std::span<const std::byte> buf) {
    // Records still queued (a flush under way, an answer the reader produced)
    // go out first, and only the asynchronous path waits for them.
    if (closed_ || flushing_ || buf.empty() || BIO_ctrl_pending(net_out_) > 0) return 0;
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &written) != 1) {
        // write_some meets the same state and reports it.
        ERR_clear_error();
        return 0;
    }
    // Hand the records on as far as the stream underneath takes them now;
    // the rest stays queued for write_some (see write_pending()).
    for (;;) {
        char* data = nullptr;
        long len = BIO_get_mem_data(net_out_, &data);
        if (len <= 0) break;
        std::size_t n = inner_->try_write_some(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(len)));
        if (n == 0) break;
        while (n > 0) {
            int got = BIO_read(net_out_, out_chunk_.data(), static_cast<int>(std::min(n, out_chunk_.size())));
            if (got <= 0) break;
            n -= static_cast<std::size_t>(got);
        }
    }
    return written;
}

bool TlsStream::write_pending() const { return BIO_ctrl_pending(net_out_) > 0; }

asio::awaitable<PgResult<std::unique_ptr<TlsStream>>> TlsStream::handshake(ByteStreamPtr inner,
                                                                           const TlsConnector& connector,
                                                                           const std::string& host) {
    if (host.empty())
        co_return pg_fail(PgError::tls("no host name to check the server's certificate against"));
    SSL* ssl = SSL_new(connector.native());
    if (!ssl) co_return pg_fail(PgError::tls(openssl_reason()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        co_return pg_fail(PgError::tls(openssl_reason()));
    }
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner), ssl, in, out));
    SSL_set_connect_state(ssl);

    if (is_ip(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            co_return pg_fail(PgError::tls(openssl_reason()));
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
            co_return pg_fail(PgError::tls(openssl_reason()));
    }

    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        // OpenSSL's error queue belongs to this thread; read it before any
        // wait, after which the coroutine may go on elsewhere.
        std::string reason;
        if (r != 1 && e != SSL_ERROR_WANT_READ) {
            long verify = SSL_get_verify_result(ssl);
            reason = verify != X509_V_OK
                         ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                         : openssl_reason();
            ERR_clear_error();
            // The alert OpenSSL wrote tells the server why; then give up.
            if (BIO_ctrl_pending(out) > 0) co_await s->flush();
            co_return pg_fail(PgError::tls(std::move(reason)));
        }
        if (BIO_ctrl_pending(out) > 0) {
            if (auto ec = co_await s->flush())
                co_return pg_fail(PgError::tls(ec == asio::error::eof ? "connection closed by the server"
                                                                        : ec.message()));
        }
        if (r == 1) break;
        if (e == SSL_ERROR_WANT_READ) {
            if (auto ec = co_await s->fill())
                co_return pg_fail(PgError::tls(ec == asio::error::eof ? "connection closed by the server"
                                                                        : ec.message()));
            continue;
        }
    }
    s->end_point_ = end_point_hash(ssl);
    co_return std::move(s);
}

}  // namespace kv::pg
