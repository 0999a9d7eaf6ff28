// UTF-8 text helpers. "Characters" everywhere in kavlin means Unicode scalar
// values; display columns are the renderer's business alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::utf8 {

// Decodes one scalar value starting at `pos` and advances `pos` past it.
// Returns nullopt (advancing by the length of the maximal invalid subpart, at
// least one byte) when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode(std::string_view s, size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append(std::string& out, char32_t c);

bool valid(std::string_view s);

// Replaces every maximal invalid subpart with U+FFFD, as most tools do.
std::string lossy(std::string_view s);
// The same, keeping `s` itself when it is valid already (no copy).
std::string into_valid(std::string&& s);

// Number of scalar values; each invalid byte counts as one.
size_t count(std::string_view s);

// Byte offset of the start of character number `n` (or s.size() when the text
// has fewer characters).
size_t byte_offset(std::string_view s, size_t n);

// The end of the longest start of `s` no longer than `n` bytes that does not
// end inside a character of valid text: `n` moved back past at most three
// continuation bytes (invalid text never moves it further).
inline size_t boundary_at_or_before(std::string_view s, size_t n) {
    if (n >= s.size()) return s.size();
    for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
    return n;
}

// The start of the character that ends at the boundary `at` (> 0) of `s`,
// as decoding from the start reads it: the nearest byte before `at` that is no
// continuation byte starts it when its sequence ends at `at`; otherwise each
// continuation byte in between is a character of its own. Constant time.
size_t char_start_before(std::string_view s, size_t at);

// The end of `s` without a last character that its bytes cut short, as at
// the end of a start of a longer text.
inline size_t complete_end(std::string_view s) {
    if (s.empty()) return 0;
    const size_t last = boundary_at_or_before(s, s.size() - 1);
    const auto lead = static_cast<unsigned char>(s[last]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return last + length > s.size() ? last : s.size();
}

// The first `n` characters.
std::string_view take(std::string_view s, size_t n);
// Everything after the first `n` characters.
std::string_view skip(std::string_view s, size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// What must never reach a terminal as it is: C0 and C1 controls, DEL, and the
// bidirectional controls (Unicode Bidi_Control), which a terminal that
// reorders text would apply to the rest of the row.
bool is_terminal_control(char32_t c);

// What a terminal draws as nothing, or as one terminal draws it and the next
// does not: every default-ignorable code point (zero-width space and joiners,
// the soft hyphen, word joiner and invisible operators, byte order mark,
// variation selectors, Mongolian selectors, the combining grapheme joiner,
// Hangul fillers, tags, and the code points reserved among them), every
// other format character (general category Cf), and the line and paragraph
// separators. Other combining marks are not among them.
bool is_invisible(char32_t c);

// Whether `c`, coming right after `prev` in a text (0 at its start), must be
// shown as U+FFFD: the terminal controls and the invisible characters, but
// for the emoji presentation selector U+FE0F right after an emoji that is
// two columns wide on its own, which every terminal draws as that emoji.
bool shown_as_replacement(char32_t prev, char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only lower-casing: command verbs and stage words.
std::string ascii_lower(std::string_view s);
// Full Unicode lower-casing: every scalar value by its lower-case mapping, and
// U+0130 (capital I with dot above) to "i" and U+0307, the one mapping that
// needs two scalar values in every locale. Invalid bytes become U+FFFD.
std::string lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of an ASCII hex digit in either case, or -1.
int hex_value(char c);

// The text in Unicode normalization form C (composed) or D (decomposed);
// text that is not valid UTF-8 comes back unchanged.
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// Iteration over scalar values: for (char32_t c : utf8::chars(s)). Invalid
// bytes come out as U+FFFD.
class Chars {
public:
    explicit Chars(std::string_view s) : s_(s) {}
    class iterator {
    public:
        iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) { load(); }
        char32_t operator*() const { return cur_; }
        iterator& operator++() { pos_ = next_; load(); return *this; }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
        size_t offset() const { return pos_; }
    private:
        void load();
        std::string_view s_;
        size_t pos_, next_ = 0;
        char32_t cur_ = 0;
    };
    iterator begin() const { return iterator(s_, 0); }
    iterator end() const { return iterator(s_, s_.size()); }
private:
    std::string_view s_;
};
inline Chars chars(std::string_view s) { return Chars(s); }

}  // namespace kv::utf8
