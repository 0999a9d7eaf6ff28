// The terminal mode sequences the program and its renderer write, byte for byte.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kv::term::seq {

inline constexpr std::string_view enter_alt_screen = "\x1b[?1049h";
inline constexpr std::string_view leave_alt_screen = "\x1b[?1049l";

// Button, drag and any-motion reporting, then the urxvt and SGR encodings;
// the "off" form names the same modes in reverse order.
inline constexpr std::string_view mouse_on = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view mouse_off = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

inline constexpr std::string_view paste_on = "\x1b[?2004h";
inline constexpr std::string_view paste_off = "\x1b[?2004l";

// OSC 22 pointer shape, ended by ESC backslash.
inline constexpr std::string_view pointer_hand = "\x1b]22;pointer\x1b\\";
inline constexpr std::string_view pointer_reset = "\x1b]22;\x1b\\";

inline constexpr std::string_view cursor_show = "\x1b[?25h";
inline constexpr std::string_view cursor_hide = "\x1b[?25l";

inline constexpr std::string_view bell = "\x07";

}  // namespace kv::term::seq

namespace kv::term {

// Writes every byte, retrying short writes and EINTR. A terminal descriptor in
// non-blocking mode is waited for rather than reported as an error. Once the
// crash path has begun its restore, nothing is written (an error).
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace kv::term
