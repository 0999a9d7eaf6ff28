// Encoding of frontend messages and checked decoding of backend messages.
#include "pg/proto.h"


#include <algorithm>
#include <charconv>
#include <cstring>

namespace kv::pg::proto {

namespace {

// Reads four bytes as a big-endian unsigned value, the byte order of every length and integer in
// the protocol; bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::byte* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::string msg_name(char tag) {
    // Printable ASCII tags are named in quotes, such as 'T'; any other byte is named by its
    // numeric value, so an error text never carries a control character taken from the stream.
    if (tag >= 0x20 && tag < 0x7f) return std::string("'") + tag + "'";
    return "0x" + std::to_string(static_cast<unsigned char>(tag));
}

template <class T>
bool parse_uint(std::string_view s, T& out) {
    // An empty text is refused, since from_chars would report it as an error anyway and a missing
    // field must not pass as zero.
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must use up the whole text: "12a" stops early and fails. A value too large for T
    // fails through the error code, and a leading '-' fails for an unsigned T.
    return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

PgError invalid_message(char tag) {
    return PgError::io("invalid " + msg_name(tag) + " message from the server");
}

// ---- writing ----------------------------------------------------------------

namespace {

// Writes big-endian and returns the position just past the two bytes, so calls can be chained
// through one cursor.
std::byte* put16(std::byte* p, std::uint16_t v) {
    p[0] = std::byte(v >> 8);
    p[1] = std::byte(v);
    return p + 2;
}

std::byte* put32(std::byte* p, std::uint32_t v) {
    p[0] = std::byte(v >> 24);
    p[1] = std::byte(v >> 16);
    p[2] = std::byte(v >> 8);
    p[3] = std::byte(v);
    return p + 4;
}

// Writes the bytes and then a NUL, returning the position past the NUL. It needs s.size() + 1
// bytes already reserved; memcpy is skipped for an empty view, whose data pointer may be null.
std::byte* put_cstr(std::byte* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = std::byte{0};
    return p + s.size() + 1;
}

// A message of a known body size: its tag and length written, the body's
// first byte returned.
std::byte* put_message(Buffer& b, char tag, std::size_t body) {
    // One grow covers the tag, the four-byte length and the body, so the caller fills the body
    // through the returned pointer without growing the buffer again.
    std::byte* p = b.grow(1 + 4 + body);
    p[0] = std::byte(static_cast<unsigned char>(tag));
    // The length counts itself but not the tag: a Sync, with no body, is sent as 'S' followed by
    // 4.
    return put32(p + 1, static_cast<std::uint32_t>(4 + body));
}

}  // namespace

void Buffer::i16(std::int16_t v) { put16(grow(2), static_cast<std::uint16_t>(v)); }

void Buffer::i32(std::int32_t v) { put32(grow(4), static_cast<std::uint32_t>(v)); }

void Buffer::raw(std::string_view s) {
    auto p = reinterpret_cast<const std::byte*>(s.data());
    // Appends the bytes as they are, with no terminator, for message parts whose length is given
    // elsewhere.
    data_.insert(data_.end(), p, p + s.size());
}

void Buffer::cstr(std::string_view s) { put_cstr(grow(s.size() + 1), s); }

std::size_t Buffer::begin_message(char tag) {
    // A tag of 0 writes no tag byte: startup and SSL request messages are the only ones sent
    // without one.
    if (tag != 0) u8(static_cast<std::uint8_t>(tag));
    std::size_t at = data_.size();
    // A zero placeholder, overwritten by end_message once the body has been appended; the returned
    // offset marks where it sits.
    i32(0);
    return at;
}

void Buffer::end_message(std::size_t start) {
    // The length runs from the placeholder to the current end, so it counts itself and the body. A
    // Query of "SELECT 1" gives 4 + 9 = 13. Appending anything between the two calls is counted as
    // part of this message.
    put32(data_.data() + start, static_cast<std::uint32_t>(data_.size() - start));
}

PgResult<void> check_no_nul(std::string_view s, std::string_view what) {
    if (s.find('\0') != std::string_view::npos)
        return pg_fail(PgError::io(std::string(what) + " contains a NUL character"));
    return {};
}

void StartupMessage::encode(Buffer& b) const {
    auto at = b.begin_message(0);
    b.i32(196608);  // protocol 3.0
    for (const auto& [k, v] : params) {
        b.cstr(k);
        b.cstr(v);
    }
    // An empty name ends the parameter list, so no parameter name may itself be empty.
    b.u8(0);
    b.end_message(at);
}

void SslRequest::encode(Buffer& b) const {
    auto at = b.begin_message(0);
    b.i32(80877103);
    b.end_message(at);
}

void PasswordMessage::encode(Buffer& b) const {
    auto at = b.begin_message('p');
    b.cstr(password);
    b.end_message(at);
}

void SaslInitialResponse::encode(Buffer& b) const {
    auto at = b.begin_message('p');
    b.cstr(mechanism);
    // SASL data may hold any bytes, so it is sent with its length ahead of it rather than
    // NUL-terminated; the server's length field reads a size of 0 as empty data.
    b.i32(static_cast<std::int32_t>(data.size()));
    b.raw(std::string_view(data));
    b.end_message(at);
}

void SaslResponse::encode(Buffer& b) const {
    auto at = b.begin_message('p');
    // No length of its own: the message length alone tells the server where the data ends.
    b.raw(std::string_view(data));
    b.end_message(at);
}

void Query::encode(Buffer& b) const {
    auto at = b.begin_message('Q');
    b.cstr(sql);
    b.end_message(at);
}

void Parse::encode(Buffer& b) const {
    // The size adds each name and its NUL plus two bytes for the parameter-type count. Declaring
    // no types leaves each parameter's type to the server.
    std::byte* p = put_message(b, 'P', statement.size() + 1 + sql.size() + 1 + 2);
    p = put_cstr(p, statement);
    p = put_cstr(p, sql);
    put16(p, 0);  // no parameter types
}

void Describe::encode(Buffer& b) const {
    std::byte* p = put_message(b, 'D', 1 + name.size() + 1);
    // The kind byte is written as given; the struct's comment allows only 'S' and 'P'.
    p[0] = std::byte(static_cast<unsigned char>(kind));
    put_cstr(p + 1, name);
}

void Bind::encode(Buffer& b) const {
    // One code for all columns when they agree, else one per column.
    bool uniform = true;
    // Every entry is compared with the first; an empty span never reads front(), because the loop
    // body does not run.
    for (auto f : result_formats) uniform = uniform && f == result_formats.front();
    // Formats {1,1,1} send one code, {0,1} send two, and no formats send a count of 0, which
    // leaves every column to the server's default.
    const std::size_t codes = result_formats.empty() ? 0 : uniform ? 1 : result_formats.size();
    std::byte* p = put_message(b, 'B', portal.size() + 1 + statement.size() + 1 + 2 + 2 + 2 + 2 * codes);
    p = put_cstr(p, portal);
    p = put_cstr(p, statement);
    p = put16(p, 0);  // no parameter formats
    p = put16(p, 0);  // no parameters
    p = put16(p, static_cast<std::uint16_t>(codes));
    // When uniform, codes is 1 and only result_formats[0] is written, which stands for every
    // column.
    for (std::size_t i = 0; i < codes; ++i) p = put16(p, static_cast<std::uint16_t>(result_formats[i]));
}

void Execute::encode(Buffer& b) const {
    std::byte* p = put_message(b, 'E', portal.size() + 1 + 4);
    p = put_cstr(p, portal);
    // A negative max_rows is sent as its two's-complement bit pattern.
    put32(p, static_cast<std::uint32_t>(max_rows));
}

void ParseBindExecute::encode(Buffer& b) const {
    constexpr std::size_t bind = 1 + 1 + 2 + 2 + 2;  // unnamed portal and statement, no formats or values
    constexpr std::size_t execute = 1 + 4;            // unnamed portal, every row
    const std::size_t parse = 1 + sql.size() + 1 + 2;
    // One grow for three headers of five bytes each plus the three bodies. For "SELECT 1", parse
    // is 1 + 9 + 2 = 12, bind is 8 and execute is 5, so 40 bytes are appended.
    std::byte* p = b.grow(3 * 5 + parse + bind + execute);
    p[0] = std::byte{'P'};
    p = put32(p + 1, static_cast<std::uint32_t>(4 + parse));
    // An empty statement name selects the unnamed statement, which the next Parse replaces.
    p = put_cstr(p, "");
    p = put_cstr(p, sql);
    p = put16(p, 0);
    p[0] = std::byte{'B'};
    p = put32(p + 1, static_cast<std::uint32_t>(4 + bind));
    p = put_cstr(p, "");
    p = put_cstr(p, "");
    p = put16(p, 0);
    p = put16(p, 0);
    // The third zero is the result-format count, so every column comes back in the server's
    // default format.
    p = put16(p, 0);
    p[0] = std::byte{'E'};
    p = put32(p + 1, static_cast<std::uint32_t>(4 + execute));
    p = put_cstr(p, "");
    // A row limit of 0 asks for every row, as the struct's comment states.
    put32(p, 0);
}

// The body size is zero, so the message is its tag and the length 4, with nothing written through
// the returned pointer.
void Sync::encode(Buffer& b) const { put_message(b, 'S', 0); }
void Terminate::encode(Buffer& b) const { put_message(b, 'X', 0); }

void CopyFail::encode(Buffer& b) const {
    auto at = b.begin_message('f');
    b.cstr(message);
    b.end_message(at);
}

// ---- framing ----------------------------------------------------------------

PgError frame_length_error(char tag, std::uint32_t len) {
    // A length below 4 is reported on its own, since len - 4 would wrap around to a huge body
    // size.
    if (len < 4) return PgError::io("invalid message length " + std::to_string(len));
    // The size reported is the body's, without the four bytes of the length field.
    return PgError::io("message " + msg_name(tag) + " of " + std::to_string(len - 4) + " bytes is over the limit");
}

PgResult<std::optional<Frame>> next_frame(Bytes buf) {
    auto h = frame_header(buf);
    if (!h) return pg_fail(h.error());
    // Both "too few bytes for a header" and "header present but body incomplete" give an empty
    // optional; the subtraction cannot wrap because frame_header returned a header only when at
    // least five bytes were present.
    if (!*h || buf.size() - FrameHeader::size < (*h)->body) return std::optional<Frame>{};
    // The frame's body is a view into buf, so it is valid only while the caller keeps those bytes
    // unchanged.
    return std::optional<Frame>{Frame{(*h)->tag, buf.subspan(FrameHeader::size, (*h)->body)}};
}

// ---- reading ----------------------------------------------------------------

bool Reader::u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    // Each read first checks the remaining length and moves pos_ only on success, so a failed read
    // leaves the cursor where it was.
    v = static_cast<std::uint8_t>(b_[pos_++]);
    return true;
}

bool Reader::i16(std::int16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<std::int16_t>((std::uint16_t(b_[pos_]) << 8) | std::uint16_t(b_[pos_ + 1]));
    pos_ += 2;
    return true;
}

bool Reader::i32(std::int32_t& v) {
    if (remaining() < 4) return false;
    v = static_cast<std::int32_t>(be32(b_.data() + pos_));
    pos_ += 4;
    return true;
}

bool Reader::cstr(std::string_view& s) {
    auto rest = b_.subspan(pos_);
    // The search covers only the rest of the body, so a string that is missing its NUL fails
    // rather than reading past the frame.
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (!nul) return false;
    auto n = static_cast<std::size_t>(static_cast<const std::byte*>(nul) - rest.data());
    s = std::string_view(reinterpret_cast<const char*>(rest.data()), n);
    // Skips the NUL as well, leaving the cursor on the next field.
    pos_ += n + 1;
    return true;
}

bool Reader::take(std::size_t n, Bytes& out) {
    if (remaining() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
}

PgResult<Authentication> Authentication::decode(Bytes body) {
    Reader r(body);
    Authentication a;
    // The code is read as a plain int32 so that codes outside the enum reach the default case
    // rather than failing here.
    if (!r.i32(a.code)) return pg_fail(invalid_message('R'));
    switch (a.code) {
        case Md5: {
            Bytes salt;
            // An MD5 request must be exactly the code plus a four-byte salt.
            if (!r.take(4, salt) || !r.at_end()) return pg_fail(invalid_message('R'));
            std::copy(salt.begin(), salt.end(), a.salt.begin());
            return a;
        }
        case Sasl: {
            for (;;) {
                std::string_view m;
                if (!r.cstr(m)) return pg_fail(invalid_message('R'));
                // The mechanism list ends at an empty name, and nothing may follow that
                // terminator.
                if (m.empty()) break;
                a.mechanisms.emplace_back(m);
            }
            if (!r.at_end()) return pg_fail(invalid_message('R'));
            return a;
        }
        case SaslContinue:
        case SaslFinal: {
            auto rest = r.rest();
            // The rest of the body is the SASL payload, copied so that it outlives the frame; it
            // may be empty.
            a.data.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
            return a;
        }
        case GssContinue:
            return a;  // refused by the caller; its data is of no interest
        default:
            // For Ok, Cleartext and every unlisted code, the body must hold the code and nothing
            // more.
            if (!r.at_end()) return pg_fail(invalid_message('R'));
            return a;
    }
}

PgResult<BackendKeyData> BackendKeyData::decode(Bytes body) {
    Reader r(body);
    BackendKeyData k;
    // Exactly two int32 fields, eight bytes, or the message is refused.
    if (!r.i32(k.process_id) || !r.i32(k.secret_key) || !r.at_end()) return pg_fail(invalid_message('K'));
    return k;
}

PgResult<ParameterStatus> ParameterStatus::decode(Bytes body) {
    Reader r(body);
    std::string_view n, v;
    if (!r.cstr(n) || !r.cstr(v) || !r.at_end()) return pg_fail(invalid_message('S'));
    // Both strings are copied, as the setting outlives the frame it came in.
    return ParameterStatus{std::string(n), std::string(v)};
}

PgResult<ReadyForQuery> ReadyForQuery::decode(Bytes body) {
    Reader r(body);
    std::uint8_t s = 0;
    if (!r.u8(s) || !r.at_end()) return pg_fail(invalid_message('Z'));
    // Only the three status letters the protocol defines are accepted; any other byte makes the
    // message invalid.
    switch (s) {
        case 'I': return ReadyForQuery{TransactionStatus::Idle};
        case 'T': return ReadyForQuery{TransactionStatus::InTransaction};
        case 'E': return ReadyForQuery{TransactionStatus::Failed};
        default: return pg_fail(invalid_message('Z'));
    }
}

namespace detail {

void ErrorFields::set(char code, std::string_view first, std::size_t length, std::size_t keep) {
    // Each text field keeps at most `keep` bytes of its start together with the full length the
    // server sent, and the display cut of kErrorFieldBytes travels with it.
    auto text = [&] { return OutsideText(first.substr(0, keep), length, kErrorFieldBytes); };
    switch (code) {
        case 'S': e.severity = text(); break;
        // Words the client decides by, which it never shows.
        case 'V': e.severity_nonlocalized = OutsideKey(first.substr(0, keep), length); break;
        // The SQLSTATE code is held as a key, not as text meant for display.
        case 'C': e.code = OutsideKey(first.substr(0, keep), length); break;
        case 'M': e.message = text(); break;
        case 'D': e.detail = text(); break;
        case 'H': e.hint = text(); break;
        case 'P': {
            std::uint32_t p = 0;
            // A position that is not a number is dropped rather than
            // failing the whole error: the message matters more.
            if (length <= keep && parse_uint(first, p)) e.position = ErrorPosition{ErrorPosition::Kind::Original, p, {}};
            break;
        }
        case 'p': {
            std::uint32_t p = 0;
            if (length <= keep && parse_uint(first, p)) internal_pos = p;
            break;
        }
        // The internal query is paired with the 'p' position only in finish(), since the two
        // fields may arrive in either order.
        case 'q': internal_query = text(); break;
        case 'W': e.where = text(); break;
        case 's': e.schema = text(); break;
        case 't': e.table = text(); break;
        case 'c': e.column = text(); break;
        case 'd': e.datatype = text(); break;
        case 'n': e.constraint = text(); break;
        case 'F': e.file = text(); break;
        case 'L': {
            std::uint32_t l = 0;
            if (length <= keep && parse_uint(first, l)) e.line = l;
            break;
        }
        case 'R': e.routine = text(); break;
        default: break;  // fields added by later servers are skipped
    }
}

ServerError ErrorFields::finish() {
    // An internal position is used only when the server sent no position in the original query; a
    // missing internal query becomes a default OutsideText.
    if (!e.position && internal_pos)
        e.position = ErrorPosition{ErrorPosition::Kind::Internal, *internal_pos, internal_query.value_or(OutsideText())};
    // Moves e out, so finish() is meant to be called once, after the last field.
    return std::move(e);
}

}  // namespace detail

PgResult<ServerError> decode_error_fields(Bytes body, std::size_t keep, char tag) {
    Reader r(body);
    detail::ErrorFields fields;
    for (;;) {
        std::uint8_t type = 0;
        if (!r.u8(type)) return pg_fail(invalid_message(tag));
        if (type == 0) break;
        std::string_view v;
        if (!r.cstr(v)) return pg_fail(invalid_message(tag));
        // Read whole, the field's full length is simply the size of its view.
        fields.set(static_cast<char>(type), v, v.size(), keep);
    }
    // The field terminator must be the body's last byte.
    if (!r.at_end()) return pg_fail(invalid_message(tag));
    return fields.finish();
}

PgResult<std::size_t> ErrorFieldsStream::feed(Bytes in) {
    std::size_t took = 0;
    // The loop stops when the input runs out, the body's announced length is used up, or the
    // terminating zero code has been read; a later feed resumes in the saved state.
    while (took < in.size() && left_ > 0 && state_ != State::Done) {
        if (state_ == State::Code) {
            code_ = static_cast<char>(in[took]);
            ++took;
            --left_;
            // A zero code is the list terminator and ends the fields; the value state is reset for
            // each new field.
            state_ = code_ == 0 ? State::Done : State::Value;
            value_.clear();
            value_len_ = 0;
            continue;
        }
        // The field runs to its NUL, within what is here and what is left.
        const std::size_t avail = std::min(in.size() - took, left_);
        const std::byte* from = in.data() + took;
        const void* nul = std::memchr(from, 0, avail);
        const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::byte*>(nul) - from) : avail;
        // Bytes beyond keep_ are counted but not stored. With keep_ 4 and a field arriving as 3
        // bytes and then 5, the first feed stores 3 and the second stores 1, while value_len_
        // reaches 8.
        if (value_.size() < keep_) {
            value_.append(reinterpret_cast<const char*>(from), std::min(n, keep_ - value_.size()));
        }
        value_len_ += n;
        took += n;
        left_ -= n;
        // No NUL yet: the field continues in the next feed.
        if (!nul) continue;
        ++took;
        --left_;
        // The field is handed over with its full length, so set() can tell a whole value from a
        // cut one.
        fields_.set(code_, value_, value_len_, keep_);
        value_.clear();
        state_ = State::Code;
    }
    // The fields must end, with their terminator, exactly at the body's end.
    if ((state_ == State::Done) != (left_ == 0)) return pg_fail(invalid_message(tag_));
    return took;
}

PgResult<PgError> decode_server_error(Bytes body) {
    // Uses the default window and the 'E' tag, so a malformed body is named as an ErrorResponse.
    auto e = decode_error_fields(body);
    if (!e) return pg_fail(e.error());
    // A well-formed body becomes the server's error; only a malformed one becomes a stream error.
    return PgError::server(std::move(*e));
}

PgResult<NotificationResponse> NotificationResponse::decode(Bytes body) {
    Reader r(body);
    NotificationResponse n;
    std::string_view c, p;
    // The process id, channel and payload must fill the body exactly.
    if (!r.i32(n.process_id) || !r.cstr(c) || !r.cstr(p) || !r.at_end()) return pg_fail(invalid_message('A'));
    n.channel = c;
    n.payload = p;
    return n;
}

PgResult<std::vector<Column>> decode_row_description(Bytes body) {
    Reader r(body);
    std::int16_t n = 0;
    if (!r.i16(n) || n < 0) return pg_fail(invalid_message('T'));
    // Each field takes at least its terminating NUL and 18 bytes, so a count
    // the body cannot hold is refused before anything is allocated.
    if (static_cast<std::size_t>(n) * 19 > r.remaining()) return pg_fail(invalid_message('T'));
    std::vector<Column> cols;
    cols.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Column c;
        std::string_view name;
        std::int32_t table = 0, type = 0;
        std::int16_t fmt = 0;
        if (!r.cstr(name) || !r.i32(table) || !r.i16(c.column_id) || !r.i32(type) || !r.i16(c.type_size) ||
            !r.i32(c.type_modifier) || !r.i16(fmt))
            return pg_fail(invalid_message('T'));
        // Only text (0) and binary (1) are valid format codes.
        if (fmt != 0 && fmt != 1) return pg_fail(invalid_message('T'));
        c.name = name;
        c.table_oid = static_cast<std::uint32_t>(table);
        c.type_oid = static_cast<std::uint32_t>(type);
        c.format = static_cast<Format>(fmt);
        cols.push_back(std::move(c));
    }
    if (!r.at_end()) return pg_fail(invalid_message('T'));
    return cols;
}

PgResult<void> decode_data_row(Bytes body, std::vector<Cell>& cells) {
    Reader r(body);
    std::int16_t n = 0;
    if (!r.i16(n) || n < 0) return pg_fail(invalid_message('D'));
    // Every value takes at least its four-byte length, so the count is bounded by the body before
    // cells is resized.
    if (static_cast<std::size_t>(n) * 4 > r.remaining()) return pg_fail(invalid_message('D'));
    cells.resize(static_cast<std::size_t>(n));
    for (auto& cell : cells) {
        std::int32_t len = 0;
        if (!r.i32(len) || len < -1) return pg_fail(invalid_message('D'));
        // A length of -1 is SQL NULL and has no bytes; any other negative length fails.
        if (len == -1) {
            cell = Cell{};
            continue;
        }
        Bytes v;
        if (!r.take(static_cast<std::size_t>(len), v)) return pg_fail(invalid_message('D'));
        // The cell views body directly, and every byte is kept, so the cells are valid only while
        // that body is.
        cell = Cell{v.data(), len, len};
    }
    if (!r.at_end()) return pg_fail(invalid_message('D'));
    return {};
}

void DataRowStream::next_value() {
    // A value just finished: the row is done after its last value, otherwise the next length
    // follows.
    state_ = --values_left_ == 0 ? State::Done : State::Length;
}

PgResult<std::size_t> DataRowStream::feed(Bytes in) {
    std::size_t took = 0;
    while (took < in.size() && left_ > 0 && state_ != State::Done) {
        if (state_ == State::Value) {
            // value_left_ never exceeds left_, since each length was checked against left_, so the
            // subtraction below cannot wrap.
            const std::size_t n = std::min(value_left_, in.size() - took);
            const Value& v = values_.back();
            // Of the value's bytes, those at its start that it keeps.
            const std::size_t seen = static_cast<std::size_t>(v.len) - value_left_;
            const std::size_t kept = static_cast<std::size_t>(v.kept);
            if (seen < kept) {
                auto from = in.begin() + static_cast<std::ptrdiff_t>(took);
                kept_.insert(kept_.end(), from, from + static_cast<std::ptrdiff_t>(std::min(n, kept - seen)));
            }
            took += n;
            left_ -= n;
            value_left_ -= n;
            if (value_left_ == 0) next_value();
            continue;
        }
        const std::size_t need = state_ == State::Count ? 2 : 4;
        // A count or a length may be split across feeds; head_have_ keeps the bytes gathered so
        // far in head_.
        const std::size_t n = std::min({need - head_have_, in.size() - took, left_});
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(took), n, head_.begin() + static_cast<std::ptrdiff_t>(head_have_));
        head_have_ += n;
        took += n;
        left_ -= n;
        if (head_have_ < need) continue;
        head_have_ = 0;
        if (state_ == State::Count) {
            auto count = static_cast<std::int16_t>((std::uint16_t(head_[0]) << 8) | std::uint16_t(head_[1]));
            // Each value needs at least its four-byte length in what is left of the body.
            if (count < 0 || static_cast<std::size_t>(count) * 4 > left_) return pg_fail(invalid_message('D'));
            values_left_ = static_cast<std::size_t>(count);
            values_.reserve(values_left_);
            // Once, rather than by doubling as values arrive: a wide row would
            // otherwise copy what it keeps several times over.
            // (keep_ may be unbounded: then the row's length alone bounds it.)
            kept_.reserve(keep_ >= left_ ? left_ : std::min(left_, values_left_ * keep_));
            state_ = values_left_ == 0 ? State::Done : State::Length;
            continue;
        }
        auto len = static_cast<std::int32_t>(be32(head_.data()));
        // A length of 0 passes; a positive length larger than the rest of the body fails at once.
        if (len < -1 || (len > 0 && static_cast<std::size_t>(len) > left_)) return pg_fail(invalid_message('D'));
        if (len == -1) {
            values_.push_back(Value{});
            next_value();
            continue;
        }
        // kept never exceeds len, so it fits in an int32.
        const auto kept = static_cast<std::int32_t>(std::min(static_cast<std::size_t>(len), keep_));
        // The value records where its kept bytes will start, before any of them arrive.
        values_.push_back(Value{kept_.size(), len, kept});
        value_left_ = static_cast<std::size_t>(len);
        // An empty value has no bytes to wait for.
        if (value_left_ == 0) next_value();
        else state_ = State::Value;
    }
    // The count and lengths must use up the body exactly.
    if ((state_ == State::Done) != (left_ == 0)) return pg_fail(invalid_message('D'));
    return took;
}

void DataRowStream::cells(std::vector<Cell>& out) const {
    out.resize(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const Value& v = values_[i];
        // Cells view kept_, so they are valid while this stream lives and is not fed again; a
        // value cut to its kept bytes has kept < len.
        out[i] = v.len < 0 ? Cell{} : Cell{kept_.data() + v.at, v.len, v.kept};
    }
}

PgResult<CommandComplete> CommandComplete::decode(Bytes body) {
    // decode_tag checks that the body is one NUL-terminated text; the tag is copied here so it
    // outlives the frame.
    auto t = decode_tag(body);
    if (!t) return pg_fail(t.error());
    return CommandComplete{std::string(*t)};
}

PgResult<ParameterDescription> ParameterDescription::decode(Bytes body) {
    Reader r(body);
    std::int16_t n = 0;
    // The count must match the remaining bytes exactly, four per type, so the unchecked reads in
    // the loop cannot fail.
    if (!r.i16(n) || n < 0 || static_cast<std::size_t>(n) * 4 != r.remaining())
        return pg_fail(invalid_message('t'));
    ParameterDescription d;
    d.types.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::int32_t t = 0;
        r.i32(t);
        d.types.push_back(static_cast<std::uint32_t>(t));
    }
    return d;
}

PgResult<CopyResponse> CopyResponse::decode(Bytes body) {
    Reader r(body);
    std::uint8_t fmt = 0;
    std::int16_t n = 0;
    // The count must match exactly two bytes per column format after the overall format byte.
    if (!r.u8(fmt) || !r.i16(n) || n < 0 || static_cast<std::size_t>(n) * 2 != r.remaining())
        return pg_fail(invalid_message('G'));
    CopyResponse c;
    c.format = static_cast<std::int8_t>(fmt);
    c.column_formats.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::int16_t f = 0;
        r.i16(f);
        c.column_formats.push_back(f);
    }
    return c;
}

PgResult<NegotiateProtocolVersion> NegotiateProtocolVersion::decode(Bytes body) {
    Reader r(body);
    NegotiateProtocolVersion v;
    std::int32_t n = 0;
    // Each name takes at least its NUL byte, so a count larger than the remaining bytes is refused
    // before any name is read.
    if (!r.i32(v.newest_minor) || !r.i32(n) || n < 0 || static_cast<std::size_t>(n) > r.remaining())
        return pg_fail(invalid_message('v'));
    for (std::int32_t i = 0; i < n; ++i) {
        std::string_view s;
        if (!r.cstr(s)) return pg_fail(invalid_message('v'));
        v.unrecognized.emplace_back(s);
    }
    // The names must fill the body exactly.
    if (!r.at_end()) return pg_fail(invalid_message('v'));
    return v;
}

}  // namespace kv::pg::proto
