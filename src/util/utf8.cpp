/*
 * Decodes and encodes UTF-8 one scalar value at a time, and builds validation, repair, counting,
 * offset, trimming, case and normalization helpers on that one decoder. decode checks the lead
 * byte and narrows the range allowed for the second byte, so it rejects overlong forms, surrogates
 * and values above U+10FFFF. valid and lossy first skip ASCII in wide blocks and hand only the
 * other bytes to decode. Character classes come from utf8proc's property table, and normalization
 * from utf8proc_map. Chars::iterator decodes one value ahead and keeps where the next one starts.
 */
#include "util/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::utf8 {

std::optional<char32_t> decode(std::string_view s, size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    // The caller must keep pos below s.size(): the first byte is read with no bound check.
    unsigned char b0 = p[pos];
    if (b0 < 0x80) { ++pos; return b0; }
    int len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are refused as leads because they could only spell values below 0x80 in two bytes.
    // Lone continuation bytes and F5 to FF fall through to the one-byte failure.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; c = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; c = b0 & 0x0F;
        // E0 raises the second byte's floor so three-byte forms below U+0800 fail, and ED lowers
        // its ceiling so surrogates D800 to DFFF fail.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; c = b0 & 0x07;
        // The same for four bytes: F0 rejects values below U+10000, and F4 rejects values above
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else { ++pos; return std::nullopt; }
    size_t i = pos + 1;
    for (int k = 1; k < len; ++k, ++i) {
        unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        // On failure pos stops at the offending byte, so that byte is read again as the next
        // start. For example "\xE2\x82A" fails with pos on 'A', and 'A' then decodes on its own.
        if (i >= n || p[i] < lo_k || p[i] > hi_k) { pos = i; return std::nullopt; }
        c = (c << 6) | (p[i] & 0x3F);
    }
    pos = i;
    return c;
}

// No range check is made; c must be a scalar value. For example U+00E9 gives 0xC0|3 = C3, then
// 0x80|0x29 = A9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
    }
}

namespace {

// Where the first byte that is not ASCII lies at or after `pos`, thirty-two
// bytes at a time (eight where there is no SSE2): tool output is mostly ASCII,
// and may be hundreds of megabytes of it.
size_t skip_ascii(std::string_view s, size_t pos) {
#if defined(__SSE2__)
    // A 32-byte block that has any byte at or above 0x80 sets a bit in the movemask of the OR of
    // its two halves. The finer loops below then find the exact byte.
    for (; pos + 32 <= s.size(); pos += 32) {
        const auto* p = reinterpret_cast<const __m128i*>(s.data() + pos);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)))) break;
    }
#endif
    for (; pos + 8 <= s.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + pos, 8);
        // Any set top bit among the eight bytes stops the word loop.
        if (word & 0x8080808080808080ull) break;
    }
    while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
    // Returns s.size() when the rest is all ASCII.
    return pos;
}

}  // namespace

bool valid(std::string_view s) {
    // decode always moves pos forward at least one byte from a non-ASCII position, so the loop
    // ends.
    for (size_t pos = skip_ascii(s, 0); pos < s.size(); pos = skip_ascii(s, pos))
        if (!decode(s, pos)) return false;
    return true;
}

std::string into_valid(std::string&& s) {
    // Valid input is moved out whole, with no copy.
    if (valid(s)) return std::move(s);
    return lossy(s);
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Valid runs are copied whole; only an invalid sequence breaks one.
    size_t run = 0;
    // run marks the start of the valid bytes not yet copied. For "a\xFFb", the run "a" is flushed
    // at the FF, EF BF BD is added, and run resumes at 'b'.
    for (size_t pos = skip_ascii(s, 0); pos < s.size(); pos = skip_ascii(s, pos)) {
        const size_t start = pos;
        if (decode(s, pos)) continue;
        out.append(s.substr(run, start - run));
        out += "\xEF\xBF\xBD";
        run = pos;
    }
    out.append(s.substr(run));
    return out;
}

size_t count(std::string_view s) {
    size_t n = 0;
    // Each decode step counts as one, whether it succeeds or fails, and every step moves pos
    // forward.
    for (size_t pos = 0; pos < s.size(); ++n) decode(s, pos);
    return n;
}

size_t byte_offset(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < s.size(); ++i) decode(s, pos);
    return pos;
}

size_t char_start_before(std::string_view s, size_t at) {
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // at must be above zero. The walk back stops at byte 0 or after three continuation bytes. For
    // "\xC3\xA9" with at = 2 it finds the lead at 0, and decoding from 0 ends at 2, so it returns
    // 0. For "\x80\x80" it returns 1.
    size_t p = at - 1;
    while (p > 0 && at - p < 4 && continuation(p)) --p;
    if (!continuation(p)) {
        size_t end = p;
        decode(s, end);
        if (end == at) return p;
    }
    return at - 1;
}

// Both helpers are linear in n, because byte_offset decodes from the start.
std::string_view take(std::string_view s, size_t n) { return s.substr(0, byte_offset(s, n)); }
std::string_view skip(std::string_view s, size_t n) { return s.substr(byte_offset(s, n)); }

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_terminal_control(char32_t c) {
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || bidi;
}

bool is_invisible(char32_t c) {
    // Values above U+10FFFF are refused before the table lookup, and nothing below U+00AD reaches
    // the table.
    if (c < 0xAD || c > 0x10FFFF) return false;
    // Reserved code points that Unicode already counts as default-ignorable;
    // the property table, which knows assigned characters only, does not.
    if (c == 0x2065 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF)) return true;
    const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(c));
    // The table's ignorable flag, plus the Cf, Zl and Zp categories.
    return p->ignorable || p->category == UTF8PROC_CATEGORY_CF || p->category == UTF8PROC_CATEGORY_ZL ||
           p->category == UTF8PROC_CATEGORY_ZP;
}

bool shown_as_replacement(char32_t prev, char32_t c) {
    if (is_terminal_control(c)) return true;
    if (!is_invisible(c)) return false;
    // Any invisible value other than U+FE0F is replaced. So is U+FE0F at the start or after ASCII.
    // Only U+FE0F after a non-ASCII base goes on to the width check.
    if (c != 0xFE0F || prev < 0x80) return true;
    // A narrow base turns wide with the selector on some terminals and not on
    // others; a wide emoji is wide everywhere, with or without it.
    const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(prev));
    return !(p->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC && p->charwidth == 2);
}

std::string_view trim_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        auto c = decode(s, next);
        // Invalid bytes stop the trim, as non-space does.
        if (!c || !is_white_space(*c)) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    size_t end = 0;  // end of the last non-space character
    for (size_t pos = 0; pos < s.size();) {
        auto c = decode(s, pos);
        // The scan runs forward because UTF-8 cannot be decoded backwards from an arbitrary byte.
        // Invalid bytes count as non-space and are kept, and text that is all spaces gives an
        // empty view.
        if (!c || !is_white_space(*c)) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : chars(s)) {
        // U+0130 is handled before utf8proc_tolower, which maps one value to one value.
        if (c == 0x130) {
            out += 'i';
            append(out, 0x307);
        } else {
            append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Bytes at or above 0x80 must match exactly; only A to Z fold.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

std::string normalized(std::string_view s, utf8proc_option_t form) {
    // ASCII is its own normal form in both.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(s);
    utf8proc_uint8_t* out = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                static_cast<utf8proc_ssize_t>(s.size()), &out,
                                static_cast<utf8proc_option_t>(form | UTF8PROC_STABLE));
    // A negative result is an error code, such as one for invalid UTF-8, and the input is returned
    // unchanged.
    if (n < 0) return std::string(s);
    std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    // utf8proc_map allocates its result with malloc, so it is released with free.
    std::free(out);
    return text;
}

}  // namespace

std::string nfc(std::string_view s) { return normalized(s, UTF8PROC_COMPOSE); }
std::string nfd(std::string_view s) { return normalized(s, UTF8PROC_DECOMPOSE); }

void Chars::iterator::load() {
    // Past the end, pos_ is clamped to s.size() so that the iterator compares equal to end().
    if (pos_ >= s_.size()) { pos_ = s_.size(); next_ = pos_; return; }
    next_ = pos_;
    auto c = decode(s_, next_);
    // An invalid sequence yields U+FFFD, and next_ already lies past its maximal invalid subpart.
    cur_ = c ? *c : U'\uFFFD';
}

}  // namespace kv::utf8
