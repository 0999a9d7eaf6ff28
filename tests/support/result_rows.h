// A result table's rows as plain texts, for comparing whole rows in tests.
#pragma once

#include "db/result.h"

#include <string>
#include <vector>

namespace kvtest {

inline std::vector<std::string> row_of(const kv::db::ResultTable& t, std::size_t r) {
    std::vector<std::string> out;
    for (std::size_t c = 0; c < t.cell_count(r); ++c) out.emplace_back(t.cell(r, c));
    return out;
}

inline std::vector<std::vector<std::string>> rows_of(const kv::db::ResultTable& t) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t r = 0; r < t.row_count(); ++r) out.push_back(row_of(t, r));
    return out;
}

// A table whose rows are `rows`, as a test builds one by hand.
inline void set_rows(kv::db::ResultTable& t, const std::vector<std::vector<std::string>>& rows) {
    for (const auto& row : rows) t.add_row(row);
}

}  // namespace kvtest
