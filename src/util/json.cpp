/*
 * A pull-style JSON reader over one text held as a string view with a byte position. A caller asks
 * peek() for the kind of the next value, then consumes it with a read_* call, walks containers
 * with begin_object/next_key or begin_array/next_element, or skips a value whole, and ends with
 * finish(). Every syntax or type fault throws detail::Failure, whose message names the line and
 * column of the offending byte. String scanning runs through plain_end so that long escape-free
 * runs are copied in bulk, and read_string_into can keep only a bounded prefix while still
 * checking the rest.
 */
#include "util/json.h"

#include "util/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::json {

namespace detail {

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') { ++line; line_start = i + 1; }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;  // count characters, not bytes
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace detail

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the run of a string's plain bytes that starts at `pos` ends: at the
// first quote, backslash or control character, or at the end of `s`. A tool's
// report may hold one text of a hundred megabytes, so the run is looked at
// sixteen bytes at a time, or eight where there is no SSE2.
std::size_t plain_end(std::string_view s, std::size_t pos) {
    const char* p = s.data();
    const std::size_t n = s.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
    for (; pos + 16 <= n; pos += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
        // Unsigned x <= 0x1F exactly where min(x, 0x1F) is x.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
        // Bit i of the mask is set when byte i stops the run, so the lowest set bit is the first
        // stop. A mask of 0b100 returns pos + 2.
        if (const int mask = _mm_movemask_epi8(stop))
            return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#else
    // zero_byte is nonzero exactly when some byte of v is zero, but a borrow can mark a wrong
    // byte. The word loop therefore only finds the word holding a stop, and the bytewise loop
    // below pins the exact byte and also covers the last one to seven bytes.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    for (; pos + 8 <= n; pos += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + pos, 8);
        // Any byte that is a quote, a backslash or below 0x20 (the last test
        // is exact for any, not for which): that word is then looked at bytewise.
        if (zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs)) break;
    }
#endif
    while (pos < n && p[pos] != '"' && p[pos] != '\\' && static_cast<unsigned char>(p[pos]) >= 0x20) ++pos;
    return pos;
}

// End and Invalid reach the default only in theory, since type_error throws for both before it
// names a kind.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
        default: return "value";
    }
}

}  // namespace

// This never returns, so callers place it where control must not continue.
void Reader::fail_at(std::size_t offset, std::string what) const {
    throw detail::Failure{std::move(what) + " at " + detail::position_text(s_, offset)};
}

void Reader::skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

// The kind is guessed from the first byte alone, so "nul" still peeks as Null. pos_ is left on
// that byte for the read that follows.
Kind Reader::peek() {
    skip_ws();
    if (pos_ >= s_.size()) return Kind::End;
    char c = s_[pos_];
    switch (c) {
        case 'n': return Kind::Null;
        case 't': case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return c == '-' || is_digit(c) ? Kind::Number : Kind::Invalid;
    }
}

// The mismatched scalar is consumed first, so a broken one reports its syntax fault at its own
// byte. read_int on "tru" says "expected value" at the 'u', not "invalid type". Strings and
// containers are not scanned; the type error is raised at their start.
void Reader::type_error(std::string_view expected) {
    Kind k = peek();
    std::size_t start = pos_;
    if (k == Kind::End) fail_at(pos_, "EOF while parsing a value");
    if (k == Kind::Invalid) fail_at(pos_, "expected value");
    // A malformed scalar is a syntax fault first.
    if (k == Kind::Null) skip_literal("null");
    if (k == Kind::Bool) skip_literal(s_[pos_] == 't' ? "true" : "false");
    if (k == Kind::Number) { bool integral; number_token(integral); }
    fail_at(start, std::string("invalid type: ") + kind_name(k) + ", expected " + std::string(expected));
}

void Reader::expect(char c, const char* what) {
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, std::string("EOF while parsing ") + what);
    if (s_[pos_] != c) fail_at(pos_, std::string("expected `") + c + "`");
    ++pos_;
}

// The failure points at the first byte that differs. "nulx" fails at the 'x', and "nu" at end of
// input fails with an EOF message.
void Reader::skip_literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= s_.size()) fail_at(pos_ + i, "EOF while parsing a value");
        if (s_[pos_ + i] != word[i]) fail_at(pos_ + i, "expected value");
    }
    pos_ += word.size();
}

// The token follows the JSON grammar: an optional minus, then either a lone 0 or a run of digits,
// then an optional fraction and an optional exponent. In "012" only "0" is taken, and the "12"
// fails later as an unexpected character. A '.' or an exponent clears `integral`. pos_ moves past
// the token, and the view returned points into the source.
std::string_view Reader::number_token(bool& integral) {
    std::size_t start = pos_, p = pos_;
    // The message becomes the EOF one when the input ended, rather than a bad byte.
    auto eof_or = [&](const char* what) {
        if (p >= s_.size()) fail_at(p, "EOF while parsing a value");
        fail_at(p, what);
    };
    integral = true;
    if (p < s_.size() && s_[p] == '-') ++p;
    if (p >= s_.size() || !is_digit(s_[p])) eof_or("invalid number");
    if (s_[p] == '0') {
        ++p;
    } else {
        while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    if (p < s_.size() && s_[p] == '.') {
        integral = false;
        ++p;
        if (p >= s_.size() || !is_digit(s_[p])) eof_or("invalid number");
        while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        integral = false;
        ++p;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
        if (p >= s_.size() || !is_digit(s_[p])) eof_or("invalid number");
        while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    pos_ = p;
    return s_.substr(start, p - start);
}

std::int64_t Reader::read_int() {
    if (peek() != Kind::Number) type_error("a 64-bit integer");
    std::size_t start = pos_;
    bool integral;
    std::string_view tok = number_token(integral);
    // Integral values in another notation, such as "1.0" or "1e2", are refused too.
    if (!integral) fail_at(start, "invalid type: number with a fraction or exponent, expected a 64-bit integer");
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // from_chars reports out of range for values such as 9223372036854775808.
    if (ec != std::errc() || ptr != tok.data() + tok.size())
        fail_at(start, "number out of range, expected a 64-bit integer");
    return v;
}

double Reader::read_double() {
    if (peek() != Kind::Number) type_error("a number");
    std::size_t start = pos_;
    bool integral;
    std::string_view tok = number_token(integral);
    double v = 0;
    auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // Only the sign of the value's decimal exponent matters: the exponent of the mantissa's
    // leading digit plus exp10. "1e400" gives 0 + 400 > 0 and is refused. "0.001e-320" gives -3 -
    // 320 and reads as zero, keeping its sign. An exponent too long for long long counts as ±2^40,
    // and an all-zero mantissa counts as -2^40.
    if (ec == std::errc::result_out_of_range) {
        // Tell a value too large (refused) from one too small (it reads as zero).
        std::string_view t = tok;
        bool negative = !t.empty() && t.front() == '-';
        if (negative) t.remove_prefix(1);
        std::size_t mant_end = t.find_first_of("eE");
        std::string_view mant = t.substr(0, mant_end);
        long long exp10 = 0;
        if (mant_end != std::string_view::npos) {
            std::string_view e = t.substr(mant_end + 1);
            if (!e.empty() && e.front() == '+') e.remove_prefix(1);
            if (std::from_chars(e.data(), e.data() + e.size(), exp10).ec != std::errc())
                exp10 = e.starts_with('-') ? -(1LL << 40) : (1LL << 40);
        }
        std::size_t dot = mant.find('.');
        std::string_view ip = mant.substr(0, dot);
        std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
        std::size_t nz = ip.find_first_not_of('0');
        long long magnitude;
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long long>(ip.size() - nz) - 1;
        } else {
            std::size_t fz = fp.find_first_not_of('0');
            magnitude = fz == std::string_view::npos ? -(1LL << 40) : -static_cast<long long>(fz) - 1;
        }
        if (magnitude + exp10 > 0) fail_at(start, "number out of range, expected a 64-bit float");
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc() || ptr != tok.data() + tok.size() || !std::isfinite(v))
        fail_at(start, "number out of range, expected a 64-bit float");
    return v;
}

bool Reader::read_bool() {
    if (peek() != Kind::Bool) type_error("a boolean");
    if (s_[pos_] == 't') {
        skip_literal("true");
        return true;
    }
    skip_literal("false");
    return false;
}

void Reader::read_null() {
    if (peek() != Kind::Null) type_error("null");
    skip_literal("null");
}

std::string Reader::read_string() {
    std::string out;
    read_string_into(out, std::numeric_limits<std::size_t>::max());
    return out;
}

// Clearing instead of assigning keeps out's capacity from one call to the next.
void Reader::read_text(std::string& out) {
    out.clear();
    read_string_into(out, std::numeric_limits<std::size_t>::max());
}

// The window is kNoBound when text_bound_ is, and otherwise is derived by outside_window. Both
// paths pass the full length of the text along with the kept prefix.
void Reader::read_outside(OutsideText& out) {
    const std::size_t window = text_bound_ == kNoBound ? text_bound_ : outside_window(text_bound_);
    // A text without escapes, the usual kind, is copied once, from where it lies.
    if (peek() == Kind::String) {
        const std::size_t start = pos_ + 1;
        const std::size_t end = plain_end(s_, start);
        // plain_end stopped at the closing quote, so the text has no escapes and can be sliced
        // straight from the source.
        if (end < s_.size() && s_[end] == '"') {
            const std::size_t n = end - start;
            pos_ = end + 1;
            out = OutsideText(s_.substr(start, std::min(n, window)), n, text_bound_);
            return;
        }
    }
    const std::size_t length = read_window(window);
    out = OutsideText(window_, length, text_bound_);
}

void Reader::read_key(OutsideKey& out) {
    const std::size_t length = read_window(text_bound_);
    out = OutsideKey(window_, length);
}

// The result is the kept size, or one more when the text was cut. With limit 4 and "abcdefg", the
// window holds "abcd" and 5 is returned.
std::size_t Reader::read_window(std::size_t limit) {
    window_.clear();
    return read_string_into(window_, limit) ? window_.size() : window_.size() + 1;
}

// This appends after whatever out already holds; `limit` counts only the appended bytes, measured
// from base. It returns whether all of the text was kept. Once room refuses anything, whole stays
// false and every later piece gets 0, so what is kept is always a prefix.
bool Reader::read_string_into(std::string& out, std::size_t limit) {
    if (peek() != Kind::String) type_error("a string");
    const std::size_t base = out.size();
    bool whole = true;
    // Past the limit the text is still checked, not kept.
    auto room = [&](std::size_t kept, std::size_t n) -> std::size_t {
        if (!whole) return 0;
        if (kept + n <= limit) return n;
        whole = false;
        return limit - kept;
    };
    // This skips the opening quote, which peek has confirmed.
    ++pos_;
    // The four hex digits are read at `at` without moving pos_; the caller advances past them.
    auto hex4 = [&](std::size_t at) -> char32_t {
        char32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (at + i >= s_.size()) fail_at(at + i, "EOF while parsing a string");
            int h = utf8::hex_value(s_[at + i]);
            if (h < 0) fail_at(at + i, "invalid escape");
            v = v * 16 + static_cast<char32_t>(h);
        }
        return v;
    };
    for (;;) {
        if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a string");
        char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            return whole;
        }
        // plain_end stops at raw bytes below 0x20, so each one reaches this test.
        if (static_cast<unsigned char>(c) < 0x20) fail_at(pos_, "control character in string");
        if (c != '\\') {
            const std::size_t run = plain_end(s_, pos_);
            out.append(s_.substr(pos_, room(out.size() - base, run - pos_)));
            pos_ = run;
            continue;
        }
        std::size_t esc = pos_;
        ++pos_;
        if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a string");
        char e = s_[pos_++];
        const std::size_t before = out.size();
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp = hex4(pos_);
                pos_ += 4;
                // Every surrogate fault is reported at the backslash of the first escape.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(esc, "lone surrogate in string escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        fail_at(esc, "lone surrogate in string escape");
                    char32_t lo = hex4(pos_ + 2);
                    if (lo < 0xDC00 || lo > 0xDFFF) fail_at(esc, "lone surrogate in string escape");
                    pos_ += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8::append(out, cp);
                break;
            }
            default: fail_at(esc, "invalid escape");
        }
        // An escape is kept whole or not at all.
        if (room(before - base, out.size() - before) < out.size() - before) out.resize(before);
    }
}

// With limit 0 nothing is appended, but escapes, surrogates and control bytes are all still
// checked.
void Reader::skip_string() {
    // The same checks as reading, without keeping the text.
    std::string none;
    read_string_into(none, 0);
}

// Precondition: peek() returned Object. first_ is shared with nested containers. This works
// because every next_key or next_element call leaves it false, which is right for the outer
// container once a nested one ends.
void Reader::begin_object() {
    skip_ws();
    ++pos_;  // '{', checked by the caller's peek
    first_ = true;
}

// This returns true with pos_ on the next member, or consumes `close` and returns false. With
// first false, a comma is required, and a comma directly before the close fails, as in "[1,]".
bool Reader::member_follows(char close, bool first) {
    const bool list = close == ']';
    const char* eof = list ? "EOF while parsing a list" : "EOF while parsing an object";
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, eof);
    char c = s_[pos_];
    if (c == close) {
        ++pos_;
        return false;
    }
    if (!first) {
        if (c != ',') fail_at(pos_, list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) fail_at(pos_, eof);
        if (s_[pos_] == close) fail_at(pos_, "trailing comma");
    }
    return true;
}

// Precondition: member_follows returned true, so pos_ is on a byte. A null key is checked and
// dropped, and the ':' is consumed either way.
void Reader::member_key(std::string* key) {
    if (s_[pos_] != '"') fail_at(pos_, "key must be a string");
    if (key) {
        key->clear();  // its room is kept from one key to the next
        read_string_into(*key, std::numeric_limits<std::size_t>::max());
    } else {
        skip_string();
    }
    expect(':', "an object");
}

bool Reader::next_key(std::string& key, std::size_t& key_offset) {
    if (!member_follows('}', std::exchange(first_, false))) return false;
    // This is the offset of the key's opening quote, taken before the key is read.
    key_offset = pos_;
    member_key(&key);
    return true;
}

void Reader::begin_array() {
    skip_ws();
    ++pos_;  // '['
    first_ = true;
}

bool Reader::next_element() { return member_follows(']', std::exchange(first_, false)); }

// Nesting is tracked in a vector instead of recursion. For [{"a":1}], ']' and '}' are pushed, the
// key "a" and the 1 are consumed, then the closing loop pops '}' and ']' and returns.
void Reader::skip_value() {
    std::vector<char> open;  // the closing brackets of the containers we are inside, innermost last
    for (;;) {
        // A value is expected here.
        switch (peek()) {
            case Kind::End: fail_at(pos_, "EOF while parsing a value");
            case Kind::Invalid: fail_at(pos_, "expected value");
            case Kind::Null: skip_literal("null"); break;
            case Kind::Bool: skip_literal(s_[pos_] == 't' ? "true" : "false"); break;
            case Kind::Number: { bool integral; number_token(integral); break; }
            case Kind::String: skip_string(); break;
            case Kind::Array:
                ++pos_;
                // An empty array consumes its ']' here and is treated as one finished value.
                if (!member_follows(']', true)) break;
                open.push_back(']');
                continue;
            case Kind::Object:
                ++pos_;
                if (!member_follows('}', true)) break;
                member_key(nullptr);
                open.push_back('}');
                continue;
        }
        // A value ended: close containers until one wants another member.
        for (;;) {
            if (open.empty()) return;
            if (member_follows(open.back(), false)) break;
            open.pop_back();
        }
        // After a comma inside an object, the next member's key and ':' come before its value.
        if (open.back() == '}') member_key(nullptr);
    }
}

// Only whitespace may follow the top-level value.
void Reader::finish() {
    skip_ws();
    if (pos_ != s_.size()) fail_at(pos_, "trailing characters");
}

}  // namespace kv::json
