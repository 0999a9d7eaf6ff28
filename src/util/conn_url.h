// How a PostgreSQL connection URL falls into its parts. The connection-string
// parser and the redaction of connection strings both read URLs through here,
// so what one takes for a password the other takes for one too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::conn_url {

// The length of "postgresql://" or "postgres://" at the very start of `text`
// (case as written, as libpq has it); 0 when it begins with neither.
std::size_t scheme_length(std::string_view text);

// What follows the scheme, as views into it. The authority ends at the first
// '/' or '?'; the query begins at the first '?', even one inside what a
// looser reader would take for a password.
struct Parts {
    std::string_view authority;
    // Before the authority's last '@', so an unencoded '@' in a password
    // stays in the password; absent without an '@'.
    std::optional<std::string_view> user_info;
    std::string_view hosts;  // the authority after that '@'
    // After the '/' that ends the authority, up to the query.
    std::optional<std::string_view> path;
    std::optional<std::string_view> query;
};
Parts split(std::string_view rest);

// The user name, and the password after the first ':' when there is one.
struct UserInfo {
    std::string_view user;
    std::optional<std::string_view> password;
};
UserInfo split_user_info(std::string_view user_info);

// One host of the comma-separated host list. An IPv6 address stands between
// brackets, which `host` leaves out.
struct HostEntry {
    enum class Fault {
        None,
        UnclosedBracket,  // "[::1": `host` is what follows the '['
        EmptyBracket,     // "[]"
        AfterBracket,     // "[::1]x": neither ':' nor the end after the ']'
    };
    std::string_view host;
    std::optional<std::string_view> port;  // after the ':'; empty when nothing follows it
    Fault fault = Fault::None;
};
// No entries for an empty list; an empty entry inside a list is kept.
std::vector<HostEntry> host_entries(std::string_view hosts);

// One '&'-separated pair of the query; empty pairs are skipped. `value` is
// absent when the pair has no '='. Both are as written (still encoded).
struct QueryPair {
    std::string_view key;
    std::optional<std::string_view> value;
};
std::vector<QueryPair> query_pairs(std::string_view query);

// Percent-decoding. A '%' not followed by two hex digits is kept as written
// and marked; so is whether a "%00" was decoded.
struct Decoded {
    std::string text;
    bool malformed = false;
    bool nul = false;
};
Decoded percent_decode(std::string_view s);

// Whether a query key as written names the password. Keys are compared after
// decoding and with their case, as libpq compares them ("PASSWORD" is no key).
bool is_password_key(std::string_view written_key);

}  // namespace kv::conn_url
