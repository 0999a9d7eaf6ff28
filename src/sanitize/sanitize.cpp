#include "sanitize/sanitize.h"

#include "util/utf8.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kv {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

std::string replace_secret(std::string_view text, std::string_view secret) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(secret, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(kRedacted);
        pos = hit + secret.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Byte offset of the first white-space character at or after `pos`, or the
// end. Bytes that are not UTF-8 never count as white space.
size_t find_white_space(std::string_view s, size_t pos, std::string_view stop_bytes = {}) {
    while (pos < s.size()) {
        if (stop_bytes.find(s[pos]) != std::string_view::npos) return pos;
        size_t next = pos;
        auto c = utf8::decode(s, next);
        if (c && utf8::is_white_space(*c)) return pos;
        pos = next;
    }
    return pos;
}

// Where the password of a URL's user information lies in `rest`, the text
// after "://" that may belong to the URL, whose authority is its first
// `authority_len` bytes; none when it has no password. With a ':' in the
// authority before any '@', the user information runs to the last '@' of
// `rest`: a password may hold '/', '?' or '#' unencoded, and a '/' there
// must not end it. Whatever any parser could take for a password is then
// covered, at the price of a port and path read as one in the rare URL that
// has no password but an '@' further on.
std::optional<std::pair<size_t, size_t>> password_span(std::string_view rest, size_t authority_len) {
    std::string_view authority = rest.substr(0, authority_len);
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    size_t at = colon < rest.find('@') ? rest.rfind('@') : authority.rfind('@');
    if (at == std::string_view::npos || at < colon) return std::nullopt;
    return std::pair{colon + 1, at};
}

std::string redact_url_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        size_t auth_start = scheme + 3;
        out.append(text.substr(pos, auth_start - pos));
        std::string_view word = text.substr(auth_start, find_white_space(text, auth_start) - auth_start);
        size_t authority_len = std::min(word.find('/'), word.size());
        if (auto span = password_span(word, authority_len)) {
            out.append(word.substr(0, span->first));
            out.append(kRedacted);
            pos = auth_start + span->second;  // the '@', copied with what follows
        } else {
            out.append(word.substr(0, authority_len));
            pos = auth_start + authority_len;
        }
    }
    out.append(text.substr(pos));
    return out;
}

// The text with every range (ordered by start) replaced by "REDACTED";
// ranges that overlap become one.
std::string replace_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t k = 0; k < ranges.size();) {
        auto [start, end] = ranges[k++];
        while (k < ranges.size() && ranges[k].first <= end) end = std::max(end, ranges[k++].second);
        out.append(text.substr(pos, start - pos));
        out.append(kRedacted);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding that never fails: a '%' without two hex digits stays.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = s[i] == '%' && i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
        if (lo < 0) {
            out += s[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// A text that is a connection string in URL form, read the way the
// connection-string parser reads it: the authority ends at the first '/' or
// '?' (white space included, so a password holding blanks is removed whole),
// and a query key is compared after percent-decoding ("pass%77ord"). The
// user information is taken as the URL rule takes it, so a password that
// holds a '/' or a '?' is removed whole too.
std::string redact_connection_url(std::string_view text) {
    size_t scheme = text.starts_with("postgresql://") ? 13 : text.starts_with("postgres://") ? 11 : 0;
    if (scheme == 0) return std::string(text);
    std::string_view rest = text.substr(scheme);
    std::vector<std::pair<size_t, size_t>> values;  // what to replace, as ranges of `text`
    if (auto span = password_span(rest, std::min(rest.find_first_of("/?"), rest.size())))
        values.emplace_back(scheme + span->first, scheme + span->second);
    // The parser's query starts at the first '?', also one that the password
    // above may hold: a password assignment there must go whichever reading wins.
    for (size_t at = rest.find('?'); at != std::string_view::npos;) {
        size_t pair_start = at + 1;
        at = rest.find('&', pair_start);
        std::string_view pair = rest.substr(pair_start, std::min(at, rest.size()) - pair_start);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && ascii_iequals(percent_decoded(pair.substr(0, eq)), "password"))
            values.emplace_back(scheme + pair_start + eq + 1, scheme + pair_start + pair.size());
    }
    std::sort(values.begin(), values.end());
    return replace_ranges(text, values);
}

size_t find_key(std::string_view s, size_t pos) {
    constexpr std::string_view key = "password";
    for (; pos + key.size() <= s.size(); ++pos) {
        size_t i = 0;
        while (i < key.size() && (s[pos + i] | 0x20) == key[i]) ++i;
        if (i == key.size()) return pos;
    }
    return std::string_view::npos;
}

// The blanks of key=value connection strings, which may stand around '='.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of a bare value as the connection-string parser reads it: the
// first blank that no backslash escapes.
size_t bare_value_end(std::string_view s, size_t i) {
    while (i < s.size() && !is_blank(s[i])) i += s[i] == '\\' ? 2 : 1;
    return std::min(i, s.size());
}

// The end of a value quoted with `quote` at `i`, past the closing quote. In a
// single-quoted value a backslash escapes the next character, as the parser
// has it. A double quote means nothing to the parser, which reads a bare value
// there; whichever of the two readings runs further is taken.
size_t quoted_value_end(std::string_view s, size_t i) {
    char quote = s[i];
    size_t j = i + 1;
    while (j < s.size() && s[j] != quote) j += quote == '\'' && s[j] == '\\' ? 2 : 1;
    size_t end = j < s.size() ? j + 1 : s.size();
    return quote == '"' ? std::max(end, bare_value_end(s, i)) : end;
}

// Every occurrence of the key is looked at, also one inside a value already
// marked: a quote read as the end of one value may be where the parser starts
// the next, so a value must not hide a key. Overlapping values become one.
std::string redact_assignments(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> values;  // in order of their starts
    for (size_t key = find_key(text, 0); key != std::string_view::npos; key = find_key(text, key + 8)) {
        size_t i = key + 8;
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t end = i;
        if (i < text.size()) end = text[i] == '\'' || text[i] == '"' ? quoted_value_end(text, i) : bare_value_end(text, i);
        values.emplace_back(i, end);
    }
    return replace_ranges(text, values);
}

}  // namespace

std::string sanitize(std::string_view text, std::optional<std::string_view> secret) {
    std::string s = secret && !secret->empty() ? replace_secret(text, *secret) : std::string(text);
    return redact_assignments(redact_url_passwords(redact_connection_url(s)));
}

}  // namespace kv
