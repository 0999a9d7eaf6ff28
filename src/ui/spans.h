// Building one row of spans while keeping track of where each span lands, so
// a clickable element's region covers the columns its text takes on screen
// (a wide character takes two) while fillers are counted in characters.
#pragma once

#include <cstddef>
#include <string>

#include "app/hit.h"
#include "app/state.h"
#include "tui/style.h"
#include "tui/styled_text.h"

namespace kv::ui {

class SpanRow {
public:
    // Appends a span; returns the column, counted from the row's start, at
    // which it begins.
    std::size_t push(std::string text, tui::Style style = {});
    // Appends n spaces when n is positive.
    void fill(std::ptrdiff_t n, tui::Style style = {});

    std::size_t columns() const { return columns_; }  // display columns so far
    std::size_t chars() const { return chars_; }      // characters so far
    tui::Line take() { return std::move(line_); }

private:
    tui::Line line_;
    std::size_t columns_ = 0;
    std::size_t chars_ = 0;
};

// Whether the pointer is over an element with this target; a kind without a
// payload is hovered whenever the pointer is over any element of that kind.
bool is_hovered(const App& app, const HitTarget& target);

// Records a region, cut at 65535 (positions past it included).
void push_region(App& app, std::size_t x, std::size_t y, std::size_t width, std::size_t height, HitTarget target);

// A task error's detail, or its kind's text when the detail is empty, so an
// error never shows as a blank line.
std::string error_detail(const TaskError& error);

}  // namespace kv::ui
