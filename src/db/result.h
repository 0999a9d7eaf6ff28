// The display form of one SQL run: every value already turned into one line of
// text, so the table outlives the connection and the rows it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::db {

struct ResultTable {
    // Whole milliseconds from the request's start instant to when the table was made.
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> columns;
    // The catalogue's type name of each column, parallel to `columns`.
    std::vector<std::string> column_types;
    // At most 1000 rows, each with one cell per column.
    std::vector<std::vector<std::string>> rows;
    // "0 rows" for a statement that returned no rows; absent otherwise.
    std::optional<std::string> status;
    // The statement returned more rows than were kept.
    bool truncated = false;

    friend bool operator==(const ResultTable&, const ResultTable&) = default;
};

}  // namespace kv::db
