// Decoded terminal input: what the input reader hands to the rest of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace kv::term {

// Modifier keys held during a key press or mouse report, as a bit set.
struct Modifiers {
    enum : std::uint8_t { Shift = 1, Alt = 2, Control = 4, Super = 8, Hyper = 16, Meta = 32 };
    std::uint8_t bits = 0;

    constexpr Modifiers() = default;
    constexpr Modifiers(std::uint8_t b) : bits(b) {}  // NOLINT: Modifiers{Modifiers::Control | Modifiers::Alt}
    constexpr bool has(std::uint8_t m) const { return (bits & m) == m; }
    constexpr bool empty() const { return bits == 0; }
    constexpr Modifiers operator|(Modifiers o) const { return Modifiers(std::uint8_t(bits | o.bits)); }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

enum class KeyCode : std::uint8_t {
    Char,       // Key::ch holds the scalar value, already shifted ("A", "?")
    Function,   // Key::number holds 1..n (F5 is 5)
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,    // Shift+Tab
    Delete,
    Insert,
    Null,       // Ctrl+Space / Ctrl+@ (byte 0x00)
    Esc,
    KeypadBegin,  // the keypad's centre key (5 with Num Lock off)
};

struct Key {
    KeyCode code = KeyCode::Null;
    char32_t ch = 0;           // for KeyCode::Char
    std::uint8_t number = 0;   // for KeyCode::Function
    Modifiers mods;

    static constexpr Key character(char32_t c, Modifiers m = {}) { return Key{KeyCode::Char, c, 0, m}; }
    static constexpr Key function(std::uint8_t n, Modifiers m = {}) { return Key{KeyCode::Function, 0, n, m}; }
    static constexpr Key of(KeyCode c, Modifiers m = {}) { return Key{c, 0, 0, m}; }

    friend constexpr bool operator==(const Key&, const Key&) = default;
};

enum class MouseKind : std::uint8_t { Press, Release, Drag, Move, WheelDown, WheelUp, WheelLeft, WheelRight };
enum class MouseButton : std::uint8_t { Left, Right, Middle };

struct Mouse {
    MouseKind kind = MouseKind::Move;
    // Meaningful for Press, Release and Drag; Left otherwise, and for a release
    // in an encoding that does not say which button went up.
    MouseButton button = MouseButton::Left;
    std::uint16_t column = 0;  // 0 = leftmost
    std::uint16_t row = 0;     // 0 = top
    Modifiers mods;

    friend constexpr bool operator==(const Mouse&, const Mouse&) = default;
};

// The terminal's new size in cells.
struct Resize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Resize&, const Resize&) = default;
};

// One bracketed paste, whole; invalid UTF-8 already replaced by U+FFFD. A
// paste longer than the decoder was told to hold is not kept at all: its text
// is empty and `dropped` counts its bytes.
struct Paste {
    std::string text;
    std::size_t dropped = 0;
    friend bool operator==(const Paste&, const Paste&) = default;
};

// Focus reports and key repeat/release reports are decoded and dropped by the
// reader, so they have no event of their own.
using Event = std::variant<Key, Mouse, Resize, Paste>;

}  // namespace kv::term
