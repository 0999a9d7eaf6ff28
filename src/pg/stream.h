// The byte stream the PostgreSQL protocol runs over. A TCP or Unix socket, or the
// stdin/stdout pair of an ssh child, all look the same to the client; TLS is
// layered on top of whichever it is.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace kv::pg {

namespace asio = boost::asio;

struct IoResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::any_io_executor get_executor() = 0;
    // Completes with at least one byte, or with an error (asio::error::eof at the end).
    virtual asio::awaitable<IoResult> read_some(std::span<std::byte> buf) = 0;
    // Completes with at least one byte written, or with an error.
    virtual asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) = 0;
    // Writes what can be written without waiting and says how many bytes of
    // `buf` it took; 0 (never an error) leaves everything to write_some, which
    // also reports any failure. Streams that cannot write without waiting keep
    // the default.
    virtual std::size_t try_write_some(std::span<const std::byte> buf) {
        (void)buf;
        return 0;
    }
    // Whether bytes taken by try_write_some still wait inside the stream; a
    // write_some of an empty buffer then sends them.
    virtual bool write_pending() const { return false; }
    // Closes both directions at once; pending operations complete with an error.
    // Idempotent. Must be called on the stream's executor.
    virtual void close() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace kv::pg
