/*
 * Measures and cuts texts by character with utf8::count and utf8::take, so a multi-byte character
 * is never split. "…" counts as one character, so a cut text still comes out at exactly the asked
 * length.
 */
#include "format/cut.h"

#include "util/utf8.h"

namespace kv {

std::string truncate_chars(std::string_view text, std::size_t n) {
    if (utf8::count(text) <= n) return std::string(text);
    if (n == 0) return {};
    return std::string(utf8::take(text, n - 1)) + "…";
}

std::string fit_cell(std::string_view text, std::size_t w) {
    const std::size_t c = utf8::count(text);
    if (c <= w) return std::string(text) + std::string(w - c, ' ');
    // For example, fit_cell("abcdef", 4) counts 6 > 4 and gives "abc…".
    if (w >= 2) return std::string(utf8::take(text, w - 1)) + "…";
    // With no room for even one kept character, the ellipsis alone stands for the text.
    return w == 1 ? std::string("…") : std::string();
}

std::string pad_chars(std::string_view text, std::size_t n) {
    const std::size_t c = utf8::count(text);
    return std::string(text) + std::string(c < n ? n - c : 0, ' ');
}

std::string cut_chars(std::string_view text, std::size_t n) { return std::string(utf8::take(text, n)); }

}  // namespace kv
