// Cutting and filling texts to a width counted in characters (Unicode scalar
// values), never in bytes or display columns: the renderer alone deals in
// columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// The text when it has at most n characters, else its first n−1 characters
// and "…" (exactly n characters). n = 0 gives the empty text.
std::string truncate_chars(std::string_view text, std::size_t n);

// Exactly w characters: the text filled with spaces, or cut to w−1
// characters and "…"; below 2 columns a cut text is w ellipses.
std::string fit_cell(std::string_view text, std::size_t w);

// The text followed by spaces up to n characters; a longer text unchanged.
std::string pad_chars(std::string_view text, std::size_t n);

// The first n characters, without a mark; the whole text when shorter.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace kv
