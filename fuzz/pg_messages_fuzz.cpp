// Everything the server sends is untrusted. The input is the server's side of
// a session: its bytes go through the frame decoder, every message decoder (a
// data row, an error and a notice also as they would arrive in pieces) and
// the SCRAM exchange, and
// (when the first byte is odd) through the whole client, start-up and two
// queries included, over an in-memory stream that hands them out in chunks.
// The decoders' part includes no Asio header; the whole client's part lives
// in pg_session_fuzz.cpp.
#include "pg/proto.h"
#include "pg/scram.h"
#include "pg_session_fuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace kv::pg;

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

// The same body read as an error would arrive in pieces, keeping `keep` bytes
// of each field: it must agree with the whole decoder, and no field may be
// longer than kept.
void stream_error_fields(proto::Bytes body, std::size_t chunk, std::size_t keep) {
    auto whole = proto::decode_error_fields(body, keep);
    proto::ErrorFieldsStream stream(body.size(), keep);
    bool ok = true;
    for (std::size_t at = 0; ok && !stream.done() && at < body.size();) {
        auto piece = body.subspan(at, std::min(chunk, body.size() - at));
        auto took = stream.feed(piece);
        if (!took) {
            ok = false;
        } else {
            // What it leaves of a read is past the message's end.
            check(*took == piece.size() || stream.done());
            at += *took;
        }
    }
    if (body.empty()) ok = ok && stream.feed(body).has_value();
    ok = ok && stream.done();
    check(ok == whole.has_value());
    if (!ok) return;
    const ServerError e = stream.take();
    check(e == *whole);
    // The lengths noted are the ones sent, within the body.
    check(e.code.length() <= body.size());
    for (const auto* t : {&e.severity, &e.message}) check(t->length() <= body.size());
    for (const auto* t : {&e.detail, &e.hint, &e.where, &e.routine}) check(!*t || (*t)->length() <= body.size());
    if (e.position) check(e.position->query.length() <= body.size());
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
        if (frame.tag == 'E' || frame.tag == 'N') {
            stream_error_fields(body, chunk, 5);
            stream_error_fields(body, chunk, proto::kErrorFieldBytes);
        }
        in = in.subspan(frame.wire_size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::uint8_t mode = data[0];
    proto::Bytes in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    const std::size_t chunk = 1 + (mode >> 1) % 64;
    decode_all(in, chunk);
    if (mode & 1) fuzz_pg_session(in, chunk);
    return 0;
}
