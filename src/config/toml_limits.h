// Bounds on the configuration text checked before the TOML library sees it.
// The library builds one level of its tree per dotted-key part, table-header
// part, array and inline table, and walks those levels recursively; a crafted
// file could run the stack out. No real configuration comes near the bounds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kMaxConfigBytes = std::size_t(1) << 20;
inline constexpr std::size_t kMaxKeyParts = 64;
inline constexpr std::size_t kMaxValueNesting = 64;

// Why `text` is refused ("line 3: key has more than 64 parts"), or nothing
// when it stays within the bounds. Text that is not valid TOML is let through
// wherever the library will stop at it first.
std::optional<std::string> toml_beyond_limits(std::string_view text);

}  // namespace kv
