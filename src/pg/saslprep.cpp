// SASLprep (RFC 4013) of a password, the way PostgreSQL prepares the password
// it stores a SCRAM verifier for: both sides must agree byte for byte.
#include "pg/scram.h"
#include "util/utf8.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace kv::pg {

namespace {

struct Range {
    char32_t lo, hi;
};

bool in(const Range* table, std::size_t n, char32_t c) {
    for (std::size_t i = 0; i < n; ++i)
        if (c >= table[i].lo && c <= table[i].hi) return true;
    return false;
}

// RFC 3454 C.1.2: non-ASCII spaces, mapped to U+0020.
constexpr Range kSpaces[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
                             {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
// RFC 3454 B.1: commonly mapped to nothing.
constexpr Range kNothing[] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
                              {0x200B, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};
// RFC 3454 C.1.2, C.2.1, C.2.2, C.3, C.5, C.6, C.7, C.8, C.9 (C.4 is checked apart).
constexpr Range kProhibited[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00A0, 0x00A0}, {0x0340, 0x0341}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2063}, {0x206A, 0x206F}, {0x2FF0, 0x2FFB}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}};

bool prohibited(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) return true;  // C.4: the last two code points of every plane
    return in(kProhibited, std::size(kProhibited), c);
}

}  // namespace

std::string saslprep_or_raw(std::string_view password) {
    bool ascii = true;
    for (unsigned char c : password) ascii = ascii && c < 0x80;
    if (ascii || !utf8::valid(password)) return std::string(password);

    std::string mapped;
    for (char32_t c : utf8::chars(password)) {
        if (in(kNothing, std::size(kNothing), c)) continue;
        if (in(kSpaces, std::size(kSpaces), c)) c = U' ';
        utf8::append(mapped, c);
    }
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> norm(
        utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(mapped.c_str())), &std::free);
    if (!norm) return std::string(password);
    std::string out(reinterpret_cast<const char*>(norm.get()));
    if (out.empty()) return std::string(password);

    bool has_ral = false, has_l = false;
    char32_t first = 0, last = 0;
    bool first_seen = false;
    for (char32_t c : utf8::chars(out)) {
        if (prohibited(c)) return std::string(password);
        auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
        if (prop->category == UTF8PROC_CATEGORY_CN) return std::string(password);  // unassigned
        bool ral = prop->bidi_class == UTF8PROC_BIDI_CLASS_R || prop->bidi_class == UTF8PROC_BIDI_CLASS_AL;
        has_ral = has_ral || ral;
        has_l = has_l || prop->bidi_class == UTF8PROC_BIDI_CLASS_L;
        if (!first_seen) {
            first = c;
            first_seen = true;
        }
        last = c;
    }
    if (has_ral) {
        auto is_ral = [](char32_t c) {
            auto b = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->bidi_class;
            return b == UTF8PROC_BIDI_CLASS_R || b == UTF8PROC_BIDI_CLASS_AL;
        };
        if (has_l || !is_ral(first) || !is_ral(last)) return std::string(password);
    }
    return out;
}

}  // namespace kv::pg
