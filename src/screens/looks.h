// Looks shared by the frame and the tab bodies beyond the style roles of
// tui/style.h: the stage badges and the two plain colours some elements use.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.h"
#include "tui/style.h"

namespace kv::screens {

// The view strip's entries other than the current one.
inline constexpr tui::Style gray = tui::Style{}.with_fg(tui::Color::Gray);
// The glyph of a healthy base branch.
inline constexpr tui::Style blue = tui::Style{}.with_fg(tui::Color::Blue);

// A stage's badge colour, always bold: PROD yellow, STAGING cyan, DEV green,
// LOCAL dark gray.
constexpr tui::Style stage_style(Stage stage) {
    constexpr tui::Color colours[] = {tui::Color::Yellow, tui::Color::Cyan, tui::Color::Green, tui::Color::DarkGray};
    return tui::Style{}.with_fg(colours[static_cast<int>(stage)]).add(tui::Modifier::Bold);
}

struct Badge {
    std::string_view label;  // "PROD", "STAGING", "DEV" or "LOCAL"
    tui::Style style;
};

// The badge a database shows: its configured stage, else the one its name
// suggests; none when neither gives one.
inline std::optional<Badge> stage_badge(const DatabaseProfile& profile) {
    auto stage = effective_stage(profile);
    if (!stage) return std::nullopt;
    return Badge{stage_label(*stage), stage_style(*stage)};
}

// `style` underlined while the element is under the mouse pointer.
constexpr tui::Style hovered_if(tui::Style style, bool hovered) {
    return hovered ? style.patch(tui::role::hovered) : style;
}

}  // namespace kv::screens
