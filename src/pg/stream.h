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

// Wraps any Asio stream (tcp::socket, local::stream_protocol::socket,
// a pair of pipe descriptors behind one facade, ...).
template <class Stream>
class AsioStream final : public ByteStream {
public:
    explicit AsioStream(Stream s) : s_(std::move(s)) {}
    asio::any_io_executor get_executor() override { return s_.get_executor(); }
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override {
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override {
        auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    std::size_t try_write_some(std::span<const std::byte> buf) override {
        boost::system::error_code ec;
        // Asio's own operations keep working on a non-blocking descriptor;
        // only this synchronous write relies on it.
        if (!non_blocking_) {
            s_.non_blocking(true, ec);
            if (ec) return 0;
            non_blocking_ = true;
        }
        std::size_t n = s_.write_some(asio::buffer(buf.data(), buf.size()), ec);
        return ec ? 0 : n;
    }
    void close() override {
        boost::system::error_code ignored;
        s_.close(ignored);
    }
    Stream& inner() { return s_; }

private:
    Stream s_;
    bool non_blocking_ = false;
};

}  // namespace kv::pg
