// TLS over any ByteStream: OpenSSL works on memory buffers and this class moves
// the records to and from the stream underneath, so a socket and an ssh
// child's pipes are handled alike.
#pragma once

#include "pg/pg_error.h"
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

    // The records between OpenSSL and the stream underneath.
    struct Wire {
        std::vector<std::byte> in;  // read from the server; OpenSSL takes [in_pos, in_end)
        std::size_t in_pos = 0, in_end = 0;
        std::vector<std::byte> out;  // written by OpenSSL; [out_pos, end) not sent yet
        std::size_t out_pos = 0;
    };

private:
    TlsStream(ByteStreamPtr inner, SSL* ssl, BIO* net_in, BIO* net_out);
    // Moves everything OpenSSL has produced to the stream underneath. Only one
    // flush writes at a time; a second caller waits for the first.
    asio::awaitable<boost::system::error_code> flush();
    // Reads from the stream underneath into OpenSSL's input.
    asio::awaitable<boost::system::error_code> fill();
    // Where the next read from the stream underneath goes.
    std::span<std::byte> read_space();
    // `n` more bytes of wire_.out have gone to the stream underneath.
    void sent(std::size_t n);

    ByteStreamPtr inner_;
    SSL* ssl_;
    BIO* net_in_;   // reads wire_.in
    BIO* net_out_;  // appends to wire_.out
    Wire wire_;
    std::vector<std::byte> sending_;  // what a flush is writing
    bool flushing_ = false;
    bool closed_ = false;
    std::optional<asio::steady_timer> flush_done_;
    std::vector<unsigned char> end_point_;
};

}  // namespace kv::pg
