// The whole client over an in-memory stream that hands the server's bytes
// out in chunks: start-up and two queries. Apart from the decoders' part of
// the target because it alone needs Asio.
#include "pg_session_fuzz.h"

#include "pg/client.h"
#include "pg/conninfo.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace kv::pg;
namespace asio = boost::asio;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The input as the server's bytes, a few at a time; what the client writes is dropped.
class MemStream final : public ByteStream {
public:
    // Keeps a view of the caller's input, not a copy, so the input must outlive every read;
    // fuzz_pg_session's run holds it for that long.
    MemStream(asio::any_io_executor ex, std::span<const std::byte> in, std::size_t chunk) : ex_(ex), in_(in), chunk_(chunk) {}
    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override {
        // Once closed, the stream gives no more bytes.
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        // The end of the input reads as end of stream, as if the server had hung up.
        if (in_.empty()) co_return IoResult{asio::error::eof, 0};
        // Each read gives the fewest of buffer room, bytes left and chunk: with chunk 3, 10 bytes
        // left and a 4096-byte buffer, 3 bytes.
        std::size_t n = std::min({buf.size(), in_.size(), chunk_});
        std::copy_n(in_.begin(), n, buf.begin());
        in_ = in_.subspan(n);
        co_return IoResult{{}, n};
    }
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override {
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        // Writes report every byte as taken, so the client never waits to send.
        co_return IoResult{{}, buf.size()};
    }
    void close() override { closed_ = true; }

private:
    asio::any_io_executor ex_;
    std::span<const std::byte> in_;
    std::size_t chunk_;
    bool closed_ = false;
};

}  // namespace

void fuzz_pg_session(std::span<const std::byte> in, std::size_t chunk) {
    // Parsed once per process; a failed parse aborts, since no run could start without it.
    static const ConnConfig cfg = [] {
        auto c = parse_conninfo("host=db.example user=alice password=pw dbname=db sslmode=disable");
        if (!c) std::abort();
        return *c;
    }();
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = co_await connect_stream(std::make_unique<MemStream>(ex, in, chunk), cfg, nullptr, "db.example");
            if (!conn) co_return;
            // The driver runs as its own detached coroutine on the same executor while the queries
            // below are awaited.
            asio::co_spawn(ex, [d = std::move(conn->driver)]() mutable { return d.run(); }, asio::detached);
            (void)co_await conn->client.simple_query("SELECT 1");
            QueryHandler h;
            // Odd type numbers ask for text and even ones for binary, so both value decoders run:
            // 23 gives text, 20 binary.
            h.format = [](std::uint32_t oid) { return oid % 2 ? Format::Text : Format::Binary; };
            std::size_t total = 0;
            // Aborts when a row description yields 32768 columns or more.
            h.on_columns = [&](std::span<const Column> cols) { check(cols.size() < 32768); };
            h.on_row = [&](const Row& row) {
                for (std::size_t i = 0; i < row.size(); ++i) total += row[i].bytes().size();
            };
            (void)co_await conn->client.query("SELECT 2", std::move(h));
        },
        asio::detached);
    // Returns only once no work is left, so the captured input and chunk stay valid for every
    // coroutine.
    ctx.run();
}

