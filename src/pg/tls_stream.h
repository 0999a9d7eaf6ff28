// TLS over any ByteStream: OpenSSL works on memory buffers and this class moves
// the records to and from the stream underneath, so a socket and an ssh
// child's pipes are handled alike.
#pragma once

#include "pg/error.h"
#include "pg/stream.h"
#include "pg/tls.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace kv::pg {

class TlsStream final : public ByteStream {
public:
    // Runs the handshake over `inner`, verifying the server's certificate
    // against `connector`'s anchors and `host` (a name, or an IP address).
    // Fails with "error performing TLS handshake" and the reason.
    static asio::awaitable<PgResult<std::unique_ptr<TlsStream>>> handshake(ByteStreamPtr inner,
                                                                           const TlsConnector& connector,
                                                                           const std::string& host);
    ~TlsStream() override;

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override;
    // An empty buffer only sends what earlier writes left unsent.
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override;
    std::size_t try_write_some(std::span<const std::byte> buf) override;
    bool write_pending() const override;
    void close() override;

    // The tls-server-end-point channel binding data: the server certificate's
    // hash with its signature's digest (SHA-256 for MD5 and SHA-1). Empty when
    // the certificate's signature names no usable digest.
    const std::vector<unsigned char>& server_end_point() const { return end_point_; }

private:
    TlsStream(ByteStreamPtr inner, SSL* ssl, BIO* net_in, BIO* net_out);
    // Moves everything OpenSSL has produced to the stream underneath. Only one
    // flush writes at a time; a second caller waits for the first.
    asio::awaitable<boost::system::error_code> flush();
    // Reads from the stream underneath into OpenSSL's input.
    asio::awaitable<boost::system::error_code> fill();

    ByteStreamPtr inner_;
    SSL* ssl_;
    BIO* net_in_;   // records from the server, for OpenSSL to read
    BIO* net_out_;  // records from OpenSSL, for the server
    std::vector<std::byte> chunk_;
    std::vector<std::byte> out_chunk_;  // one flush at a time uses it
    bool flushing_ = false;
    bool closed_ = false;
    std::optional<asio::steady_timer> flush_done_;
    std::vector<unsigned char> end_point_;
};

}  // namespace kv::pg
