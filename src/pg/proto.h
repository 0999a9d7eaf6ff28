// Protocol v3 messages as plain structs. Frontend messages append themselves to
// a buffer; backend messages decode from a frame's body and treat every byte
// as untrusted: lengths and counts are checked against what is really there.
#pragma once

#include "pg/pg_error.h"
#include "pg/wire_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::pg::proto {

using Bytes = std::span<const std::byte>;

// The largest message body the client accepts (a DataRow can carry a field of
// 1 GiB, the server's own limit); kinds that never carry user data get less.
inline constexpr std::size_t kMaxBody = std::size_t{1} << 30;
// No kind is limited to less than this.
inline constexpr std::size_t kMinMaxBody = std::size_t{64} << 10;
inline std::size_t max_body(char tag) {
    switch (tag) {
        // Kinds that carry user data or server text of any size: a value, or
        // an error or notice that quotes one (the large ones are read as they
        // arrive, see DataRowStream and ErrorFieldsStream).
        case 'D': case 'd': case 'E': case 'N':
            return kMaxBody;
        // Bounded by column counts; generous all the same.
        case 'T': case 't': case 'v':
            return std::size_t{16} << 20;
        // One setting's name and value, kept whole for as long as the session
        // lasts (up to kMaxParameters of them): the longest a server reports,
        // a search path, is far shorter.
        case 'S':
            return kMinMaxBody;
        // The rest, a notification (whose payload the server keeps under 8000
        // bytes) and a command tag among them, are short.
        default:
            return std::size_t{1} << 20;
    }
}

// ---- writing ----------------------------------------------------------------

class Buffer {
public:
    void u8(std::uint8_t v) { data_.push_back(std::byte{v}); }
    void i16(std::int16_t v);
    void i32(std::int32_t v);
    // A NUL-terminated string; the caller has checked it holds no NUL.
    void cstr(std::string_view s);
    void raw(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
    void raw(std::string_view s);
    // `n` more bytes at the end, to be written through the pointer returned:
    // a message whose size is known up front is appended in one step.
    std::byte* grow(std::size_t n) {
        const std::size_t at = data_.size();
        data_.resize(at + n);
        return data_.data() + at;
    }

    // Starts a message: the tag (0 for none) and a length placeholder that
    // end_message() fills in once the body is known.
    std::size_t begin_message(char tag);
    void end_message(std::size_t start);

    std::vector<std::byte>& data() { return data_; }
    const std::vector<std::byte>& data() const { return data_; }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    void clear() { data_.clear(); }

private:
    std::vector<std::byte> data_;
};

// Fails when a text meant for a NUL-terminated field holds a NUL: the server
// would silently read only the part before it.
PgResult<void> check_no_nul(std::string_view s, std::string_view what);

struct StartupMessage {
    std::vector<std::pair<std::string, std::string>> params;
    void encode(Buffer& b) const;
};
struct SslRequest {
    void encode(Buffer& b) const;
};
struct PasswordMessage {
    std::string password;
    void encode(Buffer& b) const;
};
struct SaslInitialResponse {
    std::string mechanism;
    std::string data;
    void encode(Buffer& b) const;
};
struct SaslResponse {
    std::string data;
    void encode(Buffer& b) const;
};
struct Query {
    std::string_view sql;
    void encode(Buffer& b) const;
};
struct Parse {
    std::string_view statement;
    std::string_view sql;
    void encode(Buffer& b) const;
};
struct Describe {
    char kind = 'S';  // 'S' statement, 'P' portal
    std::string_view name;
    void encode(Buffer& b) const;
};
struct Bind {
    std::string_view portal;
    std::string_view statement;
    std::span<const Format> result_formats;
    void encode(Buffer& b) const;
};
struct Execute {
    std::string_view portal;
    std::int32_t max_rows = 0;
    void encode(Buffer& b) const;
};
// Parse, Bind and Execute of one unnamed statement without parameters or
// result formats, appended in one step: a statement sent inside a batch
// whose rows, if any, nobody reads.
struct ParseBindExecute {
    std::string_view sql;
    void encode(Buffer& b) const;
};
struct Sync {
    void encode(Buffer& b) const;
};
struct Terminate {
    void encode(Buffer& b) const;
};
struct CopyFail {
    std::string_view message;
    void encode(Buffer& b) const;
};

// ---- framing ----------------------------------------------------------------

struct Frame {
    char tag = 0;
    Bytes body;
    // Header plus body: how far the buffer advances past this message.
    std::size_t wire_size() const { return 5 + body.size(); }
};

// A message's tag and the length of its body, as its header announces them.
struct FrameHeader {
    char tag = 0;
    std::size_t body = 0;
    static constexpr std::size_t size = 5;
};

// The error for a header that announces `len` (counting itself) for a message `tag`.
PgError frame_length_error(char tag, std::uint32_t len);

// Looks at the start of `buf`: the header, nullopt when fewer than its five
// bytes are there, or an error when it announces an impossible length.
// Inline: the reader asks it once for every message.
inline PgResult<std::optional<FrameHeader>> frame_header(Bytes buf) {
    if (buf.size() < FrameHeader::size) return std::optional<FrameHeader>{};
    const char tag = static_cast<char>(buf[0]);
    const std::uint32_t len = (std::uint32_t(buf[1]) << 24) | (std::uint32_t(buf[2]) << 16) |
                              (std::uint32_t(buf[3]) << 8) | std::uint32_t(buf[4]);
    // Every kind may be kMinMaxBody long: only a longer one is looked up.
    if (len < 4 || (len - 4 > kMinMaxBody && len - 4 > max_body(tag)))
        return pg_fail(frame_length_error(tag, len));
    return std::optional<FrameHeader>{FrameHeader{tag, len - 4}};
}

// Looks at the start of `buf`: a whole message, nullopt when more bytes are
// needed first, or an error when the header announces an impossible length.
PgResult<std::optional<Frame>> next_frame(Bytes buf);

// ---- reading ----------------------------------------------------------------

// A cursor over a message body; every read checks the remaining length.
class Reader {
public:
    explicit Reader(Bytes b) : b_(b) {}
    bool u8(std::uint8_t& v);
    bool i16(std::int16_t& v);
    bool i32(std::int32_t& v);
    bool cstr(std::string_view& s);
    bool take(std::size_t n, Bytes& out);
    std::size_t remaining() const { return b_.size() - pos_; }
    Bytes rest() const { return b_.subspan(pos_); }
    bool at_end() const { return pos_ == b_.size(); }

private:
    Bytes b_;
    std::size_t pos_ = 0;
};

// 'R'
struct Authentication {
    enum Code : std::int32_t {
        Ok = 0, KerberosV5 = 2, Cleartext = 3, Md5 = 5, ScmCredential = 6, Gss = 7, GssContinue = 8,
        Sspi = 9, Sasl = 10, SaslContinue = 11, SaslFinal = 12,
    };
    std::int32_t code = 0;
    std::array<std::byte, 4> salt{};      // Md5
    std::vector<std::string> mechanisms;  // Sasl
    std::string data;                     // SaslContinue, SaslFinal
    static PgResult<Authentication> decode(Bytes body);
};
// 'K'
struct BackendKeyData {
    std::int32_t process_id = 0;
    std::int32_t secret_key = 0;
    static PgResult<BackendKeyData> decode(Bytes body);
};
// 'S'
struct ParameterStatus {
    std::string name;
    std::string value;
    static PgResult<ParameterStatus> decode(Bytes body);
};
// 'Z'
struct ReadyForQuery {
    TransactionStatus status = TransactionStatus::Idle;
    static PgResult<ReadyForQuery> decode(Bytes body);
};
// 'E' and 'N'
//
// Of each field the client keeps at most kErrorFieldWindow bytes, its raw
// start, with the length the server sent, as outside text. Server text
// reaches the screen only in one-line error texts, cut at kErrorFieldBytes
// bytes (a line of 4096 characters, wider than any terminal, takes at most
// that much), and only after redaction by the layer that knows the session's
// secrets; the window is twice that, so that a secret straddling the cut
// is found whole. The window may end inside a character.
inline constexpr std::size_t kErrorFieldBytes = std::size_t{16} << 10;
inline constexpr std::size_t kErrorFieldWindow = outside_window(kErrorFieldBytes);
// The fields of an ErrorResponse or NoticeResponse, each kept to `keep` bytes
// as above (another `keep` than kErrorFieldWindow is for tests and fuzzing).
// `tag` is the message's own ('E' or 'N'), which a malformed one is named by.
PgResult<ServerError> decode_error_fields(Bytes body, std::size_t keep = kErrorFieldWindow, char tag = 'E');
// An ErrorResponse as the error the server sent; a malformed one is the
// stream's own error instead.
PgResult<PgError> decode_server_error(Bytes body);

namespace detail {
// The fields of one error as they are read, whole or as they arrive alike.
struct ErrorFields {
    ServerError e;
    std::optional<std::uint32_t> internal_pos;
    std::optional<OutsideText> internal_query;
    // Field `code`, given its first bytes (all of them, or at least `keep`)
    // and the length the server sent.
    void set(char code, std::string_view first, std::size_t length, std::size_t keep);
    ServerError finish();
};
}  // namespace detail

// An ErrorResponse or NoticeResponse body read as its bytes arrive instead of
// whole, for one too large to buffer: of each field it holds no more than
// decode_error_fields keeps, and it checks the codes and terminators as
// decode_error_fields does, failing as soon as the body's length contradicts
// them. Its result is the one decode_error_fields gives for the same body.
class ErrorFieldsStream {
public:
    ErrorFieldsStream(std::size_t body_size, std::size_t keep = kErrorFieldWindow, char tag = 'E')
        : left_(body_size), keep_(keep), tag_(tag) {}
    // Takes the message's bytes from the front of `in`, all of them up to the
    // message's end: how many it took, or the error for a malformed message.
    PgResult<std::size_t> feed(Bytes in);
    bool done() const { return state_ == State::Done && left_ == 0; }
    // Once done: the fields.
    ServerError take() { return fields_.finish(); }

private:
    enum class State : std::uint8_t { Code, Value, Done };

    std::size_t left_;  // bytes of the body still to come
    std::size_t keep_;
    char tag_;  // 'E' or 'N', for the error
    State state_ = State::Code;
    char code_ = 0;
    std::string value_;          // the current field's first bytes, up to keep_
    std::size_t value_len_ = 0;  // its length so far
    detail::ErrorFields fields_;
};
// 'A'
struct NotificationResponse {
    std::int32_t process_id = 0;
    std::string channel;
    std::string payload;
    static PgResult<NotificationResponse> decode(Bytes body);
};
// 'T'
PgResult<std::vector<Column>> decode_row_description(Bytes body);
// 'D': fills `cells` (reused between rows) with views into `body`.
PgResult<void> decode_data_row(Bytes body, std::vector<Cell>& cells);

// A DataRow body read as its bytes arrive instead of whole, for a row too
// large to buffer: of each value it keeps the first `keep` bytes and the
// length, and it checks the row's count and lengths as decode_data_row does,
// failing as soon as they contradict the body's length.
class DataRowStream {
public:
    DataRowStream(std::size_t body_size, std::size_t keep) : left_(body_size), keep_(keep) {}
    // Takes the row's bytes from the front of `in`, all of them up to the
    // row's end: how many it took, or the error for a malformed row.
    PgResult<std::size_t> feed(Bytes in);
    bool done() const { return state_ == State::Done && left_ == 0; }
    // Once done: one cell per value, each a view into this object.
    void cells(std::vector<Cell>& out) const;
    // The value bytes it holds: never more than it keeps of them.
    std::size_t held() const { return kept_.size(); }

private:
    enum class State : std::uint8_t { Count, Length, Value, Done };
    struct Value {
        std::size_t at = 0;  // where its kept bytes start in kept_
        std::int32_t len = -1;
        std::int32_t kept = -1;
    };
    void next_value();

    std::size_t left_;  // bytes of the body still to come
    std::size_t keep_;
    State state_ = State::Count;
    std::array<std::byte, 4> head_{};  // a count or length split between reads
    std::size_t head_have_ = 0;
    std::size_t values_left_ = 0;
    std::size_t value_left_ = 0;  // bytes of the current value still to come
    std::vector<Value> values_;
    std::vector<std::byte> kept_;
};
// 'C'
struct CommandComplete {
    std::string tag;
    static PgResult<CommandComplete> decode(Bytes body);
    // The tag alone, as a view into `body`.
    static PgResult<std::string_view> decode_tag(Bytes body);
};
// 't'
struct ParameterDescription {
    std::vector<std::uint32_t> types;
    static PgResult<ParameterDescription> decode(Bytes body);
};
// 'G', 'H', 'W'
struct CopyResponse {
    std::int8_t format = 0;
    std::vector<std::int16_t> column_formats;
    static PgResult<CopyResponse> decode(Bytes body);
};
// 'v'
struct NegotiateProtocolVersion {
    std::int32_t newest_minor = 0;
    std::vector<std::string> unrecognized;
    static PgResult<NegotiateProtocolVersion> decode(Bytes body);
};
// The error for a malformed body of message `tag`.
PgError invalid_message(char tag);

// Messages without a body: '1' ParseComplete, '2' BindComplete, '3' CloseComplete,
// 'n' NoData, 'I' EmptyQueryResponse, 's' PortalSuspended, 'c' CopyDone.
// Inline, as the next: a request's answer is mostly these.
inline PgResult<void> decode_empty(char tag, Bytes body) {
    if (!body.empty()) return pg_fail(invalid_message(tag));
    return {};
}

inline PgResult<std::string_view> CommandComplete::decode_tag(Bytes body) {
    // One NUL-terminated text that fills the body.
    if (body.empty() || body.back() != std::byte{0} ||
        std::memchr(body.data(), 0, body.size() - 1) != nullptr)
        return pg_fail(invalid_message('C'));
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size() - 1);
}

}  // namespace kv::pg::proto
