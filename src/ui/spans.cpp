/*
 * Keeps SpanRow's running column and character counts and provides helpers shared by the sidebar
 * and tab bar. These test hover against the App's current pointer target, record click regions
 * with their values clamped to 16 bits, and give error text that falls back to the error's kind.
 */
#include "ui/spans.h"

#include <algorithm>

#include "util/utf8.h"

namespace kv::ui {

std::size_t SpanRow::push(std::string text, tui::Style style) {
    const std::size_t at = columns_;
    // A wide character adds two to the column count but one to the character count.
    columns_ += tui::display_width(text);
    chars_ += utf8::count(text);
    line_.spans.emplace_back(std::move(text), style);
    return at;
}

void SpanRow::fill(std::ptrdiff_t n, tui::Style style) {
    if (n > 0) push(std::string(std::size_t(n), ' '), style);
}

bool is_hovered(const App& app, const HitTarget& target) {
    if (!app.hover) return false;
    // Payload-free kinds compare by kind alone. Other kinds compare the whole target, so tab 2 is
    // not hovered while the pointer is on tab 3.
    switch (target.kind) {
        case HitTarget::Kind::AddDatabase:
        case HitTarget::Kind::Commands:
        case HitTarget::Kind::TestButton:
        case HitTarget::Kind::AddButton:
        case HitTarget::Kind::CancelButton: return app.hover->kind == target.kind;
        default: return *app.hover == target;
    }
}

void push_region(App& app, std::size_t x, std::size_t y, std::size_t width, std::size_t height, HitTarget target) {
    auto cut = [](std::size_t v) { return std::uint32_t(std::min<std::size_t>(v, 0xffff)); };
    app.hit_regions.push_back(make_hit_region(cut(x), cut(y), cut(width), cut(height), target));
}

std::string error_detail(const TaskError& error) {
    if (std::string detail = task_error_detail(error); !detail.empty()) return detail;
    return std::string(task_error_kind_text(error.kind));
}

}  // namespace kv::ui
