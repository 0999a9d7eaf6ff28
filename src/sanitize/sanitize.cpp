#include "sanitize/sanitize.h"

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
    size_t scheme = s.starts_with("postgresql://") ? 13 : s.starts_with("postgres://") ? 11 : 0;
    if (scheme == 0) {
        key_value_pairs(s, [&](std::string_view key, std::string_view, std::string value) {
            if (key == "host" || key == "hostaddr") add_list(value);
            else if (key == "user" || key == "dbname") names.push_back(std::move(value));
        });
        return names;
    }
    std::string_view rest = s.substr(scheme);
    const size_t query = std::min(rest.find('?'), rest.size());
    const size_t path = std::min(rest.find('/'), query);
    std::string_view authority = rest.substr(0, path);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user_info = authority.substr(0, at);
        names.push_back(percent_decoded(user_info.substr(0, user_info.find(':'))));
    }
    add_list(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (path < query) names.push_back(percent_decoded(rest.substr(path + 1, query - path - 1)));
    for (size_t q = query; q < rest.size();) {
        size_t pair_start = q + 1;
        q = std::min(rest.find('&', pair_start), rest.size());
        std::string_view pair = rest.substr(pair_start, q - pair_start);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = percent_decoded(pair.substr(0, eq));
        if (key == "host" || key == "hostaddr") add_list(percent_decoded(pair.substr(eq + 1)));
        else if (key == "user" || key == "dbname") names.push_back(percent_decoded(pair.substr(eq + 1)));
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
    return j >= 8 && ascii_iequals(t.substr(j - 8, 8), "password");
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
// JSON's \uXXXX), and for each byte of it the offset in the text where the
// piece it came from starts, so that a match maps back to the bytes written.
// Each piece is undone on its own, so any mix of written and undone pieces
// reads the same.
struct DecodedView {
    std::string bytes;
    std::vector<uint32_t> from;  // one per byte, then the text's size

    DecodedView(std::string_view t, unsigned undoes) {
        bytes.reserve(t.size());
        from.reserve(t.size() + 1);
        for (size_t i = 0; i < t.size();) {
            const size_t start = i;
            auto put = [&](std::string_view b, size_t next) {
                bytes.append(b);
                from.insert(from.end(), b.size(), static_cast<uint32_t>(start));
                i = next;
            };
            const char c = t[i];
            if (c == '%' && (undoes & kPercent) && i + 2 < t.size()) {
                int hi = hex_digit(t[i + 1]), lo = hex_digit(t[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    const char b = static_cast<char>(hi * 16 + lo);
                    put(std::string_view(&b, 1), i + 3);
                    continue;
                }
            }
            const unsigned doubled =
                c == '\'' ? unsigned{kDoubledApostrophes} : c == '"' ? unsigned{kDoubledQuotes} : 0u;
            if ((undoes & doubled) && i + 1 < t.size() && t[i + 1] == c) {
                put(t.substr(i, 1), i + 2);
                continue;
            }
            if (c == '\\' && (undoes & kBackslashes) && i + 1 < t.size()) {
                size_t next = i + 2;
                std::string out;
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
                                int d = hex_digit(t[k]);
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
                        utf8::append(out, cp);
                        break;
                    }
                    default: out = t.substr(i + 1, 1); break;
                }
                if (!out.empty()) {
                    put(out, next);
                    continue;
                }
            }
            put(t.substr(i, 1), i + 1);
        }
        from.push_back(static_cast<uint32_t>(t.size()));
    }

    // The bytes of the text that bytes [start, end) of the view came from.
    std::pair<size_t, size_t> written(size_t start, size_t end) const {
        size_t last = from[end - 1], k = end;
        while (from[k] == last) ++k;
        return {from[start], from[k]};
    }
};

// The views worth building for `t`: every combination of the writings to
// undo that it holds (the text itself among them). A percent-
// encoded piece and a plain '%' before two hex digits read alike, so each
// combination is read with and without percent-decoding.
std::vector<unsigned> views_of(std::string_view t) {
    unsigned present = 0;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        const char c = t[i];
        if (c == '%' && i + 2 < t.size() && hex_digit(t[i + 1]) >= 0 && hex_digit(t[i + 2]) >= 0) present |= kPercent;
        else if (c == '\'' && t[i + 1] == '\'') present |= kDoubledApostrophes;
        else if (c == '"' && t[i + 1] == '"') present |= kDoubledQuotes;
        else if (c == '\\') present |= kBackslashes;
    }
    std::vector<unsigned> views;
    for (unsigned v = 0; v <= present; ++v)
        if ((v & ~present) == 0) views.push_back(v);
    return views;
}

bool blanks_only(std::string_view p) { return p.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

struct KnownString {
    struct Form {
        std::string text;
        bool everywhere;  // else only where it stands as a password
        // Blanks alone, which would match the gap after every key: only as
        // in user:password@host.
        bool blanks = false;
    };
    std::string whole;
    std::vector<Form> forms;

    explicit KnownString(std::string_view s) : whole(s) {
        const auto names = connection_names(s);
        for (const auto& p : connection_passwords(s)) {
            if (blanks_only(p)) {
                forms.push_back({p, false, true});
                continue;
            }
            const bool ordinary = !stands_out(p) || std::find(names.begin(), names.end(), p) != names.end();
            for (std::string f : {p, utf8::nfc(p), utf8::nfd(p)}) {
                auto same = [&](const Form& g) { return g.text == f; };
                if (auto it = std::find_if(forms.begin(), forms.end(), same); it != forms.end()) {
                    it->everywhere = it->everywhere && !ordinary;
                    continue;
                }
                forms.push_back({std::move(f), !ordinary});
            }
        }
    }
};

namespace {

std::string replace_whole(std::string_view text, std::string_view secret) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(secret, pos)) != std::string_view::npos; pos = hit + secret.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(kRedacted);
    }
    out.append(text.substr(pos));
    return out;
}

// Every known string wherever it stands as written, and every form of its
// passwords in every view of the text: wherever it occurs when it stands out,
// else only where it stands as a password. Each search is linear (memmem).
std::string redact_known(std::string_view text, const KnownStrings& known) {
    if (known.empty() || text.empty()) return std::string(text);
    // Each whole string first, as written, its matches never overlapping.
    std::string replaced(text);
    for (const auto& k : known) replaced = replace_whole(replaced, k->whole);
    text = replaced;
    std::vector<std::pair<size_t, size_t>> ranges;
    auto each_hit = [](std::string_view hay, std::string_view needle, auto on_hit) {
        for (size_t pos = 0; pos + needle.size() <= hay.size();) {
            const void* at = memmem(hay.data() + pos, hay.size() - pos, needle.data(), needle.size());
            if (!at) return;
            const size_t hit = static_cast<size_t>(static_cast<const char*>(at) - hay.data());
            pos = on_hit(hit) ? hit + needle.size() : hit + 1;
        }
    };
    for (unsigned undoes : views_of(text)) {
        std::optional<DecodedView> view;
        if (undoes != 0) view.emplace(text, undoes);
        std::string_view hay = view ? std::string_view(view->bytes) : text;
        for (const auto& k : known) {
            for (const auto& f : k->forms) {
                each_hit(hay, f.text, [&](size_t hit) {
                    auto [start, end] = view ? view->written(hit, hit + f.text.size())
                                             : std::pair{hit, hit + f.text.size()};
                    const bool covered = f.blanks ? between_colon_and_at(text, start, end)
                                                  : f.everywhere || stands_as_password(text, start, end);
                    if (covered) ranges.emplace_back(start, end);
                    return covered;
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
        size_t next = i;
        auto c = utf8::decode(t, next);
        if (c && (*c == '/' || *c == '?' || is_line_break(*c))) last_stop = i;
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
    size_t scheme = s.starts_with("postgresql://") ? 13 : s.starts_with("postgres://") ? 11 : 0;
    auto add_url_value = [&](std::string_view written) {
        found.emplace_back(written);
        found.push_back(percent_decoded(written));
    };
    if (scheme != 0) {
        std::string_view rest = s.substr(scheme);
        size_t query = std::min(rest.find('?'), rest.size());
        std::string_view authority = rest.substr(0, std::min(rest.find('/'), query));
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view user_info = authority.substr(0, at);
            if (size_t colon = user_info.find(':'); colon != std::string_view::npos)
                add_url_value(user_info.substr(colon + 1));
        }
        // A laxer reader takes a password holding '/' or '?' up to the last '@'.
        if (auto span = password_span(rest, std::min(rest.find_first_of("/?"), rest.size())))
            add_url_value(rest.substr(span->first, span->second - span->first));
        while (query < rest.size()) {
            size_t pair_start = query + 1;
            query = std::min(rest.find('&', pair_start), rest.size());
            std::string_view pair = rest.substr(pair_start, query - pair_start);
            size_t eq = pair.find('=');
            if (eq != std::string_view::npos && percent_decoded(pair.substr(0, eq)) == "password")
                add_url_value(pair.substr(eq + 1));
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
    std::lock_guard lk(mu_);
    for (const auto& k : *known_)
        if (k->whole == connection_string) return;
    auto next = std::make_shared<KnownStrings>(*known_);
    next->push_back(std::make_shared<const KnownString>(connection_string));
    known_ = std::move(next);
    ++generation_;
}

std::shared_ptr<const KnownStrings> SecretSet::known() const {
    std::lock_guard lk(mu_);
    return known_;
}

std::uint64_t SecretSet::generation() const {
    std::lock_guard lk(mu_);
    return generation_;
}

std::shared_ptr<const Redactor> SecretSet::redactor() const {
    std::lock_guard lk(mu_);
    if (redactor_generation_ != generation_) {
        redactor_ = std::make_shared<const Redactor>(*known_);
        redactor_generation_ = generation_;
    }
    return redactor_;
}

SecretSet& session_secrets() {
    static SecretSet set;
    return set;
}

Redactor::Redactor(std::optional<std::string_view> secret) {
    if (secret && !secret->empty()) known_.push_back(std::make_shared<const KnownString>(*secret));
}

Redactor::Redactor(const SecretSet& set, std::optional<std::string_view> secret) : known_(*set.known()) {
    if (!secret || secret->empty()) return;
    for (const auto& k : known_)
        if (k->whole == *secret) return;
    known_.push_back(std::make_shared<const KnownString>(*secret));
}

std::string Redactor::operator()(std::string_view text) const {
    const std::string s = redact_known(text, known_);
    return redact_assignments(redact_url_passwords(redact_connection_url(s)));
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
    const auto& parts = text.parts(key);
    if (parts.empty()) return {};
    // The generation is read before the secrets: a secret learned between the
    // two makes the memo stale, never falsely fresh.
    const std::uint64_t generation = set.generation();
    if (auto memo = text.memo(key); memo.text && memo.set == &set && memo.generation == generation) return *memo.text;
    redactions.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const Redactor> redact = set.redactor();
    if (const auto& own = text.secret(key)) redact = std::make_shared<const Redactor>(set, *own);
    std::string out;
    for (const auto& p : parts) out += outside_text(p.window, p.length, p.bound, *redact);
    // Invalid bytes are replaced only now: a secret is matched in the bytes as they came.
    out = utf8::into_valid(std::move(out));
    auto kept = std::make_shared<const std::string>(std::move(out));
    text.remember(key, {&set, generation, kept});
    return *kept;
}

std::string outside_text(std::string_view text, std::size_t bound, std::optional<std::string_view> secret) {
    const std::string_view window = text.substr(0, outside_window(bound));
    return outside_text(window, text.size(), bound, Redactor(session_secrets(), secret));
}

}  // namespace kv
