#include "tui/styled_text.h"

#include <utf8proc.h>

#include "util/utf8.h"

namespace kv::tui {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

int scalar_width(char32_t c) {
    int w = utf8proc_charwidth(std::int32_t(c));
    return w < 0 ? 0 : w;
}

}  // namespace

bool GraphemeIter::next(Grapheme& out) {
    if (pos_ >= s_.size()) return false;
    std::size_t start = pos_;
    // Printable ASCII followed by ASCII (or nothing) is a cluster on its own:
    // no mark can follow it. Most text takes this path.
    auto b = static_cast<unsigned char>(s_[pos_]);
    if (b >= 0x20 && b < 0x7f && (pos_ + 1 == s_.size() || static_cast<unsigned char>(s_[pos_ + 1]) < 0x80)) {
        out.symbol = s_.substr(pos_, 1);
        out.width = 1;
        state_ = 0;
        ++pos_;
        return true;
    }
    auto first = utf8::decode(s_, pos_);
    if (!first || utf8::shown_as_replacement(0, *first)) {
        out.symbol = replacement;
        out.width = 1;
        state_ = 0;  // a replaced character always breaks; the next cluster starts afresh
        return true;
    }
    int width = scalar_width(*first);
    char32_t prev = *first;
    // state_ carries on from the break that ended the previous cluster.
    std::size_t end = pos_;
    while (end < s_.size()) {
        std::size_t probe = end;
        auto c = utf8::decode(s_, probe);
        if (!c || utf8::shown_as_replacement(prev, *c)) {
            state_ = 0;
            break;
        }
        if (utf8proc_grapheme_break_stateful(std::int32_t(prev), std::int32_t(*c), &state_)) break;
        if (probe - start <= max_symbol_bytes) width += scalar_width(*c);
        prev = *c;
        end = probe;
    }
    std::size_t keep = end;
    if (keep - start > max_symbol_bytes) {
        keep = start;
        std::size_t p = start;
        while (p < end) {
            std::size_t q = p;
            utf8::decode(s_, q);
            if (q - start > max_symbol_bytes) break;
            p = keep = q;
        }
    }
    out.symbol = s_.substr(start, keep - start);
    out.width = std::uint8_t(width > 2 ? 2 : width);
    pos_ = end;
    return true;
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    GraphemeIter it(text);
    Grapheme g;
    while (it.next(g)) w += g.width;
    return w;
}

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += display_width(s.text);
    return w;
}

}  // namespace kv::tui
