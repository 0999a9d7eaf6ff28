// Everything the server sends is untrusted. The input is the server's side of
// a session: its bytes go through the frame decoder, every message decoder (a
// data row also as it would arrive in pieces) and the SCRAM exchange, and
// (when the first byte is odd) through the whole client, start-up and two
// queries included, over an in-memory stream that hands them out in chunks.
#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/proto.h"
#include "pg/scram.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace kv::pg;
namespace asio = boost::asio;

void check(bool ok) {
    if (!ok) std::abort();
}

// The SCRAM messages inside 'R' frames, against a client whose nonce the
// seeds know (a session's nonce is random, so its exchange stops at the
// nonce check).
void scram_step(const proto::Authentication& a, std::optional<ScramClient>& scram) {
    if (a.code == proto::Authentication::SaslContinue) {
        scram.emplace("pencil", ScramClient::Binding::None, std::vector<unsigned char>{}, "", "ab");
        // Many iterations would only make the run slow, not reach more code.
        if (!scram->server_first(a.data) || scram->iterations() > 4096) {
            scram.reset();
            return;
        }
        scram->derive_keys();
        (void)scram->client_final();
    } else if (a.code == proto::Authentication::SaslFinal && scram) {
        (void)scram->server_final(a.data);
        scram.reset();
    }
}

// The same body read as it would arrive in pieces, keeping `keep` bytes of
// each value: it must agree with the whole decoder and hold no more than it keeps.
void stream_data_row(proto::Bytes body, bool decodes, const std::vector<Cell>& whole, std::size_t chunk,
                     std::size_t keep) {
    proto::DataRowStream stream(body.size(), keep);
    bool ok = true;
    for (std::size_t at = 0; ok && !stream.done() && at < body.size();) {
        auto piece = body.subspan(at, std::min(chunk, body.size() - at));
        auto took = stream.feed(piece);
        if (!took) ok = false;
        else at += *took;
    }
    if (body.empty()) ok = ok && stream.feed(body).has_value();
    ok = ok && stream.done();
    check(ok == decodes);
    if (!ok) return;
    std::vector<Cell> cells;
    stream.cells(cells);
    check(cells.size() == whole.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        check(cells[i].len == whole[i].len);
        if (whole[i].is_null()) continue;
        auto want = whole[i].text().substr(0, keep);
        check(cells[i].text() == want);
        kept += want.size();
    }
    check(stream.held() == kept);
}

void decode_all(proto::Bytes in, std::size_t chunk) {
    std::vector<Cell> cells;
    std::optional<ScramClient> scram;
    while (true) {
        auto f = proto::next_frame(in);
        if (!f || !*f) return;
        const auto& frame = **f;
        check(frame.wire_size() <= in.size());
        auto body = frame.body;
        if (auto a = proto::Authentication::decode(body)) scram_step(*a, scram);
        (void)proto::BackendKeyData::decode(body);
        (void)proto::ParameterStatus::decode(body);
        (void)proto::ReadyForQuery::decode(body);
        (void)proto::NotificationResponse::decode(body);
        (void)proto::CommandComplete::decode(body);
        (void)proto::ParameterDescription::decode(body);
        (void)proto::CopyResponse::decode(body);
        (void)proto::NegotiateProtocolVersion::decode(body);
        if (auto e = proto::decode_error_fields(body); e && e->position) (void)e->position->notation();
        if (auto cols = proto::decode_row_description(body)) check(cols->size() * 19 <= body.size());
        const bool row = bool(proto::decode_data_row(body, cells));
        if (row) {
            for (const auto& c : cells) {
                if (c.is_null()) continue;
                check(c.data >= body.data() && c.data + c.len <= body.data() + body.size());
            }
        }
        if (frame.tag == 'D') {
            stream_data_row(body, row, cells, chunk, 3);
            stream_data_row(body, row, cells, chunk, std::numeric_limits<std::size_t>::max());
        }
        in = in.subspan(frame.wire_size());
    }
}

// The input as the server's bytes, a few at a time; what the client writes is dropped.
class MemStream final : public ByteStream {
public:
    MemStream(asio::any_io_executor ex, proto::Bytes in, std::size_t chunk) : ex_(ex), in_(in), chunk_(chunk) {}
    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override {
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        if (in_.empty()) co_return IoResult{asio::error::eof, 0};
        std::size_t n = std::min({buf.size(), in_.size(), chunk_});
        std::copy_n(in_.begin(), n, buf.begin());
        in_ = in_.subspan(n);
        co_return IoResult{{}, n};
    }
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override {
        if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
        co_return IoResult{{}, buf.size()};
    }
    void close() override { closed_ = true; }

private:
    asio::any_io_executor ex_;
    proto::Bytes in_;
    std::size_t chunk_;
    bool closed_ = false;
};

void run_session(proto::Bytes in, std::size_t chunk) {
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
            asio::co_spawn(ex, [d = std::move(conn->driver)]() mutable { return d.run(); }, asio::detached);
            (void)co_await conn->client.simple_query("SELECT 1");
            QueryHandler h;
            h.format = [](std::uint32_t oid) { return oid % 2 ? Format::Text : Format::Binary; };
            std::size_t total = 0;
            h.on_columns = [&](std::span<const Column> cols) { check(cols.size() < 32768); };
            h.on_row = [&](const Row& row) {
                for (std::size_t i = 0; i < row.size(); ++i) total += row[i].bytes().size();
            };
            (void)co_await conn->client.query("SELECT 2", std::move(h));
        },
        asio::detached);
    ctx.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::uint8_t mode = data[0];
    proto::Bytes in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    const std::size_t chunk = 1 + (mode >> 1) % 64;
    decode_all(in, chunk);
    if (mode & 1) run_session(in, chunk);
    return 0;
}
