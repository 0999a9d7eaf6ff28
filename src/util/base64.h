// Standard base64 (RFC 4648, with padding), as SCRAM and PEM use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

std::string base64_encode(const unsigned char* data, std::size_t n);
// Strict: only the alphabet, whole quads, padding only at the very end.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view s);

}  // namespace kv
