// Redaction of secrets: every text shown to the user from a database, a
// companion tool, an ssh child or the configuration passes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Replaces, in this order: every occurrence of `secret` (when non-empty), the
// passwords of a text that is a whole connection string in URL form (user
// information and query), the password in the user information of every URL,
// and the value of every "password = value" assignment (key matched without
// ASCII case) with "REDACTED". Whatever the connection-string parser reads as
// a password is gone from the result. Pure and total.
std::string sanitize(std::string_view text, std::optional<std::string_view> secret = std::nullopt);

}  // namespace kv
