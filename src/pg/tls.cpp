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

#include <algorithm>
#include <cstring>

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
    for (const auto& der : ders) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert) continue;
        (void)X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    return TlsConnector(std::move(ctx));
}

Result<TlsConnector> TlsConnector::from_x509(std::span<X509* const> certs) {
    auto ctx = new_client_ctx();
    if (!ctx) return fail("cannot create a TLS context: " + openssl_reason());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (X509* cert : certs)
        if (cert) (void)X509_STORE_add_cert(store, cert);
    ERR_clear_error();
    return TlsConnector(std::move(ctx));
}

// ---- TlsOnDemand ---------------------------------------------------------------

struct TlsOnDemand::State {
    Make make;
    std::optional<TlsConnector> made;
    bool tried = false;
};

TlsOnDemand::TlsOnDemand(const TlsConnector* ready) {
    if (!ready) return;
    state_ = std::make_shared<State>();
    state_->made = *ready;
    state_->tried = true;
}

TlsOnDemand::TlsOnDemand(Make make) : state_(std::make_shared<State>()) { state_->make = std::move(make); }

const TlsConnector* TlsOnDemand::get() const {
    if (!state_) return nullptr;
    if (!state_->tried) {
        state_->tried = true;
        if (state_->make) state_->made = state_->make();
        state_->make = nullptr;  // whatever it holds goes with it
    }
    return state_->made ? &*state_->made : nullptr;
}

bool TlsOnDemand::failed() const { return state_ && state_->tried && !state_->made; }

// ---- TlsStream ----------------------------------------------------------------

namespace {

// OpenSSL reads the server's records from, and writes its own into, buffers
// the stream owns (see TlsStream::Wire): no memory BIO in between, whose
// buffer OpenSSL would grow, clear and copy for every record.
int wire_read(BIO* b, char* out, std::size_t len, std::size_t* got) {
    auto* w = static_cast<TlsStream::Wire*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    std::size_t n = std::min(len, w->in_end - w->in_pos);
    if (n == 0) {
        BIO_set_retry_read(b);
        *got = 0;
        return 0;
    }
    std::memcpy(out, w->in.data() + w->in_pos, n);
    w->in_pos += n;
    *got = n;
    return 1;
}

int wire_write(BIO* b, const char* data, std::size_t len, std::size_t* put) {
    auto* w = static_cast<TlsStream::Wire*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto p = reinterpret_cast<const std::byte*>(data);
    w->out.insert(w->out.end(), p, p + len);
    *put = len;
    return 1;
}

long wire_in_ctrl(BIO* b, int cmd, long, void*) {
    auto* w = static_cast<TlsStream::Wire*>(BIO_get_data(b));
    if (cmd == BIO_CTRL_PENDING) return w ? static_cast<long>(w->in_end - w->in_pos) : 0;
    return 0;
}

// Everything written is taken at once, so a flush has nothing to wait for.
long wire_out_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int wire_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

struct WireMethods {
    BIO_METHOD* in = nullptr;
    BIO_METHOD* out = nullptr;
    WireMethods() {
        in = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavlin tls input");
        out = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavlin tls output");
        if (!in || !out || !BIO_meth_set_read_ex(in, wire_read) || !BIO_meth_set_ctrl(in, wire_in_ctrl) ||
            !BIO_meth_set_create(in, wire_create) || !BIO_meth_set_write_ex(out, wire_write) ||
            !BIO_meth_set_ctrl(out, wire_out_ctrl) || !BIO_meth_set_create(out, wire_create)) {
            BIO_meth_free(in);
            BIO_meth_free(out);
            in = out = nullptr;
        }
    }
};

// Made once, kept for the life of the process.
const WireMethods& wire_methods() {
    static const WireMethods m;
    return m;
}

// A buffer grown for one big write is given back once it has gone out.
constexpr std::size_t kKeepOut = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

TlsStream::TlsStream(ByteStreamPtr inner, SSL* ssl, BIO* net_in, BIO* net_out)
    : inner_(std::move(inner)), ssl_(ssl), net_in_(net_in), net_out_(net_out) {
    wire_.in.resize(kReadChunk);
    BIO_set_data(net_in_, &wire_);
    BIO_set_data(net_out_, &wire_);
    flush_done_.emplace(inner_->get_executor(), asio::steady_timer::time_point::max());
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::close() {
    closed_ = true;
    inner_->close();
    flush_done_->expires_at(asio::steady_timer::time_point::max());
}

std::span<std::byte> TlsStream::read_space() {
    auto& w = wire_;
    if (w.in_pos == w.in_end) w.in_pos = w.in_end = 0;
    if (w.in_end == w.in.size()) {
        // OpenSSL takes what it is given before it asks for more, so this
        // only moves a remainder it has not asked for yet.
        std::copy(w.in.begin() + static_cast<std::ptrdiff_t>(w.in_pos),
                  w.in.begin() + static_cast<std::ptrdiff_t>(w.in_end), w.in.begin());
        w.in_end -= w.in_pos;
        w.in_pos = 0;
        if (w.in_end == w.in.size()) w.in.resize(w.in.size() * 2);
    }
    return std::span<std::byte>(w.in.data() + w.in_end, w.in.size() - w.in_end);
}

asio::awaitable<boost::system::error_code> TlsStream::fill() {
    auto r = co_await inner_->read_some(read_space());
    if (r.ec) co_return r.ec;
    wire_.in_end += r.n;
    co_return boost::system::error_code{};
}

bool TlsStream::write_pending() const { return wire_.out_pos < wire_.out.size(); }

void TlsStream::sent(std::size_t n) {
    auto& w = wire_;
    w.out_pos += n;
    if (w.out_pos < w.out.size()) return;
    w.out.clear();
    w.out_pos = 0;
    if (w.out.capacity() > kKeepOut) w.out.shrink_to_fit();
}

asio::awaitable<boost::system::error_code> TlsStream::flush() {
    for (;;) {
        if (closed_) co_return asio::error::operation_aborted;
        if (flushing_) {
            co_await flush_done_->async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (!write_pending()) co_return boost::system::error_code{};
        flushing_ = true;
        boost::system::error_code ec;
        while (!ec && write_pending()) {
            // OpenSSL may add records while the write waits (the reader
            // answering a key update): they queue behind in wire_.out, and
            // what is being written is a buffer of its own.
            if (wire_.out_pos == 0) {
                sending_.clear();
                sending_.swap(wire_.out);
            } else {
                sending_.assign(wire_.out.begin() + static_cast<std::ptrdiff_t>(wire_.out_pos), wire_.out.end());
                wire_.out.clear();
                wire_.out_pos = 0;
            }
            std::span<const std::byte> rest(sending_);
            while (!rest.empty()) {
                auto r = co_await inner_->write_some(rest);
                if (r.ec) {
                    ec = r.ec;
                    break;
                }
                rest = rest.subspan(r.n);
            }
        }
        if (sending_.capacity() > kKeepOut) sending_ = {};
        flushing_ = false;
        flush_done_->expires_at(asio::steady_timer::time_point::max());  // wakes the waiters
        co_return ec;
    }
}

asio::awaitable<IoResult> TlsStream::read_some(std::span<std::byte> buf) {
    for (;;) {
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        // With nothing buffered on either side of OpenSSL a read could only
        // ask for more, which is the usual case once a reply has been read.
        if (SSL_has_pending(ssl_) || wire_.in_pos < wire_.in_end) {
            ERR_clear_error();
            std::size_t got = 0;
            int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
            if (r == 1) co_return IoResult{{}, got};
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
                co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
            }
        }
        // Post-handshake records (a key update) may want an answer.
        if (write_pending() && !flushing_) {
            if (auto ec = co_await flush()) co_return IoResult{ec, 0};
        }
        // What fill() does, without a coroutine of its own on the path every
        // reply takes.
        auto r = co_await inner_->read_some(read_space());
        if (r.ec) co_return IoResult{r.ec, 0};
        wire_.in_end += r.n;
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
    if (closed_ || flushing_ || buf.empty() || write_pending()) return 0;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &written) != 1) {
        // write_some meets the same state and reports it.
        ERR_clear_error();
        return 0;
    }
    // Hand the records on as far as the stream underneath takes them now;
    // the rest stays queued for write_some (see write_pending()).
    auto& w = wire_;
    sent(inner_->try_write_some(std::span<const std::byte>(w.out.data() + w.out_pos, w.out.size() - w.out_pos)));
    return written;
}

asio::awaitable<PgResult<std::unique_ptr<TlsStream>>> TlsStream::handshake(ByteStreamPtr inner,
                                                                           const TlsConnector& connector,
                                                                           const std::string& host) {
    if (host.empty())
        co_return pg_fail(PgError::tls("no host name to check the server's certificate against"));
    const auto& methods = wire_methods();
    if (!methods.in) co_return pg_fail(PgError::tls("cannot set up the TLS buffers"));
    SSL* ssl = SSL_new(connector.native());
    if (!ssl) co_return pg_fail(PgError::tls(openssl_reason()));
    BIO* in = BIO_new(methods.in);
    BIO* out = BIO_new(methods.out);
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        co_return pg_fail(PgError::tls(openssl_reason()));
    }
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
            if (s->write_pending()) co_await s->flush();
            co_return pg_fail(PgError::tls(std::move(reason)));
        }
        if (s->write_pending()) {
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
