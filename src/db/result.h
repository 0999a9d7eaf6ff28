// The display form of one SQL run: every value already turned into one line of
// text, so the table outlives the connection and the rows it came from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/grow_buffer.h"

namespace kv::db {

struct ResultTable {
    // Whole milliseconds from the request's start instant to when the table was made.
    std::uint64_t elapsed_ms = 0;
    std::vector<std::string> columns;
    // The catalogue's type name of each column, parallel to `columns`.
    std::vector<std::string> column_types;
    // "0 rows" for a statement that returned no rows; absent otherwise.
    std::optional<std::string> status;
    // The statement returned more rows than were kept.
    bool truncated = false;

    // The rows: at most 1000, each with one cell per column (a table made by
    // hand may hold rows of other lengths); cell() needs col < cell_count(row).
    // Views stay valid until the table changes.
    std::size_t row_count() const { return row_ends_.size(); }
    std::size_t cell_count(std::size_t row) const {
        return row_ends_[row] - (row == 0 ? 0 : row_ends_[row - 1]);
    }
    std::string_view cell(std::size_t row, std::size_t col) const {
        const std::size_t i = (row == 0 ? 0 : row_ends_[row - 1]) + col;
        const std::size_t begin = i == 0 ? 0 : cell_ends_[i - 1];
        return std::string_view(text_.data() + begin, cell_ends_[i] - begin);
    }

    // Building: a row's cells one after the other, then end_row(); or a whole
    // row at once.
    void add_cell(std::string_view text);
    // A cell written in place: `write(buffer)` appends the cell's text to the
    // table's own buffer and returns how many characters it has, so a value
    // is converted straight into the table rather than through a string.
    template <class Write>
    void add_cell_with(Write&& write) {
        const std::size_t before = text_.size();
        const std::size_t chars = write(text_);
        end_cell(before, chars);
    }
    void end_row();
    void add_row(std::span<const std::string_view> cells);
    void add_row(std::span<const std::string> cells);
    void add_row(std::initializer_list<std::string_view> cells) { add_row(std::span(cells.begin(), cells.size())); }
    // Gives back what building reserved beyond the rows' needs.
    void shrink_to_fit();

    // The most characters any cell has at each column position, as many
    // positions as the longest row has cells: worked out as the table is
    // built, so a grid sizing its columns need not read every cell again.
    std::span<const std::uint32_t> widest() const { return widest_; }

    // Kept with the table for a view that draws it, so that it is worked out
    // once per table rather than once per frame: the width of each column for
    // a room of `room` characters and `columns` columns. Adding a row clears
    // it. It plays no part in ==; a copy carries it, being the same table.
    struct ColumnWidths {
        std::size_t room = static_cast<std::size_t>(-1);
        std::size_t columns = 0;
        std::vector<std::size_t> widths;
        // A memo is no part of what a table holds.
        friend bool operator==(const ColumnWidths&, const ColumnWidths&) { return true; }
    };
    ColumnWidths& column_widths_memo() const { return widths_memo_; }

    // Also kept with the table: what a view made of it to draw it (the grid
    // as drawn, say), of a type the view defines, so that a frame that
    // changes elsewhere does not draw the table again. A view keys it on
    // whatever it drew from; adding a row drops it. A copy shares it, being
    // the same table: a view replaces it rather than change it in place.
    struct ViewMemo {
        virtual ~ViewMemo() = default;
    };
    std::shared_ptr<const ViewMemo>& view_memo() const { return view_memo_.memo; }

    friend bool operator==(const ResultTable&, const ResultTable&) = default;

private:
    void end_cell(std::size_t text_before, std::size_t chars);

    // Every cell's text one after the other, rather than one string per cell:
    // a full result of 1000 rows is a few allocations, not tens of thousands.
    // Offsets are 32-bit: what rows_to_result keeps (1000 rows of at most
    // 800 bytes a cell) stays far below 4 GiB for any real column count.
    // Both grow without copying what they hold (see GrowBuffer), so building
    // a large table never has it resident twice.
    util::GrowBuffer<char> text_;
    util::GrowBuffer<std::uint32_t> cell_ends_;  // where each cell's text ends in text_
    std::vector<std::uint32_t> row_ends_;   // where each row's cells end in cell_ends_
    std::vector<std::uint32_t> widest_;
    mutable ColumnWidths widths_memo_;
    struct ViewSlot {
        std::shared_ptr<const ViewMemo> memo;
        friend bool operator==(const ViewSlot&, const ViewSlot&) { return true; }
    };
    mutable ViewSlot view_memo_;
};

}  // namespace kv::db
