#include "db/rows.h"

#include <algorithm>

namespace kv::db {

void RowCollector::set_columns(std::vector<ColumnInfo> columns) { columns_ = std::move(columns); }

void RowCollector::add_row(std::span<const std::optional<Value>> values) {
    add_row_with(values.size(), [values](std::size_t i) { return values[i]; });
}

void RowCollector::add_row(std::span<const std::optional<std::string_view>> values) {
    std::vector<std::optional<Value>> whole;
    whole.reserve(values.size());
    for (const auto& v : values) {
        if (v) whole.push_back(Value{*v, v->size()});
        else whole.emplace_back(std::nullopt);
    }
    add_row(whole);
}

std::vector<std::uint32_t> RowCollector::unnamed_types() const {
    std::vector<std::uint32_t> out;
    if (seen_ == 0) return out;
    for (const auto& c : columns_)
        if (!builtin_type_name(c.type_oid) && std::find(out.begin(), out.end(), c.type_oid) == out.end())
            out.push_back(c.type_oid);
    return out;
}

ResultTable rows_to_result(RowCollector&& rows, std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now,
                           const std::function<std::string(std::uint32_t)>& type_name) {
    // The rows come as they were converted; the rest of the table is filled in here.
    ResultTable t = std::move(rows.kept_);
    rows.kept_ = ResultTable{};
    if (now > start)
        t.elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    if (rows.seen_ == 0) {
        // Column names come with the first row; without one there are none.
        t.status = "0 rows";
        return t;
    }
    for (const auto& c : rows.columns_) {
        t.columns.push_back(c.name);
        if (auto n = builtin_type_name(c.type_oid))
            t.column_types.emplace_back(*n);
        else
            t.column_types.push_back(type_name(c.type_oid));
    }
    t.truncated = rows.seen_ > max_result_rows;
    rows.seen_ = 0;
    // The table is kept as long as it is on screen; building it grew its
    // buffers by doubling.
    t.shrink_to_fit();
    return t;
}

}  // namespace kv::db
