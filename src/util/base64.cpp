/*
 * Encodes bytes as padded base64 and decodes it strictly, with one alphabet string serving both
 * directions: the encoder indexes it by 6-bit groups, and a compile-time table built from it maps
 * each byte back to its digit value.
 */
#include "util/base64.h"

#include <cstdint>

namespace kv {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t n) {
    std::string out;
    // Every started group of three bytes yields four characters, so n = 4 gives (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        // When one byte is left, v holds only its top 8 bits, so two digits are written and then
        // "==". When two bytes are left, only the last character is '='.
        out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kB64[v & 63] : '=';
    }
    return out;
}

namespace {

// The value of each base64 digit, -1 for every other byte.
struct DigitTable {
    signed char v[256];
    constexpr DigitTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    }
};
constexpr DigitTable kDigits;

}  // namespace

std::optional<std::vector<unsigned char>> base64_decode(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Trailing '=' signs are counted from the end. An '=' anywhere else maps to -1 in the table
    // and fails the digit check, so "A===" is rejected.
    if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
    // Certificates and SCRAM messages are decoded here: one pass over a
    // table, into an output sized once.
    std::vector<unsigned char> out(s.size() / 4 * 3 - pad);
    const std::size_t digits = s.size() - pad;
    std::size_t o = 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int d = kDigits.v[static_cast<unsigned char>(s[i])];
        if (d < 0) return std::nullopt;
        v = (v << 6) | static_cast<std::uint32_t>(d);
        // Every fourth digit completes 24 bits, which are written out as three bytes with the
        // highest first.
        if (i % 4 == 3) {
            out[o++] = static_cast<unsigned char>(v >> 16);
            out[o++] = static_cast<unsigned char>(v >> 8);
            out[o++] = static_cast<unsigned char>(v);
            v = 0;
        }
    }
    // The last quad's remaining digits, padded with zero bits.
    if (pad == 1) {
        // Three digits hold 18 bits. Shifting by 6 aligns them as 24, so the two top bytes are the
        // data: for "QUE=", this gives 'A', 'E'.
        v <<= 6;
        out[o++] = static_cast<unsigned char>(v >> 16);
        out[o++] = static_cast<unsigned char>(v >> 8);
    } else if (pad == 2) {
        v <<= 12;
        out[o++] = static_cast<unsigned char>(v >> 16);
    }
    return out;
}

}  // namespace kv
