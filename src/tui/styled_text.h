// Styled text and the grapheme clusters it is drawn as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace kv::tui {

struct Span {
    std::string text;
    Style style;

    Span() = default;
    Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}  // NOLINT: implicit from text
    Span(const char* t, Style s = {}) : text(t), style(s) {}             // NOLINT
};

// One row of spans, drawn left to right without wrapping.
struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::string t, Style s = {}) { spans.emplace_back(std::move(t), s); }  // NOLINT
    Line(const char* t, Style s = {}) { spans.emplace_back(t, s); }             // NOLINT
    Line(Span s) { spans.push_back(std::move(s)); }                             // NOLINT
    Line(std::vector<Span> s) : spans(std::move(s)) {}                           // NOLINT
    Line(std::initializer_list<Span> s) : spans(s) {}

    // Display columns the line takes when drawn.
    std::size_t width() const;
};

// One cell's worth of text: a grapheme cluster and its display width.
struct Grapheme {
    std::string_view symbol;
    std::uint8_t width = 1;  // 0 for a cluster that starts with a zero-width mark
};

// Splits text into the grapheme clusters the renderer draws.
//  - C0 and C1 controls, DEL, the bidirectional controls and the invisible
//    characters (utf8::is_invisible) each become one U+FFFD, as does every
//    invalid UTF-8 sequence, so no outside text can move the cursor, change a
//    terminal mode, reorder a row or hide in it.
//    A joiner or selector breaks the cluster it would have joined; only
//    U+FE0F stays, after an emoji already two columns wide, as then every
//    terminal agrees on the pair's width.
//  - A cluster's width is the sum of its scalar values' widths, capped at 2,
//    which is what terminals that measure code point by code point draw for
//    combining marks, Hangul syllable blocks and flags alike.
//  - A cluster longer than max_symbol_bytes keeps only the scalar values that
//    fit; terminals keep a handful of combining marks per cell at most.
class GraphemeIter {
public:
    static constexpr std::size_t max_symbol_bytes = 32;

    explicit GraphemeIter(std::string_view text) : s_(text) {}
    bool next(Grapheme& out);
    // Bytes of the text taken by the clusters returned so far.
    std::size_t offset() const { return pos_; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    std::int32_t state_ = 0;
};

// Display width of a text as drawn (zero-width clusters count 0).
std::size_t display_width(std::string_view text);

}  // namespace kv::tui
