// Colours, text modifiers and the style roles every screen draws with.
#pragma once

#include <cstdint>
#include <optional>

namespace kv::tui {

// The terminal's 16 named colours; the comment gives the SGR foreground code
// (background is the same plus 10).
enum class Color : std::uint8_t {
    Black,         // 30
    Red,           // 31
    Green,         // 32
    Yellow,        // 33
    Blue,          // 34
    Magenta,       // 35
    Cyan,          // 36
    Gray,          // 37, the normal-intensity white
    DarkGray,      // 90, bright black
    LightRed,      // 91
    LightGreen,    // 92
    LightYellow,   // 93
    LightBlue,     // 94
    LightMagenta,  // 95
    LightCyan,     // 96
    White,         // 97
};

// SGR foreground code of a colour.
constexpr int sgr_foreground(Color c) {
    int i = int(c);
    return i < 8 ? 30 + i : 90 + (i - 8);
}
constexpr int sgr_background(Color c) { return sgr_foreground(c) + 10; }

struct Modifier {
    enum : std::uint8_t { Bold = 1, Italic = 2, Reversed = 4, Underlined = 8 };
    // Every modifier bit; a screen cell keeps exactly these.
    static constexpr std::uint8_t all = Bold | Italic | Reversed | Underlined;
};

// A cell's look. An absent colour is the terminal's own default.
struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    std::uint8_t modifiers = 0;

    constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
    constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
    constexpr Style add(std::uint8_t m) const { Style s = *this; s.modifiers |= m; return s; }
    constexpr bool has(std::uint8_t m) const { return (modifiers & m) == m; }

    // `over` laid on top of this style: its colours win where it sets them,
    // modifiers combine by union.
    constexpr Style patch(const Style& over) const {
        Style s = *this;
        if (over.fg) s.fg = over.fg;
        if (over.bg) s.bg = over.bg;
        s.modifiers |= over.modifiers;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

// Style roles: the screens style their spans by these names.
namespace role {
inline constexpr Style hint = Style{}.with_fg(Color::DarkGray);
inline constexpr Style accent = Style{}.with_fg(Color::Cyan);
inline constexpr Style ok = Style{}.with_fg(Color::Green);
inline constexpr Style warn = Style{}.with_fg(Color::Yellow);
inline constexpr Style error = Style{}.with_fg(Color::Red);
inline constexpr Style cursor = Style{}.with_fg(Color::Gray);
inline constexpr Style title = Style{}.add(Modifier::Bold);
inline constexpr Style placeholder = Style{}.with_fg(Color::DarkGray).add(Modifier::Italic);
inline constexpr Style notice = Style{}.with_fg(Color::Black).with_bg(Color::Yellow);
inline constexpr Style selected = Style{}.add(Modifier::Reversed);
// Patched over an element's own style: colours unchanged, underline added.
inline constexpr Style hovered = Style{}.add(Modifier::Underlined);
}  // namespace role

}  // namespace kv::tui
