#include "sanitize/sanitize.h"

#include "sanitize/pattern_matcher.h"
#include "util/conn_url.h"
#include "util/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kv {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

// Byte offset of the first white-space character at or after `pos`, or the
// end. Bytes that are not UTF-8 never count as white space.
size_t find_white_space(std::string_view s, size_t pos, std::string_view stop_bytes = {}) {
    while (pos < s.size()) {
        if (stop_bytes.find(s[pos]) != std::string_view::npos) return pos;
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {  // most of any text: no decoding
            if (b == ' ' || (b >= '\t' && b <= '\r')) return pos;
            ++pos;
            continue;
        }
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

// Whether the "://" at `at` ends one of the schemes the connection-string
// parser reads, standing as a word of its own.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool parser_scheme_before(std::string_view text, size_t at) {
    for (std::string_view scheme : {"postgresql", "postgres"}) {
        if (at < scheme.size() || text.substr(at - scheme.size(), scheme.size()) != scheme) continue;
        if (at == scheme.size()) return true;
        return !is_scheme_char(text[at - scheme.size() - 1]);
    }
    return false;
}

bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Where the password of the first word `word` of a connection URL starts
// (its ':'), when the word is one the rule below carries on past white space.
std::optional<size_t> spaced_password_colon(std::string_view word) {
    if (word.empty() || word.front() == '[' || word.find_first_of("@/?") != std::string_view::npos)
        return std::nullopt;
    size_t colon = word.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view after = word.substr(colon + 1);
    after = after.substr(0, after.find(','));
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return colon;
}

// Where the password lies in a connection URL inside running text whose
// password holds white space, as in "ask is postgres://u:SEC RET@h/db slow":
// the parser, given the URL, reads "SEC RET". `rest` is the text after the
// "://" and `word` its part up to the first white space, which holds no '@'.
// Only a first word that cannot be a whole authority (a ':' followed by
// something that is no port) is carried on, and never past a line break or
// the first '/' or '?' (the parser's authority ends there): a sentence that
// names "postgres://host:5432" and later an address with an '@' stays whole.
std::optional<std::pair<size_t, size_t>> spaced_password_span(std::string_view rest, std::string_view word) {
    auto colon = spaced_password_colon(word);
    if (!colon) return std::nullopt;
    size_t end = word.size();
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?') {
        const auto b = static_cast<unsigned char>(rest[end]);
        if (b < 0x80) {
            if (b >= 0x0A && b <= 0x0D) break;
            ++end;
            continue;
        }
        size_t next = end;
        auto c = utf8::decode(rest, next);
        if (c && is_line_break(*c)) break;
        end = next;
    }
    size_t at = rest.substr(0, end).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{*colon + 1, at};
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
        auto span = password_span(word, authority_len);
        if (!span && parser_scheme_before(text, scheme)) span = spaced_password_span(text.substr(auth_start), word);
        if (span) {
            out.append(text.substr(auth_start, span->first));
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

// Percent-decoding that never fails: a '%' without two hex digits stays.
std::string percent_decoded(std::string_view s) { return conn_url::percent_decode(s).text; }

// A text that is a connection string in URL form, read through the parser's
// own reader: the authority ends at the first '/' or '?' (white space
// included, so a password holding blanks is removed whole), and a query key
// names the password as the parser takes it ("pass%77ord"). The user
// information is also taken as the URL rule takes it, so a password that
// holds a '/' or a '?' is removed whole too.
std::string redact_connection_url(std::string_view text) {
    const size_t scheme = conn_url::scheme_length(text);
    if (scheme == 0) return std::string(text);
    std::string_view rest = text.substr(scheme);
    std::vector<std::pair<size_t, size_t>> values;  // what to replace, as ranges of `text`
    if (auto span = password_span(rest, std::min(rest.find_first_of("/?"), rest.size())))
        values.emplace_back(scheme + span->first, scheme + span->second);
    // The parser's query starts at the first '?', also one that the password
    // above may hold: a password assignment there must go whichever reading wins.
    if (const auto query = conn_url::split(rest).query) {
        for (const auto& pair : conn_url::query_pairs(*query)) {
            if (!pair.value || !conn_url::is_password_key(pair.key)) continue;
            const size_t at = static_cast<size_t>(pair.value->data() - text.data());
            values.emplace_back(at, at + pair.value->size());
        }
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
void redact_assignments(std::string& text) {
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
    if (!values.empty()) text = replace_ranges(text, values);
}

// ---- the passwords of a known connection string ----

// The pairs of key=value text as the parser reads them: each key with its
// value as written (between its quotes or up to its blank) and with its
// escapes undone. Reading stops where the parser would fail.
template <class OnPair>
void key_value_pairs(std::string_view s, OnPair on_pair) {
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && is_blank(s[i])) ++i;
    };
    for (;;) {
        skip_blanks();
        if (i == s.size()) return;
        size_t key_start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != '=') ++i;
        std::string_view key = s.substr(key_start, i - key_start);
        skip_blanks();
        if (key.empty() || i == s.size() || s[i] != '=') return;
        ++i;
        skip_blanks();
        std::string_view written;
        bool last = false;  // where the parser stops reading
        if (i < s.size() && s[i] == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
            if (j >= s.size()) return;  // never closed
            written = s.substr(i + 1, j - i - 1);
            i = j + 1;
            last = i < s.size() && !is_blank(s[i]);
        } else {
            size_t end = bare_value_end(s, i);
            written = s.substr(i, end - i);
            i = end;
            if (written.empty()) return;
        }
        std::string value;
        for (size_t k = 0; k < written.size(); ++k) {
            if (written[k] == '\\' && k + 1 < written.size()) ++k;
            value += written[k];
        }
        on_pair(key, written, std::move(value));
        if (last) return;
    }
}

// The user names, database names and hosts a connection string names, decoded:
// a password equal to one of them is a word the text may use for what it names.
std::vector<std::string> connection_names(std::string_view s) {
    std::vector<std::string> names;
    auto add_list = [&](std::string_view list) {
        for (size_t start = 0; start <= list.size();) {
            size_t comma = std::min(list.find(',', start), list.size());
            std::string_view host = list.substr(start, comma - start);
            if (host.starts_with('[')) host = host.substr(1, host.find(']') - 1);
            else host = host.substr(0, host.find(':'));
            names.push_back(percent_decoded(host));
            start = comma + 1;
        }
    };
    const size_t scheme = conn_url::scheme_length(s);
    if (scheme == 0) {
        key_value_pairs(s, [&](std::string_view key, std::string_view, std::string value) {
            if (key == "host" || key == "hostaddr") add_list(value);
            else if (key == "user" || key == "dbname") names.push_back(std::move(value));
        });
        return names;
    }
    const auto parts = conn_url::split(s.substr(scheme));
    if (parts.user_info) names.push_back(percent_decoded(conn_url::split_user_info(*parts.user_info).user));
    for (const auto& entry : conn_url::host_entries(parts.hosts)) names.push_back(percent_decoded(entry.host));
    if (parts.path) names.push_back(percent_decoded(*parts.path));
    if (parts.query) {
        for (const auto& pair : conn_url::query_pairs(*parts.query)) {
            if (!pair.value) continue;
            std::string key = percent_decoded(pair.key);
            if (key == "host" || key == "hostaddr") add_list(percent_decoded(*pair.value));
            else if (key == "user" || key == "dbname") names.push_back(percent_decoded(*pair.value));
        }
    }
    return names;
}

// A password is covered wherever it occurs when it is at least this many
// characters long and mixes kinds of characters; an ordinary word does not.
constexpr size_t kStandsOutChars = 8;

// Whether `p` is long and unusual enough to be no ordinary word of a text:
// at least kStandsOutChars characters of at least two kinds among letters
// (ASCII letters and every non-ASCII character, so a word of any script is
// letters only), digits, and the other ASCII characters. "postgres",
// "PostgreSQL" and "12345678" are ordinary; "hunter2" is short.
bool stands_out(std::string_view p) {
    size_t chars = 0;
    bool letter = false, digit = false, other = false;
    for (char32_t c : utf8::chars(p)) {
        ++chars;
        if (c >= '0' && c <= '9') digit = true;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) letter = true;
        else other = true;
    }
    return chars >= kStandsOutChars && int(letter) + int(digit) + int(other) >= 2;
}

// Whether the occurrence at `at` stands where a text states a password:
// after the key "password" (in any case, also ending a longer key such as
// PGPASSWORD or "db_password"), quoted or not, behind ':', '=' or blanks, as
// in `password: x`, `"password": "x"`, `password='x'` or `password x`.
bool after_password_key(std::string_view t, size_t at) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t j = at;
    bool separated = false;
    if (j > 0 && quote(t[j - 1])) --j, separated = true;
    while (j > 0 && blank(t[j - 1])) --j, separated = true;
    if (j > 0 && (t[j - 1] == ':' || t[j - 1] == '=')) {
        --j, separated = true;
        while (j > 0 && blank(t[j - 1])) --j;
    }
    if (!separated) return false;
    if (j > 0 && quote(t[j - 1])) --j;
    return j >= 8 && utf8::ascii_iequals(t.substr(j - 8, 8), "password");
}

// Whether a value ends at `end`: the next character cannot go on a word.
bool value_ends(std::string_view t, size_t end) {
    if (end == t.size()) return true;
    unsigned char c = static_cast<unsigned char>(t[end]);
    return !(c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
}

// Whether the text at [start, end) stands as a password: between ':' and '@'
// as in user:password@host, or after a password key (see after_password_key).
bool between_colon_and_at(std::string_view t, size_t start, size_t end) {
    return start > 0 && t[start - 1] == ':' && end < t.size() && t[end] == '@';
}

bool stands_as_password(std::string_view t, size_t start, size_t end) {
    return between_colon_and_at(t, start, end) || (value_ends(t, end) && after_password_key(t, start));
}

// ---- the forms a text may quote a secret in ----

// Which writings a view of a text undoes, besides percent-encoding.
enum ViewUndoes : unsigned { kPercent = 1, kDoubledApostrophes = 2, kDoubledQuotes = 4, kBackslashes = 8 };

// A text with some writings undone (%XX, '' and "", backslash escapes with
// JSON's \uXXXX), piece by piece: put(bytes, start, next) for each piece,
// its bytes as the view reads them and the bytes [start, next) of the text
// it was written as, so that a match maps back to the bytes written. Each
// piece is undone on its own, so any mix of written and undone pieces reads
// the same.
template <class Put>
void each_piece(std::string_view t, unsigned undoes, Put put) {
    for (size_t i = 0; i < t.size();) {
        const size_t start = i;
        auto emit = [&](std::string_view b, size_t next) {
            put(b, start, next);
            i = next;
        };
        const char c = t[i];
        if (c == '%' && (undoes & kPercent) && i + 2 < t.size()) {
            int hi = utf8::hex_value(t[i + 1]), lo = utf8::hex_value(t[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const char b = static_cast<char>(hi * 16 + lo);
                emit(std::string_view(&b, 1), i + 3);
                continue;
            }
        }
        const unsigned doubled = c == '\'' ? unsigned{kDoubledApostrophes} : c == '"' ? unsigned{kDoubledQuotes} : 0u;
        if ((undoes & doubled) && i + 1 < t.size() && t[i + 1] == c) {
            emit(t.substr(i, 1), i + 2);
            continue;
        }
        if (c == '\\' && (undoes & kBackslashes) && i + 1 < t.size()) {
            size_t next = i + 2;
            char buf[4];
            std::string_view out;
            switch (t[i + 1]) {
                case 'n': out = "\n"; break;
                case 't': out = "\t"; break;
                case 'r': out = "\r"; break;
                case 'b': out = "\b"; break;
                case 'f': out = "\f"; break;
                case 'u': {
                    auto unit = [&](size_t at) -> int {
                        if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return -1;
                        int v = 0;
                        for (size_t k = at + 2; k < at + 6; ++k) {
                            int d = utf8::hex_value(t[k]);
                            if (d < 0) return -1;
                            v = v * 16 + d;
                        }
                        return v;
                    };
                    int u = unit(i);
                    if (u < 0) break;
                    char32_t cp = static_cast<char32_t>(u);
                    next = i + 6;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        int low = unit(i + 6);
                        if (low < 0xDC00 || low > 0xDFFF) break;
                        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                        next = i + 12;
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        break;
                    }
                    std::string enc;
                    utf8::append(enc, cp);
                    std::copy(enc.begin(), enc.end(), buf);
                    out = std::string_view(buf, enc.size());
                    break;
                }
                default: out = t.substr(i + 1, 1); break;
            }
            if (!out.empty()) {
                emit(out, next);
                continue;
            }
        }
        emit(t.substr(i, 1), i + 1);
    }
}

// The writings that `t` holds, the views worth reading besides the text
// itself: every combination of them. A percent-encoded piece and a plain '%'
// before two hex digits read alike, so each combination is read with and
// without percent-decoding.
unsigned escapes_present(std::string_view t) {
    unsigned present = 0;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        const char c = t[i];
        if (c == '%' && i + 2 < t.size() && utf8::hex_value(t[i + 1]) >= 0 && utf8::hex_value(t[i + 2]) >= 0) present |= kPercent;
        else if (c == '\'' && t[i + 1] == '\'') present |= kDoubledApostrophes;
        else if (c == '"' && t[i + 1] == '"') present |= kDoubledQuotes;
        else if (c == '\\') present |= kBackslashes;
    }
    return present;
}

bool blanks_only(std::string_view p) { return p.find_first_not_of(" \t") == std::string_view::npos; }

// Where an occurrence of a known secret is hidden, from the narrowest rule to
// the widest; one string found by two known strings takes the wider rule.
enum class Cover : std::int8_t {
    kNone = -1,
    kBetweenColonAndAt,   // blanks alone, which would match the gap after every key
    kAsPassword,          // see stands_as_password
    kAsPasswordOrValue,   // the same, or a whole value (see stands_as_value)
    kEverywhere,
};

// Whether the text at [start, end) is a whole value: the whole text (quotes
// and blanks around it aside), or what a '=' assigns, up to where a word ends.
bool stands_as_value(std::string_view t, size_t start, size_t end) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    size_t j = start;
    if (j > 0 && quote(t[j - 1])) --j;
    while (j > 0 && is_blank(t[j - 1])) --j;
    if (j > 0) return t[j - 1] == '=' && value_ends(t, end);
    size_t k = end;
    if (k < t.size() && quote(t[k])) ++k;
    while (k < t.size() && is_blank(t[k])) ++k;
    return k == t.size();
}

bool covered(Cover cover, std::string_view t, size_t start, size_t end) {
    switch (cover) {
        case Cover::kEverywhere: return true;
        case Cover::kAsPasswordOrValue: return stands_as_password(t, start, end) || stands_as_value(t, start, end);
        case Cover::kAsPassword: return stands_as_password(t, start, end);
        case Cover::kBetweenColonAndAt: return between_colon_and_at(t, start, end);
        case Cover::kNone: return false;
    }
    return false;
}

// Whether the connection-string parser could take `s` for a connection
// string: a URL of its schemes, or key=value text with a pair.
bool is_connection_string(std::string_view s) {
    if (s.starts_with("postgresql://") || s.starts_with("postgres://")) return true;
    bool pair = false;
    key_value_pairs(s, [&](std::string_view, std::string_view, const std::string&) { pair = true; });
    return pair;
}

// `s` normalized piece by piece: the runs of valid UTF-8 between invalid
// bytes each on their own, the invalid bytes kept, so that a password whose
// bytes are not all UTF-8 has its NFC and NFD forms too.
template <class Normalize>
std::string normalized_pieces(std::string_view s, Normalize normalize) {
    if (utf8::valid(s)) return normalize(s);
    std::string out;
    size_t run = 0;
    for (size_t i = 0; i < s.size();) {
        size_t next = i;
        if (utf8::decode(s, next)) {
            i = next;
            continue;
        }
        out += normalize(s.substr(run, i - run));
        out.append(s.substr(i, next - i));
        i = run = next;
    }
    out += normalize(s.substr(run));
    return out;
}

}  // namespace

struct KnownString {
    struct Form {
        std::string text;
        Cover cover;
    };
    std::string whole;
    Cover whole_cover;
    std::vector<Form> forms;

    explicit KnownString(std::string_view s)
        : whole(s), whole_cover(is_connection_string(s) || stands_out(s) ? Cover::kEverywhere : Cover::kAsPasswordOrValue) {
        const auto names = connection_names(s);
        for (const auto& p : connection_passwords(s)) {
            if (blanks_only(p)) {
                forms.push_back({p, Cover::kBetweenColonAndAt});
                continue;
            }
            const bool ordinary = !stands_out(p) || std::find(names.begin(), names.end(), p) != names.end();
            const Cover cover = ordinary ? Cover::kAsPassword : Cover::kEverywhere;
            std::vector<std::string> texts = {p, normalized_pieces(p, utf8::nfc), normalized_pieces(p, utf8::nfd)};
            // Bytes that are not UTF-8 may have been replaced before the text
            // reached us, as most tools replace them: that form is hidden too.
            if (!utf8::valid(p))
                for (size_t k = 0, n = texts.size(); k < n; ++k) texts.push_back(utf8::lossy(texts[k]));
            for (auto& f : texts) {
                auto same = [&](const Form& g) { return g.text == f; };
                if (auto it = std::find_if(forms.begin(), forms.end(), same); it != forms.end()) {
                    it->cover = std::min(it->cover, cover);
                    continue;
                }
                forms.push_back({std::move(f), cover});
            }
        }
    }
};

struct CompiledSecrets {
    KnownStrings known;
    // Per pattern: how it is hidden as a whole known string (matched in the
    // text as it stands) and as a form of a password (in every view), and
    // the long whole strings it begins.
    struct Pattern {
        Cover whole = Cover::kNone, form = Cover::kNone;
        int32_t anchor = -1;  // into anchor_start
    };
    std::vector<Pattern> patterns;
    // Views of the known strings, which `known` keeps.
    std::vector<std::string_view> texts;
    // The set's automaton; a single string's few patterns are looked for one
    // by one instead, with nothing to build for a text or two.
    std::optional<PatternMatcher> matcher;
    // A long whole string is in the automaton by its first kAnchor bytes
    // alone, and looked up whole where they occur: each anchor's lengths of
    // whole strings (anchor_lengths from anchor_start[a] to anchor_start[a +
    // 1]), and every long whole string, sorted. Connection strings run long,
    // and many of a set begin alike ("postgresql://app:"): a short anchor is
    // shared by them all, so the automaton holds little more than the
    // passwords, and a text that holds no such beginning looks nothing up.
    static constexpr size_t kAnchor = 16;
    std::vector<uint32_t> anchor_start, anchor_lengths;
    std::vector<std::pair<std::string_view, Cover>> long_wholes;

    explicit CompiledSecrets(KnownStrings k) : known(std::move(k)) {
        // Each distinct text once, found again through an open-addressed
        // table of pattern numbers (plus one): a set of many thousands is
        // built with no allocation per text.
        size_t entries = 0;
        for (const auto& ks : known) entries += 1 + ks->forms.size();
        size_t table_size = 16;
        while (table_size < 2 * entries) table_size *= 2;
        std::vector<uint32_t> table(table_size, 0);
        texts.reserve(entries);
        patterns.reserve(entries);
        auto slot = [&](std::string_view text) {
            for (size_t h = std::hash<std::string_view>{}(text) & (table_size - 1);; h = (h + 1) & (table_size - 1)) {
                if (table[h] == 0) {
                    texts.push_back(text);
                    patterns.emplace_back();
                    table[h] = static_cast<uint32_t>(texts.size());
                    return texts.size() - 1;
                }
                if (texts[table[h] - 1] == text) return size_t{table[h] - 1};
            }
        };
        auto add = [&](std::string_view text, Cover cover, bool as_whole) {
            if (text.empty()) return;
            Cover& c = as_whole ? patterns[slot(text)].whole : patterns[slot(text)].form;
            c = std::max(c, cover);
        };
        const bool few = known.size() <= 1;
        std::vector<std::pair<uint32_t, uint32_t>> lengths;  // (anchor, length of a whole string it begins)
        uint32_t anchors = 0;
        for (const auto& ks : known) {
            if (!few && ks->whole.size() > kAnchor) {
                long_wholes.emplace_back(ks->whole, ks->whole_cover);
                Pattern& anchor = patterns[slot(std::string_view(ks->whole).substr(0, kAnchor))];
                if (anchor.anchor < 0) anchor.anchor = static_cast<int32_t>(anchors++);
                lengths.emplace_back(static_cast<uint32_t>(anchor.anchor), static_cast<uint32_t>(ks->whole.size()));
            } else {
                add(ks->whole, ks->whole_cover, true);
            }
            for (const auto& f : ks->forms) add(f.text, f.cover, false);
        }
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        anchor_start.assign(anchors + 1, 0);
        for (auto [anchor, length] : lengths) {
            ++anchor_start[anchor + 1];
            anchor_lengths.push_back(length);
        }
        for (uint32_t a = 0; a < anchors; ++a) anchor_start[a + 1] += anchor_start[a];
        // Sorted, and one entry per text with the widest cover.
        std::sort(long_wholes.begin(), long_wholes.end());
        size_t kept = 0;
        for (size_t i = 0; i < long_wholes.size(); ++i) {
            if (kept > 0 && long_wholes[kept - 1].first == long_wholes[i].first)
                long_wholes[kept - 1].second = std::max(long_wholes[kept - 1].second, long_wholes[i].second);
            else
                long_wholes[kept++] = long_wholes[i];
        }
        long_wholes.resize(kept);
        if (!few) matcher.emplace(texts);
    }

    // Calls on_whole(start, end, cover) for each whole known string that a
    // match of pattern `p` at [start, end) of `hay` finds.
    template <class OnWhole>
    void wholes_at(size_t p, std::string_view hay, size_t start, size_t end, OnWhole on_whole) const {
        const Pattern& pattern = patterns[p];
        if (pattern.whole != Cover::kNone) on_whole(start, end, pattern.whole);
        if (pattern.anchor < 0) return;
        const auto a = static_cast<size_t>(pattern.anchor);
        for (uint32_t k = anchor_start[a]; k < anchor_start[a + 1]; ++k) {
            const uint32_t length = anchor_lengths[k];
            if (start + length > hay.size()) continue;
            const std::string_view candidate = hay.substr(start, length);
            auto it = std::lower_bound(long_wholes.begin(), long_wholes.end(), candidate,
                                       [](const auto& whole, std::string_view t) { return whole.first < t; });
            if (it != long_wholes.end() && it->first == candidate) on_whole(start, start + length, it->second);
        }
    }

    size_t longest() const {
        if (matcher) return matcher->longest();
        size_t n = 0;
        for (const auto& t : texts) n = std::max(n, t.size());
        return n;
    }

    // Every occurrence of every pattern in `hay`: on_match(pattern, start, end).
    template <class OnMatch>
    void each_match(std::string_view hay, OnMatch on_match) const {
        if (matcher) {
            matcher->each_match(hay, on_match);
            return;
        }
        for (size_t p = 0; p < texts.size(); ++p) {
            const std::string_view needle = texts[p];
            for (size_t pos = 0; pos + needle.size() <= hay.size();) {
                const void* at = memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
                if (!at) break;
                const size_t hit = static_cast<size_t>(static_cast<const char*>(at) - hay.data());
                on_match(p, hit, hit + needle.size());
                pos = hit + 1;
            }
        }
    }
};

namespace {

using Range = std::pair<size_t, size_t>;

// The text with each range (ordered by start, none overlapping) replaced by
// "REDACTED" on its own.
std::string replace_each(std::string_view text, const std::vector<Range>& ranges) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (auto [start, end] : ranges) {
        out.append(text.substr(pos, start - pos));
        out.append(kRedacted);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// Every known string where it stands, and every form of its passwords in
// every view of the text: wherever it occurs when it stands out, else only
// where it stands as a password. One pass of each matcher per view, whatever
// the number of known strings; a view other than the text itself only when
// the text holds what it undoes.
std::string redact_known(std::string_view text, const CompiledSecrets* const* sets, size_t n_sets) {
    std::string replaced;
    std::vector<Range> ranges;
    auto find_forms = [&] {
        for (size_t k = 0; k < n_sets; ++k)
            sets[k]->each_match(text, [&](size_t p, size_t start, size_t end) {
                const Cover cover = sets[k]->patterns[p].form;
                if (cover != Cover::kNone && covered(cover, text, start, end)) ranges.emplace_back(start, end);
            });
    };
    // The text as it stands: whole strings and forms in one pass.
    std::vector<Range> wholes;
    for (size_t k = 0; k < n_sets; ++k) {
        const CompiledSecrets& set = *sets[k];
        set.each_match(text, [&](size_t p, size_t start, size_t end) {
            set.wholes_at(p, text, start, end, [&](size_t from, size_t to, Cover cover) {
                if (covered(cover, text, from, to)) wholes.emplace_back(from, to);
            });
            const Cover cover = set.patterns[p].form;
            if (cover != Cover::kNone && covered(cover, text, start, end)) ranges.emplace_back(start, end);
        });
    }
    if (!wholes.empty()) {
        // Each whole string gives way to one found before it, the longest at
        // one place first; the forms are then looked for in what is left.
        std::sort(wholes.begin(), wholes.end(), [](Range a, Range b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<Range> kept;
        for (Range r : wholes)
            if (kept.empty() || r.first >= kept.back().second) kept.push_back(r);
        replaced = replace_each(text, kept);
        text = replaced;
        ranges.clear();
        find_forms();
    }
    const unsigned present = escapes_present(text);
    if (present != 0) {
        size_t longest = 0;
        bool any_alone = false;
        for (size_t k = 0; k < n_sets; ++k) {
            longest = std::max(longest, sets[k]->longest());
            any_alone = any_alone || !sets[k]->matcher;
        }
        size_t ring_size = 1;
        while (ring_size <= longest) ring_size *= 2;
        // Where each of the view's last bytes was written, enough to map back
        // the longest match found as the view streams by.
        std::vector<uint32_t> written_at(ring_size);
        const size_t mask = ring_size - 1;
        PatternMatcher::State states[2];
        // The view whole, for the patterns looked for one by one: its bytes and
        // where each was written, then the text's size.
        std::string view;
        std::vector<uint32_t> from;
        for (unsigned undoes = 1; undoes <= present; ++undoes) {
            if ((undoes & ~present) != 0) continue;
            std::fill(std::begin(states), std::end(states), PatternMatcher::kStart);
            size_t at = 0;  // bytes of the view so far
            view.clear();
            from.clear();
            each_piece(text, undoes, [&](std::string_view bytes, size_t start, size_t next) {
                if (any_alone) {
                    view.append(bytes);
                    from.insert(from.end(), bytes.size(), static_cast<uint32_t>(start));
                }
                for (char b : bytes) {
                    written_at[at & mask] = static_cast<uint32_t>(start);
                    ++at;
                    for (size_t k = 0; k < n_sets; ++k) {
                        const CompiledSecrets& set = *sets[k];
                        if (!set.matcher || !set.matcher->feed(states[k], static_cast<unsigned char>(b))) continue;
                        set.matcher->each_ending(states[k], [&](size_t p, size_t len) {
                            const Cover cover = set.patterns[p].form;
                            const size_t first = written_at[(at - len) & mask];
                            if (cover != Cover::kNone && covered(cover, text, first, next)) ranges.emplace_back(first, next);
                        });
                    }
                }
            });
            if (!any_alone) continue;
            from.push_back(static_cast<uint32_t>(text.size()));
            for (size_t k = 0; k < n_sets; ++k) {
                if (sets[k]->matcher) continue;
                sets[k]->each_match(view, [&](size_t p, size_t start, size_t end) {
                    const Cover cover = sets[k]->patterns[p].form;
                    if (cover == Cover::kNone) return;
                    // The bytes of the text that bytes [start, end) of the view came from.
                    size_t last = from[end - 1], j = end;
                    while (from[j] == last) ++j;
                    if (covered(cover, text, from[start], from[j])) ranges.emplace_back(from[start], from[j]);
                });
            }
        }
    }
    if (ranges.empty()) return std::string(text);
    std::sort(ranges.begin(), ranges.end());
    return replace_ranges(text, ranges);
}

// Whether a text that begins with a connection URL may have a password,
// read by the rule for a whole connection string, that runs on past the end
// of `t`, the kept start of that text.
bool whole_url_runs_on(std::string_view t) {
    size_t scheme = t.starts_with("postgresql://") ? 13 : t.starts_with("postgres://") ? 11 : 0;
    if (scheme == 0) return false;
    std::string_view rest = t.substr(scheme);
    size_t authority_end = rest.find_first_of("/?");
    size_t colon = rest.substr(0, std::min(authority_end, rest.size())).find(':');
    if (colon == std::string_view::npos) return false;
    // Either the authority itself goes on, or the password runs to the last
    // '@' of the whole text, which may come after the window.
    return authority_end == std::string_view::npos || colon < rest.find('@');
}

// Where a window that is not the whole text stops being judged alone: before
// the first URL whose password may run on to an '@' past the window. That is
// one whose first word runs to the window's end with a ':' in its authority,
// or one of the parser's schemes whose first word a password with blanks may
// go on from (see spaced_password_span) with no '/', '?' or line break after
// it. URLs inside one word share its reading, so this is one pass.
size_t before_open_url(std::string_view t) {
    size_t last_stop = std::string_view::npos;  // the last '/', '?' or line break
    for (size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            if (b == '/' || b == '?' || (b >= 0x0A && b <= 0x0D)) last_stop = i;
            ++i;
            continue;
        }
        size_t next = i;
        auto c = utf8::decode(t, next);
        if (c && is_line_break(*c)) last_stop = i;
        i = next;
    }
    size_t word_end = 0;
    for (size_t s = t.find("://"); s != std::string_view::npos; s = t.find("://", s + 1)) {
        const size_t start = s + 3;
        if (start >= word_end) word_end = find_white_space(t, start);
        std::string_view word = t.substr(start, word_end - start);
        bool runs_on;
        if (word_end == t.size())
            runs_on = word.substr(0, word.find('/')).find(':') != std::string_view::npos;
        else
            runs_on = (last_stop == std::string_view::npos || last_stop < word_end) && parser_scheme_before(t, s) &&
                      spaced_password_colon(word);
        if (!runs_on) continue;
        size_t scheme = s;
        while (scheme > 0 && is_scheme_char(t[scheme - 1])) --scheme;
        return scheme;
    }
    return t.size();
}

}  // namespace

std::vector<std::string> connection_passwords(std::string_view connection_string) {
    std::vector<std::string> found;
    std::string_view s = connection_string;
    const size_t scheme = conn_url::scheme_length(s);
    auto add_url_value = [&](std::string_view written) {
        found.emplace_back(written);
        found.push_back(percent_decoded(written));
    };
    if (scheme != 0) {
        std::string_view rest = s.substr(scheme);
        const auto parts = conn_url::split(rest);
        if (parts.user_info) {
            if (const auto password = conn_url::split_user_info(*parts.user_info).password) add_url_value(*password);
        }
        // A laxer reader takes a password holding '/' or '?' up to the last '@'.
        if (auto span = password_span(rest, std::min(rest.find_first_of("/?"), rest.size())))
            add_url_value(rest.substr(span->first, span->second - span->first));
        if (parts.query) {
            for (const auto& pair : conn_url::query_pairs(*parts.query))
                if (pair.value && conn_url::is_password_key(pair.key)) add_url_value(*pair.value);
        }
    } else {
        key_value_pairs(s, [&](std::string_view key, std::string_view written, std::string value) {
            if (key != "password") return;
            found.emplace_back(written);
            found.push_back(std::move(value));
        });
    }
    std::vector<std::string> out;
    for (auto& p : found)
        if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    return out;
}

void SecretSet::learn(std::string_view connection_string) {
    if (connection_string.empty()) return;
    {
        std::lock_guard lk(mu_);
        if (wholes_.contains(connection_string)) return;
    }
    // Worked out outside the lock: learning never holds up a reader.
    auto known = std::make_shared<const KnownString>(connection_string);
    std::lock_guard lk(mu_);
    if (!wholes_.insert(known->whole).second) return;
    known_.push_back(std::move(known));
    ++generation_;
}

std::uint64_t SecretSet::generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

std::shared_ptr<const Redactor> SecretSet::redactor_locked() const {
    if (!redactor_ || built_ != generation_) {
        redactor_ = std::shared_ptr<const Redactor>(
            new Redactor(known_.empty() ? nullptr : std::make_shared<const CompiledSecrets>(known_), nullptr));
        built_ = generation_;
    }
    return redactor_;
}

std::shared_ptr<const Redactor> SecretSet::redactor() const {
    std::lock_guard lk(mu_);
    return redactor_locked();
}

std::shared_ptr<const KnownStrings> SecretSet::known() const {
    const auto r = redactor();
    if (!r->shared_) return std::make_shared<const KnownStrings>();
    return std::shared_ptr<const KnownStrings>(r->shared_, &r->shared_->known);
}

SecretSet& session_secrets() {
    static SecretSet set;
    return set;
}

namespace {

std::shared_ptr<const CompiledSecrets> compiled_alone(std::optional<std::string_view> secret) {
    if (!secret || secret->empty()) return nullptr;
    return std::make_shared<const CompiledSecrets>(KnownStrings{std::make_shared<const KnownString>(*secret)});
}

}  // namespace

Redactor::Redactor(std::optional<std::string_view> secret) : own_(compiled_alone(secret)) {}

Redactor::Redactor(const SecretSet& set, std::optional<std::string_view> secret) {
    bool known = false;
    {
        std::lock_guard lk(set.mu_);
        shared_ = set.redactor_locked()->shared_;
        // The matcher is of the generation the look-up sees: both under one lock.
        known = secret && set.wholes_.contains(*secret);
    }
    if (!known) own_ = compiled_alone(secret);
}

std::string Redactor::operator()(std::string_view text) const {
    const CompiledSecrets* sets[2];
    size_t n = 0;
    if (shared_) sets[n++] = shared_.get();
    if (own_) sets[n++] = own_.get();
    std::string s = redact_known(text, sets, n);
    if (s.starts_with("postgres")) s = redact_connection_url(s);
    if (s.find("://") != std::string::npos) s = redact_url_passwords(s);
    redact_assignments(s);
    return s;
}

std::string sanitize(std::string_view text, std::optional<std::string_view> secret) { return Redactor(secret)(text); }

std::string outside_text(std::string_view window, std::size_t length, std::size_t bound, const Redactor& redact) {
    static constexpr std::string_view kMark = "\u2026";
    const bool whole = window.size() >= length;
    if (!whole) {
        window = window.substr(0, utf8::complete_end(window));
        if (whole_url_runs_on(window)) return std::string(kRedacted) + std::string(kMark);
        window = window.substr(0, before_open_url(window));
    }
    std::string kept = redact(window);
    if (!whole && kept.size() < window.size() / 2) return std::string(kRedacted) + std::string(kMark);
    if (whole && kept.size() <= bound) return kept;
    kept.resize(utf8::boundary_at_or_before(kept, bound - std::min(bound, kMark.size())));
    kept += kMark;
    kept.shrink_to_fit();  // it was sized for the window: what is stored keeps only what it shows
    return kept;
}

namespace sanitize_detail {

// The way out's pass to the raw bytes of an outside text.
struct RawAccess {
    static OutsideText::Key key() { return {}; }
};

}  // namespace sanitize_detail

namespace {
std::atomic<std::uint64_t> redactions{0};
}  // namespace

std::uint64_t outside_redactions() { return redactions.load(std::memory_order_relaxed); }

std::string shown(const OutsideText& text, const SecretSet& set) {
    const auto key = sanitize_detail::RawAccess::key();
    const auto parts = text.parts(key);
    if (parts.empty()) return {};
    const auto& first = parts.front();
    // The generation is read before the secrets: a secret learned between the
    // two makes the memo stale, never falsely fresh.
    const std::uint64_t generation = set.generation();
    if (auto memo = text.memo(key); memo.set == &set && memo.generation == generation)
        return memo.text ? *memo.text : first.window;
    redactions.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const Redactor> redact = set.redactor();
    if (const auto& own = text.secret(key)) redact = std::make_shared<const Redactor>(set, *own);
    std::string out = outside_text(first.window, first.length, first.bound, *redact);
    for (const auto& p : parts.subspan(1)) out += outside_text(p.window, p.length, p.bound, *redact);
    // Invalid bytes are replaced only now: a secret is matched in the bytes as they came.
    out = utf8::into_valid(std::move(out));
    const bool as_read = parts.size() == 1 && first.length == first.window.size() && out == first.window;
    text.remember(key, {&set, generation, as_read ? nullptr : std::make_shared<const std::string>(out)});
    return out;
}

std::string bytes_to_hand_back(const OutsideText& text) {
    std::string out;
    for (const auto& p : text.parts(sanitize_detail::RawAccess::key())) out += p.window;
    return out;
}

std::string outside_text(std::string_view text, std::size_t bound, std::optional<std::string_view> secret) {
    const std::string_view window = text.substr(0, outside_window(bound));
    return outside_text(window, text.size(), bound, Redactor(session_secrets(), secret));
}

}  // namespace kv
