#include "db/result.h"

#include "util/utf8.h"

#include <algorithm>
#include <limits>

namespace kv::db {

void ResultTable::add_cell(std::string_view text) {
    add_cell_with([text](util::GrowBuffer<char>& out) {
        out.append(text.data(), text.size());
        return utf8::count(text);
    });
}

void ResultTable::end_cell(std::size_t text_before, std::size_t chars) {
    const std::size_t column = cell_ends_.size() - (row_ends_.empty() ? 0 : row_ends_.back());
    // Past 4 GiB of text (a hostile server's thousands of columns) a cell is
    // kept empty rather than let an offset wrap and show another cell's text.
    if (text_.size() > std::numeric_limits<std::uint32_t>::max()) {
        text_.truncate(text_before);
        chars = 0;
    }
    cell_ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    if (column >= widest_.size()) widest_.resize(column + 1, 0);
    // A cell holds far fewer than 4 G characters whenever the text fits at all.
    widest_[column] = std::max(widest_[column], static_cast<std::uint32_t>(chars));
}

void ResultTable::end_row() {
    row_ends_.push_back(static_cast<std::uint32_t>(cell_ends_.size()));
    widths_memo_ = {};
    view_memo_.memo.reset();
}

void ResultTable::add_row(std::span<const std::string_view> cells) {
    for (auto c : cells) add_cell(c);
    end_row();
}

void ResultTable::add_row(std::span<const std::string> cells) {
    for (const auto& c : cells) add_cell(c);
    end_row();
}

void ResultTable::shrink_to_fit() {
    text_.shrink_to_fit();
    cell_ends_.shrink_to_fit();
    row_ends_.shrink_to_fit();
    widest_.shrink_to_fit();
}

}  // namespace kv::db
