// A jump host as the user writes it: "[user@]host[:port]", an ssh alias, or a
// bracketed IPv6 address. Parsed before it reaches the ssh command line, so no
// part of it can be read as an option.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct SshSpec {
    std::optional<std::string> user;
    std::string host;
    std::optional<uint16_t> port;
    friend bool operator==(const SshSpec&, const SshSpec&) = default;
};

// The error is a message for the user, without a prefix.
std::expected<SshSpec, std::string> parse_ssh_spec(std::string_view text);

// A whole IPv6 address in its textual forms (hex groups, "::", a dotted IPv4
// tail), without zone or brackets.
bool is_ipv6_text(std::string_view text);

}  // namespace kv
