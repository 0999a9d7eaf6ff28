// A ByteStream over one Asio stream object: a TCP or Unix socket, or any
// object with the same operations.
#pragma once

#include "pg/stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::pg {

// Wraps any Asio stream (tcp::socket, local::stream_protocol::socket,
// a pair of pipe descriptors behind one facade, ...).
template <class Stream>
class AsioStream final : public ByteStream {
public:
    explicit AsioStream(Stream s) : s_(std::move(s)) {}
    asio::any_io_executor get_executor() override { return s_.get_executor(); }
    // Not coroutines: what the caller awaits is the stream's own operation,
    // its outcome put into an IoResult on the way, which spares every read
    // and write a coroutine frame of its own.
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override {
        return s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred(as_result))(
            asio::use_awaitable);
    }
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override {
        return s_.async_write_some(asio::buffer(buf.data(), buf.size()), asio::deferred(as_result))(
            asio::use_awaitable);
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
    static auto as_result(boost::system::error_code ec, std::size_t n) {
        return asio::deferred.values(IoResult{ec, n});
    }

    Stream s_;
    bool non_blocking_ = false;
};

}  // namespace kv::pg
