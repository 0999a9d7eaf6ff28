// The message codec, the frame decoder, SCRAM and SASLprep, without a server.
#include "pg/proto.h"
#include "pg/scram.h"
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

using namespace kv::pg;
using namespace kv::pg::proto;

std::string str(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// A field as the server sent it whole.
kv::OutsideText whole(std::string_view text) { return kv::OutsideText::read(text); }

Bytes bytes(const std::string& s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), s.size()); }

std::string be32(std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16(std::uint16_t v) { return std::string{char(v >> 8), char(v)}; }
std::string msg(char tag, const std::string& body) { return std::string(1, tag) + be32(std::uint32_t(body.size() + 4)) + body; }

TEST(PgCodec, FrontendMessagesCarryTheirBackPatchedLength) {
    struct Case {
        const char* name;
        std::function<void(Buffer&)> encode;
        std::string want;
    };
    const Format mixed[] = {Format::Binary, Format::Text};
    const Format same[] = {Format::Binary, Format::Binary};
    const Case cases[] = {
        {"query", [](Buffer& b) { Query{"SELECT 1"}.encode(b); }, std::string("Q") + be32(13) + "SELECT 1" + '\0'},
        {"ssl request", [](Buffer& b) { SslRequest{}.encode(b); }, be32(8) + be32(80877103)},
        {"sync", [](Buffer& b) { Sync{}.encode(b); }, std::string("S") + be32(4)},
        {"terminate", [](Buffer& b) { Terminate{}.encode(b); }, std::string("X") + be32(4)},
        {"parse", [](Buffer& b) { Parse{"", "SELECT"}.encode(b); },
         std::string("P") + be32(4 + 1 + 7 + 2) + '\0' + "SELECT" + '\0' + be16(0)},
        {"describe", [](Buffer& b) { Describe{'S', ""}.encode(b); }, std::string("D") + be32(6) + "S" + '\0'},
        {"execute", [](Buffer& b) { Execute{"", 0}.encode(b); }, std::string("E") + be32(9) + '\0' + be32(0)},
        {"bind, one format per column",
         [&](Buffer& b) { Bind{"", "", mixed}.encode(b); },
         std::string("B") + be32(4 + 2 + 2 + 2 + 2 + 4) + '\0' + '\0' + be16(0) + be16(0) + be16(2) + be16(1) + be16(0)},
        {"bind, one format for all",
         [&](Buffer& b) { Bind{"", "", same}.encode(b); },
         std::string("B") + be32(4 + 2 + 2 + 2 + 2 + 2) + '\0' + '\0' + be16(0) + be16(0) + be16(1) + be16(1)},
        {"parse, bind and execute in one step",
         [](Buffer& b) { ParseBindExecute{"SET x = 1"}.encode(b); },
         std::string("P") + be32(4 + 1 + 10 + 2) + '\0' + "SET x = 1" + '\0' + be16(0) + std::string("B") +
             be32(4 + 2 + 2 + 2 + 2) + '\0' + '\0' + be16(0) + be16(0) + be16(0) + std::string("E") + be32(9) + '\0' +
             be32(0)},
        {"sasl initial response",
         [](Buffer& b) { SaslInitialResponse{"SCRAM-SHA-256", "abc"}.encode(b); },
         std::string("p") + be32(4 + 14 + 4 + 3) + "SCRAM-SHA-256" + '\0' + be32(3) + "abc"},
        {"startup",
         [](Buffer& b) { StartupMessage{{{"user", "u"}}}.encode(b); },
         be32(4 + 4 + 5 + 2 + 1) + be32(196608) + "user" + '\0' + "u" + '\0' + '\0'},
    };
    for (const auto& c : cases) {
        Buffer b;
        c.encode(b);
        EXPECT_EQ(str(b.data()), c.want) << c.name;
    }
}

TEST(PgCodec, TextsWithNulAreRefusedBeforeSending) {
    EXPECT_FALSE(check_no_nul(std::string("SELECT 1\0; DROP TABLE t", 24), "the statement"));
    EXPECT_TRUE(check_no_nul("SELECT 1", "the statement"));
}

TEST(PgFrame, AMessageSplitOverTwoReadsNeedsMoreBytesFirst) {
    std::string wire = msg('C', std::string("SELECT 1") + '\0') + msg('Z', "I");
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        auto first = next_frame(bytes(wire.substr(0, cut)));
        ASSERT_TRUE(first) << cut;
        if (cut < 14) {
            EXPECT_FALSE(*first) << "a partial message at " << cut;
        } else {
            ASSERT_TRUE(*first);
            EXPECT_EQ((*first)->tag, 'C');
        }
    }
    auto whole = next_frame(bytes(wire));
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->wire_size(), 14u);
    auto cc = CommandComplete::decode((*whole)->body);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->tag, "SELECT 1");
    auto second = next_frame(bytes(wire.substr(14)));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->tag, 'Z');
}

TEST(PgFrame, ImpossibleLengthsAreErrorsNotWaits) {
    struct Case {
        const char* name;
        std::string header;
    };
    const Case cases[] = {
        {"length below its own size", std::string("Z") + be32(3)},
        {"data row over 1 GiB", std::string("D") + be32((1u << 30) + 5)},
        {"a small kind announcing megabytes", std::string("Z") + be32(8u << 20)},
        {"a small kind one byte over its mebibyte", std::string("Z") + be32((1u << 20) + 5)},
        {"negative when read signed", std::string("D") + be32(0xfffffff0u)},
    };
    for (const auto& c : cases) {
        auto f = next_frame(bytes(c.header));
        EXPECT_FALSE(f) << c.name;
        if (!f) {
            EXPECT_EQ(f.error().text(), "error communicating with the server") << c.name;
        }
    }
    // 1 GiB itself is still a legal data row: the decoder waits for it.
    auto big = next_frame(bytes(std::string("D") + be32((1u << 30) + 4)));
    ASSERT_TRUE(big);
    EXPECT_FALSE(*big);
    // So is a mebibyte for any kind.
    auto mebibyte = next_frame(bytes(std::string("Z") + be32((1u << 20) + 4)));
    ASSERT_TRUE(mebibyte);
    EXPECT_FALSE(*mebibyte);
}

// Each kind's limit at its edge: up to it the decoder waits for the body,
// one byte more is refused from the header alone.
TEST(PgFrame, EachKindIsLimitedByWhatItCarries) {
    const std::pair<char, std::uint32_t> limits[] = {
        {'D', 1u << 30}, {'E', 1u << 30}, {'N', 1u << 30}, {'T', 16u << 20},
        {'S', 64u << 10}, {'A', 1u << 20},  {'C', 1u << 20}, {'Z', 1u << 20},
    };
    for (auto [tag, limit] : limits) {
        for (std::uint32_t body : {limit - 1, limit, limit + 1}) {
            auto f = next_frame(bytes(std::string(1, tag) + be32(body + 4)));
            EXPECT_EQ(bool(f), body <= limit) << tag << ", a body of " << body;
            if (f) {
                EXPECT_FALSE(*f) << tag << ": waits for the body";
            } else {
                EXPECT_EQ(kv::shown(f.error().full()), "error communicating with the server: message '" + std::string(1, tag) +
                                                "' of " + std::to_string(body) + " bytes is over the limit");
            }
        }
    }
}

TEST(PgDecode, RowDescriptionAndDataRow) {
    std::string field = std::string("id") + '\0' + be32(16384) + be16(1) + be32(23) + be16(4) + be32(0xffffffff) + be16(0);
    std::string field2 = std::string("name") + '\0' + be32(0) + be16(0) + be32(25) + be16(0xffff) + be32(0xffffffff) + be16(1);
    auto cols = decode_row_description(bytes(be16(2) + field + field2));
    ASSERT_TRUE(cols) << kv::shown(cols.error().full());
    ASSERT_EQ(cols->size(), 2u);
    EXPECT_EQ((*cols)[0].name, "id");
    EXPECT_EQ((*cols)[0].type_oid, 23u);
    EXPECT_EQ((*cols)[0].table_oid, 16384u);
    EXPECT_EQ((*cols)[0].type_modifier, -1);
    EXPECT_EQ((*cols)[1].type_size, -1);
    EXPECT_EQ((*cols)[1].format, Format::Binary);

    std::vector<Cell> cells;
    const std::string wire = be16(3) + be32(2) + "hi" + be32(0xffffffff) + be32(0);  // cells view into it
    auto row = decode_data_row(bytes(wire), cells);
    ASSERT_TRUE(row);
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0].text(), "hi");
    EXPECT_TRUE(cells[1].is_null());
    EXPECT_FALSE(cells[2].is_null());
    EXPECT_EQ(cells[2].len, 0);
}

TEST(PgDecode, UntrustedCountsAndLengthsAreChecked) {
    std::vector<Cell> cells;
    struct Case {
        const char* name;
        std::function<bool()> decodes;
    };
    const Case cases[] = {
        {"row description claiming 30000 columns in 2 bytes",
         [] { return bool(decode_row_description(bytes(be16(30000)))); }},
        {"row description with a negative count", [] { return bool(decode_row_description(bytes(be16(0xffff)))); }},
        {"row description with an unknown format code",
         [] {
             return bool(decode_row_description(bytes(be16(1) + "a" + '\0' + be32(0) + be16(0) + be32(23) + be16(4) +
                                                      be32(0) + be16(7))));
         }},
        {"data row cell longer than the message",
         [&] { return bool(decode_data_row(bytes(be16(1) + be32(100) + "abc"), cells)); }},
        {"data row with a length below -1", [&] { return bool(decode_data_row(bytes(be16(1) + be32(0xfffffffe)), cells)); }},
        {"data row with bytes left over", [&] { return bool(decode_data_row(bytes(be16(1) + be32(1) + "ab"), cells)); }},
        {"data row claiming more cells than bytes",
         [&] { return bool(decode_data_row(bytes(be16(20000) + be32(0)), cells)); }},
        {"ready for query with an unknown status", [] { return bool(ReadyForQuery::decode(bytes("X"))); }},
        {"command complete without its NUL", [] { return bool(CommandComplete::decode(bytes("SELECT 1"))); }},
        {"command complete with a NUL inside its tag",
         [] { return bool(CommandComplete::decode(bytes(std::string("SELECT\0 1\0", 10)))); }},
        {"command complete with nothing at all", [] { return bool(CommandComplete::decode(bytes(""))); }},
        {"backend key data too short", [] { return bool(BackendKeyData::decode(bytes(be32(1)))); }},
        {"md5 request without its salt", [] { return bool(Authentication::decode(bytes(be32(5) + "ab"))); }},
        {"error fields without the final NUL",
         [] { return bool(decode_error_fields(bytes(std::string("M") + "boom" + '\0'))); }},
        {"empty message with a body", [] { return bool(decode_empty('1', bytes("x"))); }},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

namespace {

struct StreamedRow {
    bool ok = false;
    std::vector<Cell> cells;  // views into `stream`
    std::optional<DataRowStream> stream;
};

// Feeds `body` to a DataRowStream `chunk` bytes at a time, as reads would.
StreamedRow stream_row(const std::string& body, std::size_t chunk, std::size_t keep) {
    StreamedRow out;
    out.stream.emplace(body.size(), keep);
    std::size_t at = 0;
    do {
        auto piece = bytes(body).subspan(at, std::min(chunk, body.size() - at));
        auto took = out.stream->feed(piece);
        if (!took) return out;
        EXPECT_TRUE(*took == piece.size() || out.stream->done()) << "a partial read is taken whole";
        at += *took;
    } while (!out.stream->done() && at < body.size());
    if (!out.stream->done()) return out;
    out.stream->cells(out.cells);
    out.ok = true;
    return out;
}

}  // namespace

TEST(PgDecode, ADataRowReadAsItArrivesAgreesWithTheWholeDecoder) {
    const std::string value(300, 'v');
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"values, a NULL and an empty one", be16(3) + be32(2) + "hi" + be32(0xffffffff) + be32(0)},
        {"one long value", be16(2) + be32(300) + value + be32(1) + "z"},
        {"no columns", be16(0)},
        {"a value longer than the message", be16(1) + be32(100) + "abc"},
        {"a length below -1", be16(1) + be32(0xfffffffe)},
        {"bytes left over", be16(1) + be32(1) + "ab"},
        {"more values than bytes", be16(20000) + be32(0)},
        {"a negative count", be16(0xffff) + be32(0)},
        {"a length cut off by the message's end", be16(1) + "\0\0"},
        {"an empty body", ""},
    };
    for (const auto& c : cases) {
        std::vector<Cell> whole;
        const bool decodes = bool(decode_data_row(bytes(c.body), whole));
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.body.size() + 1}) {
            for (std::size_t keep : {std::size_t{0}, std::size_t{2}, std::numeric_limits<std::size_t>::max()}) {
                SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", keep " + std::to_string(keep));
                auto got = stream_row(c.body, chunk, keep);
                ASSERT_EQ(got.ok, decodes);
                if (!decodes) continue;
                ASSERT_EQ(got.cells.size(), whole.size());
                std::size_t kept = 0;
                for (const auto& w : whole) kept += w.len > 0 ? std::min(static_cast<std::size_t>(w.len), keep) : 0;
                EXPECT_EQ(got.stream->held(), kept) << "holds no more than it keeps";
                for (std::size_t i = 0; i < whole.size(); ++i) {
                    EXPECT_EQ(got.cells[i].len, whole[i].len) << i;
                    EXPECT_EQ(got.cells[i].text(), whole[i].text().substr(0, keep)) << i;
                    EXPECT_EQ(got.cells[i].is_cut(), whole[i].len > 0 && static_cast<std::size_t>(whole[i].len) > keep);
                }
            }
        }
    }
}

TEST(PgDecode, ErrorFieldsAreKeptWhole) {
    std::string body;
    for (auto [k, v] : std::initializer_list<std::pair<char, const char*>>{
             {'S', "ERROR"}, {'V', "ERROR"}, {'C', "42601"}, {'M', "syntax error at or near \"FROM\""},
             {'D', "some detail"}, {'H', "a hint"}, {'P', "8"}, {'W', "where"}, {'s', "public"}, {'t', "t"},
             {'c', "col"}, {'d', "int4"}, {'n', "pk"}, {'F', "scan.l"}, {'L', "1180"}, {'R', "scanner_yyerror"},
             {'Z', "a field from the future"}}) {
        body += k;
        body += v;
        body += '\0';
    }
    body += '\0';
    auto e = decode_error_fields(bytes(body));
    ASSERT_TRUE(e) << kv::shown(e.error().full());
    EXPECT_EQ(e->severity, whole("ERROR"));
    EXPECT_TRUE(e->code.is("42601"));
    EXPECT_EQ(e->message, whole("syntax error at or near \"FROM\""));
    EXPECT_EQ(e->detail, whole("some detail"));
    EXPECT_EQ(e->hint, whole("a hint"));
    ASSERT_TRUE(e->position);
    EXPECT_EQ(e->position->kind, ErrorPosition::Kind::Original);
    EXPECT_EQ(e->position->position, 8u);
    EXPECT_EQ(kv::shown(e->position->notation()), "character 8");
    EXPECT_EQ(e->where, whole("where"));
    EXPECT_EQ(e->constraint, whole("pk"));
    EXPECT_EQ(e->line, 1180u);
    EXPECT_EQ(e->routine, whole("scanner_yyerror"));
    EXPECT_FALSE(e->is_fatal());

    auto err = PgError::server(*e);
    EXPECT_EQ(err.text(), "db error");
    EXPECT_EQ(kv::shown(err.full()), "db error: ERROR: syntax error at or near \"FROM\"");
    ASSERT_NE(err.server_error(), nullptr);
    EXPECT_EQ(err.server_error()->hint, whole("a hint"));

    std::string internal = std::string("S") + "ERROR" + '\0' + "M" + "boom" + '\0' + "p" + "3" + '\0' + "q" +
                           "SELECT x" + '\0' + '\0';
    auto ie = decode_error_fields(bytes(internal));
    ASSERT_TRUE(ie && ie->position);
    EXPECT_EQ(ie->position->kind, ErrorPosition::Kind::Internal);
    EXPECT_EQ(kv::shown(ie->position->notation()), "character 3 of internal query \"SELECT x\"");
}

namespace {

std::string fields(std::initializer_list<std::pair<char, std::string>> fs) {
    std::string body;
    for (const auto& [k, v] : fs) body += k + v + '\0';
    return body + '\0';
}

}  // namespace

// Of each field the client keeps its raw start, as far as the window goes,
// and notes the length the server sent: redaction and the cut for the screen
// come later, where the session's secrets are known.
TEST(PgDecode, ErrorFieldsKeepTheirStartAndLength) {
    constexpr std::size_t k = kErrorFieldWindow;
    const std::string smile = "\U0001F600";  // four bytes
    struct Case {
        const char* name;
        std::string body;
        std::string message;
        std::optional<std::size_t> cut;  // the length noted for the message
    };
    const Case cases[] = {
        {"one byte under the window", fields({{'M', std::string(k - 1, 'm')}}), std::string(k - 1, 'm'), {}},
        {"at the window", fields({{'M', std::string(k, 'm')}}), std::string(k, 'm'), {}},
        {"one byte over it", fields({{'M', std::string(k + 1, 'm')}}), std::string(k, 'm'), k + 1},
        {"a character across the window's end", fields({{'M', std::string(k - 2, 'a') + smile + "bbbb"}}),
         std::string(k - 2, 'a') + smile.substr(0, 2), k + 6},
        {"a long field sent again, short", fields({{'M', std::string(k + 1, 'm')}, {'M', "short"}}), "short", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = decode_error_fields(bytes(c.body));
        ASSERT_TRUE(e) << kv::shown(e.error().full());
        EXPECT_TRUE(e->message == kv::OutsideText(c.message, c.cut.value_or(c.message.size()), kErrorFieldBytes))
            << e->message.length() << " bytes";
    }

    // Every text field alike.
    auto e = decode_error_fields(bytes(fields({{'S', "ERROR"}, {'M', "boom"}, {'H', std::string(k + 9, 'h')},
                                               {'p', "3"}, {'q', std::string(k + 1, 'q')}})));
    ASSERT_TRUE(e && e->hint && e->position);
    EXPECT_TRUE(*e->hint == kv::OutsideText(std::string(k, 'h'), k + 9, kErrorFieldBytes));
    EXPECT_TRUE(e->position->query == kv::OutsideText(std::string(k, 'q'), k + 1, kErrorFieldBytes));
    EXPECT_TRUE(e->message == whole("boom"));
}

namespace {

struct StreamedError {
    bool ok = false;
    ServerError fields;
};

// Feeds `body` to an ErrorFieldsStream `chunk` bytes at a time, as reads would.
StreamedError stream_error(const std::string& body, std::size_t chunk, std::size_t keep) {
    StreamedError out;
    ErrorFieldsStream stream(body.size(), keep);
    std::size_t at = 0;
    do {
        auto piece = bytes(body).subspan(at, std::min(chunk, body.size() - at));
        auto took = stream.feed(piece);
        if (!took) return out;
        EXPECT_TRUE(*took == piece.size() || stream.done()) << "a partial read is taken whole";
        if (*took == 0 && !piece.empty()) return out;  // stalled
        at += *took;
    } while (!stream.done() && at < body.size());
    if (!stream.done()) return out;
    out.fields = stream.take();
    out.ok = true;
    return out;
}

}  // namespace

TEST(PgDecode, AnErrorReadAsItArrivesAgreesWithTheWholeDecoder) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"every kind of field", fields({{'S', "ERROR"}, {'V', "ERROR"}, {'C', "22P02"}, {'M', "bad \u00e9 input"},
                                        {'D', "d"}, {'H', "h"}, {'P', "12"}, {'W', "w"}, {'L', "7"}, {'Z', "future"}})},
        {"an internal position", fields({{'M', "m"}, {'p', "3"}, {'q', "SELECT 1"}})},
        {"fields longer than kept", fields({{'M', "m\u00e9\u00e9\u00e9\u00e9\u00e9"}, {'q', "0123456789"},
                                            {'P', "0000000001"}, {'p', "2"}})},
        {"a cut field sent again", fields({{'H', "hhhhhhhhhhhh"}, {'H', "h2"}})},
        {"no fields", fields({})},
        {"an empty body", ""},
        {"no terminator after the fields", std::string("Mm") + '\0'},
        {"a field that runs to the end", std::string("Mmmm")},
        {"bytes after the terminator", fields({{'M', "m"}}) + "x"},
        {"a field after the terminator", std::string(1, '\0') + "Mm" + '\0'},
    };
    for (const auto& c : cases) {
        for (std::size_t keep : {std::size_t{8}, kErrorFieldWindow}) {
            auto whole = decode_error_fields(bytes(c.body), keep);
            for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.body.size() + 1}) {
                SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", keep " + std::to_string(keep));
                auto got = stream_error(c.body, chunk, keep);
                ASSERT_EQ(got.ok, bool(whole));
                if (whole) {
                    EXPECT_TRUE(got.fields == *whole);
                }
            }
        }
    }
}

// What the server said reaches a screen only through the outside text's way
// out: no field, cause or whole text of an error is a string.
static_assert(!std::is_convertible_v<decltype(ServerError::message), std::string_view>);
static_assert(!std::is_constructible_v<std::string, decltype(ServerError::message)>);
static_assert(!std::is_constructible_v<std::string, decltype(ServerError::hint)::value_type>);
static_assert(!std::is_constructible_v<std::string_view, decltype(ServerError::code)>);
static_assert(!std::is_constructible_v<std::string_view, decltype(ServerError::severity_nonlocalized)::value_type>);
static_assert(
    !std::is_constructible_v<std::string, std::remove_cvref_t<decltype(std::declval<PgError>().causes())>::value_type>);
static_assert(!std::is_constructible_v<std::string, decltype(std::declval<PgError>().full())>);

TEST(PgError, OwnTextsAndCauses) {
    EXPECT_EQ(kv::shown(PgError::closed().full()), "connection closed");
    EXPECT_TRUE(PgError::closed().is_closed());
    EXPECT_EQ(kv::shown(PgError::tls("server does not support TLS").full()),
              "error performing TLS handshake: server does not support TLS");
    EXPECT_EQ(kv::shown(PgError::timeout().full()), "timeout waiting for server");
    auto e = PgError::authentication("password missing");
    EXPECT_EQ(e.text(), "authentication error");
    EXPECT_EQ(e.causes(), (std::vector<kv::OutsideText>{whole("password missing")}));
    // A neighbour's error keeps its own text when it is one of ours.
    kv::Error transport("error connecting to server");
    transport.caused_by("Connection refused (os error 111)");
    auto t = PgError::from(transport, PgError::Kind::Io);
    EXPECT_EQ(t.kind(), PgError::Kind::Connect);
    EXPECT_EQ(kv::shown(t.full()), "error connecting to server: Connection refused (os error 111)");
    auto other = PgError::from(kv::Error("something else"), PgError::Kind::Config);
    EXPECT_EQ(kv::shown(other.full()), "invalid configuration: something else");
}

// RFC 7677, section 3.
TEST(PgScram, Rfc7677Exchange) {
    ScramClient c("pencil", ScramClient::Binding::None, {}, "user", "rOprNGfwEbeRWgbNEkqO");
    EXPECT_EQ(c.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    ASSERT_TRUE(c.server_first("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"));
    c.derive_keys();
    EXPECT_EQ(c.client_final(),
              "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
              "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    EXPECT_TRUE(c.server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(PgScram, BrokenServerMessagesAreRefused) {
    const std::string nonce = "rOprNGfwEbeRWgbNEkqO";
    struct Case {
        const char* name;
        std::string server_first;
    };
    const Case cases[] = {
        {"nonce not extending ours", "r=XXXXNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
        {"nonce equal to ours", "r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
        {"salt not base64", "r=" + nonce + "abc,s=***,i=4096"},
        {"empty salt", "r=" + nonce + "abc,s=,i=4096"},
        {"iteration count zero", "r=" + nonce + "abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0"},
        {"iteration count over the cap", "r=" + nonce + "abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001"},
        {"iteration count not a number", "r=" + nonce + "abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k"},
        {"mandatory extension", "m=ext,r=" + nonce + "abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
        {"attributes out of order", "s=W22ZaJ0SNY7soEsUEjb6gQ==,r=" + nonce + "abc,i=4096"},
    };
    for (const auto& c : cases) {
        ScramClient s("pencil", ScramClient::Binding::None, {}, "", nonce);
        auto r = s.server_first(c.server_first);
        EXPECT_FALSE(r) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().text(), "authentication error") << c.name;
        }
    }

    ScramClient s("pencil", ScramClient::Binding::None, {}, "user", nonce);
    ASSERT_TRUE(s.server_first("r=" + nonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"));
    s.derive_keys();
    s.client_final();
    auto bad = s.server_final("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    ASSERT_FALSE(bad);
    EXPECT_EQ(kv::shown(bad.error().full()), "authentication error: invalid SCRAM server signature");
    ScramClient e("pencil", ScramClient::Binding::None, {}, "user", nonce);
    ASSERT_TRUE(e.server_first("r=" + nonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"));
    e.derive_keys();
    e.client_final();
    auto err = e.server_final("e=invalid-proof");
    ASSERT_FALSE(err);
    EXPECT_EQ(kv::shown(err.error().full()), "authentication error: SCRAM error from the server: invalid-proof");
}

TEST(PgScram, ChannelBindingHeaders) {
    ScramClient y("pw", ScramClient::Binding::Unsupported, {}, "", "abc");
    EXPECT_EQ(y.client_first(), "y,,n=,r=abc");
    ASSERT_TRUE(y.server_first("r=abcdef,s=c2FsdA==,i=1"));
    y.derive_keys();
    EXPECT_EQ(y.client_final().substr(0, 7), "c=eSws,");  // base64 of "y,,"

    std::vector<unsigned char> hash = {1, 2, 3};
    ScramClient p("pw", ScramClient::Binding::ServerEndPoint, hash, "", "abc");
    EXPECT_EQ(p.client_first(), "p=tls-server-end-point,,n=,r=abc");
    EXPECT_EQ(ScramClient::mechanism(ScramClient::Binding::ServerEndPoint), "SCRAM-SHA-256-PLUS");
    ASSERT_TRUE(p.server_first("r=abcdef,s=c2FsdA==,i=1"));
    p.derive_keys();
    std::string header = "p=tls-server-end-point,,\x01\x02\x03";
    std::string want = "c=" + base64_encode(reinterpret_cast<const unsigned char*>(header.data()), header.size()) + ",";
    EXPECT_EQ(p.client_final().substr(0, want.size()), want);
}

TEST(PgScram, SaslPrep) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const Case cases[] = {
        {"ascii unchanged", "user", "user"},
        {"soft hyphen mapped to nothing", "I\u00ADX", "IX"},
        {"feminine ordinal to a", "\u00AA", "a"},
        {"roman numeral nine by NFKC", "\u2168", "IX"},
        {"no-break space to space", "a\u00A0b", "a b"},
        {"prohibited control kept raw", "\u0007", "\u0007"},
        {"private use kept raw", "x\uE000", "x\uE000"},
        {"bidi violation kept raw", "\u0627\u0031", "\u0627\u0031"},
        {"invalid utf-8 kept raw", "\xff\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) EXPECT_EQ(saslprep_or_raw(c.in), c.want) << c.name;
}

TEST(PgScram, Md5PasswordHash) {
    const unsigned char salt[4] = {1, 2, 3, 4};
    EXPECT_EQ(md5_password("alice", "secret", salt), "md598a0412b9c31436fc53776e863350083");
}

TEST(PgScram, Base64RoundTripAndStrictness) {
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
                          std::string("\xff\x00\x10", 3)}) {
        auto enc = base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_FALSE(base64_decode("abc"));
    EXPECT_FALSE(base64_decode("ab=c"));
    EXPECT_FALSE(base64_decode("a,bc"));
}

}  // namespace
