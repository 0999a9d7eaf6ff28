// Redaction of secrets: every text shown to the user from a database, a
// companion tool, an ssh child or the configuration passes through here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Replaces, in this order: every occurrence of `secret` (when non-empty), the
// passwords that `secret` holds as a connection string (see
// connection_passwords: one that is long and unusual wherever it occurs,
// another only where it stands as a password), the passwords of a text that
// is a whole connection string in URL form (user information and query), the
// password in the user information of every URL (white space included where
// a connection URL's first word cannot end its authority), and the value of
// every "password = value" assignment (key matched without ASCII case) with
// "REDACTED". Whatever the connection-string parser reads as a password is
// gone from the result. Pure and total.
std::string sanitize(std::string_view text, std::optional<std::string_view> secret = std::nullopt);

// sanitize with one secret over many texts: the secret's passwords are worked
// out once, not once per text.
class Redactor {
public:
    explicit Redactor(std::optional<std::string_view> secret);
    std::string operator()(std::string_view text) const;

private:
    std::string secret_;  // empty: none
    std::vector<std::string> passwords_;
};

// The passwords of a connection string as the connection-string parser reads
// them (URL user information and query, or key=value text), each as written
// and decoded (percent-decoding, or the escapes of key=value text), and the
// password a laxer reader takes from a URL whose password holds '/' or '?'.
// Empty ones are left out; no error, whatever the text.
std::vector<std::string> connection_passwords(std::string_view connection_string);

// Where a text that is shown only in part, its start up to a cut, may be cut
// without showing what sanitize would hide in the whole text: the length of
// `kept` (the bytes before the intended cut), or less where the cut falls
// inside something redaction covers, whatever follows. The cut moves back
// to before a URL whose password may run on past it (to its scheme's start;
// to the very start of a text that is a whole connection URL) and to before
// any end of the kept bytes that begins one of `passwords`, the known ones.
std::size_t redaction_safe_cut(std::string_view kept, std::span<const std::string> passwords = {});

}  // namespace kv
