// Turning one PostgreSQL value into one line of display text, and the catalogue
// names of the built-in types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/grow_buffer.h"

namespace kv::db {

// The transfer format a column's values are asked in: binary for the types
// decoded here, text (the server's own output) for every other type.
enum class ValueFormat : std::uint8_t { Text = 0, Binary = 1 };

// The catalogue name of a type built into the server, or nullopt for any other
// OID (extensions, enums, domains, composite types...), whose names the
// session looks up in pg_type.
std::optional<std::string_view> builtin_type_name(std::uint32_t oid);

ValueFormat result_format(std::uint32_t oid);

inline constexpr std::size_t max_cell_chars = 200;

// How much of a value its display text can depend on: 201 characters of at
// most four bytes each settle both the first 200 and whether more follow, and
// every binary form decoded here is shorter. So no more of a value is kept.
inline constexpr std::size_t max_value_bytes = 4 * (max_cell_chars + 1);

// The display text of one value: "NULL" for SQL NULL (nullopt), else the value
// decoded by its type and format, with tab, CR and LF shown as blanks and cut
// to 200 characters ("…" last). `raw` holds the value's first bytes, all of
// them or at least max_value_bytes, and `size` is the value's whole length.
std::string cell_text(std::uint32_t oid, ValueFormat format, std::optional<std::string_view> raw, std::size_t size);
// The same appended to `out`, with no copy of its own: how many characters
// the text has.
std::size_t append_cell_text(util::GrowBuffer<char>& out, std::uint32_t oid, ValueFormat format,
                             std::optional<std::string_view> raw, std::size_t size);
// The same for a value given whole.
std::string cell_text(std::uint32_t oid, ValueFormat format, std::optional<std::string_view> raw);

// The tab/CR/LF and 200-character rules alone, for text already decoded; text
// that is not valid UTF-8 is decoded lossily first.
std::string display_text(std::string_view text);

}  // namespace kv::db
