// The values that the wire codec decodes and the client hands out: a
// column's transfer format and description, one value of a row, and the
// server's transaction status. The standard library only, so that message
// encoding and decoding never depend on the connection's runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::pg {

// The transfer format of a result column.
enum class Format : std::int16_t { Text = 0, Binary = 1 };

// The server's transaction status, as its last ReadyForQuery reported it.
enum class TransactionStatus : char { Idle = 'I', InTransaction = 'T', Failed = 'E' };

// One column of a row description.
struct Column {
    std::string name;
    std::uint32_t table_oid = 0;
    std::int16_t column_id = 0;
    std::uint32_t type_oid = 0;
    std::int16_t type_size = 0;
    std::int32_t type_modifier = 0;
    Format format = Format::Text;  // the format the rows that follow carry this column in

    friend bool operator==(const Column&, const Column&) = default;
};

// One value of a row: SQL NULL or the bytes the server sent. A view into the
// connection's buffer, valid only during the row callback. Of a value longer
// than the query's QueryHandler::max_value_bytes only the first bytes are
// here (`kept` of them); `len` is the value's whole length all the same.
struct Cell {
    const std::byte* data = nullptr;
    std::int32_t len = -1;   // -1 is NULL
    std::int32_t kept = -1;  // the bytes at `data`: len, or fewer for a value cut short

    bool is_null() const { return len < 0; }
    bool is_cut() const { return kept < len; }
    std::span<const std::byte> bytes() const {
        return is_null() ? std::span<const std::byte>{} : std::span<const std::byte>(data, static_cast<std::size_t>(kept));
    }
    std::string_view text() const {
        return is_null() ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(kept));
    }
};

}  // namespace kv::pg
