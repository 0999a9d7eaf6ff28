// Building a ResultTable from a statement's rows as they stream in: the first
// 1000 rows are converted, the rest are only counted, so a huge result costs
// no more memory than a small one.
#pragma once

#include "db/cells.h"
#include "db/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {

inline constexpr std::size_t max_result_rows = 1000;

struct ColumnInfo {
    std::string name;
    std::uint32_t type_oid = 0;
    ValueFormat format = ValueFormat::Text;
};

class RowCollector {
public:
    // The statement's columns; rows given later carry one value per column.
    void set_columns(std::vector<ColumnInfo> columns);
    // One value as the client hands it over: its first bytes (all of them, or
    // at least max_value_bytes) and its whole length.
    struct Value {
        std::string_view head;
        std::size_t size = 0;
    };
    // One row: nullopt for SQL NULL, else the value in its column's format.
    void add_row(std::span<const std::optional<Value>> values);
    // The same with the row's `count` values fetched one by one as
    // `value(i)` (an optional<Value>), so no buffer holds the row.
    template <class ValueAt>
    void add_row_with(std::size_t count, ValueAt&& value);
    // The same with every value given whole.
    void add_row(std::span<const std::optional<std::string_view>> values);

    const std::vector<ColumnInfo>& columns() const { return columns_; }
    std::uint64_t row_count() const { return seen_; }
    // Types that are not built in and so need a name from the catalogue.
    std::vector<std::uint32_t> unnamed_types() const;

private:
    friend ResultTable rows_to_result(RowCollector&&, std::chrono::steady_clock::time_point,
                                      std::chrono::steady_clock::time_point,
                                      const std::function<std::string(std::uint32_t)>&);
    std::vector<ColumnInfo> columns_;
    ResultTable kept_;  // the rows converted so far
    std::uint64_t seen_ = 0;
};

template <class ValueAt>
void RowCollector::add_row_with(std::size_t count, ValueAt&& value) {
    ++seen_;
    if (kept_.row_count() >= max_result_rows) return;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const ColumnInfo& c = columns_[i];
        const std::optional<Value> v = i < count ? value(i) : std::nullopt;
        kept_.add_cell_with([&](util::GrowBuffer<char>& out) {
            return v ? append_cell_text(out, c.type_oid, c.format, v->head, v->size)
                     : append_cell_text(out, c.type_oid, c.format, std::nullopt, 0);
        });
    }
    kept_.end_row();
}

// The table of a successful statement. `now` is read by the caller when the
// last row arrived; `type_name` names the types that are not built in.
ResultTable rows_to_result(RowCollector&& rows, std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now,
                           const std::function<std::string(std::uint32_t)>& type_name);

}  // namespace kv::db
