/*
 * Splits a PostgreSQL URL into string_views over the caller's text, so that text must outlive the
 * results. split cuts what follows the scheme at the first '?' and then the first '/', and takes
 * the user info before the last '@'. split_user_info, host_entries and query_pairs break those
 * pieces down further, and percent_decode turns a written piece into its text.
 */
#include "util/conn_url.h"

#include "util/utf8.h"

namespace kv::conn_url {

std::size_t scheme_length(std::string_view text) {
    for (std::string_view scheme : {"postgresql://", "postgres://"})
        if (text.starts_with(scheme)) return scheme.size();
    return 0;
}

Parts split(std::string_view rest) {
    Parts p;
    const std::size_t query = rest.find('?');
    if (query != std::string_view::npos) p.query = rest.substr(query + 1);
    // substr(0, npos) keeps the whole rest when there is no '?'.
    const std::string_view before_query = rest.substr(0, query);
    const std::size_t slash = before_query.find('/');
    p.authority = before_query.substr(0, slash);
    if (slash != std::string_view::npos) p.path = before_query.substr(slash + 1);
    p.hosts = p.authority;
    // Using the last '@' means "u:p@ss@h" gives user_info "u:p@ss" and hosts "h".
    if (const std::size_t at = p.authority.rfind('@'); at != std::string_view::npos) {
        p.user_info = p.authority.substr(0, at);
        p.hosts = p.authority.substr(at + 1);
    }
    return p;
}

UserInfo split_user_info(std::string_view user_info) {
    UserInfo u;
    // The split is at the first ':', so "u:a:b" gives user "u" and password "a:b".
    const std::size_t colon = user_info.find(':');
    u.user = user_info.substr(0, colon);
    if (colon != std::string_view::npos) u.password = user_info.substr(colon + 1);
    return u;
}

std::vector<HostEntry> host_entries(std::string_view hosts) {
    std::vector<HostEntry> out;
    // An empty list gives no entries, but "," still gives two empty ones because the loop runs
    // once per piece.
    if (hosts.empty()) return out;
    for (;;) {
        const std::size_t comma = hosts.find(',');
        const std::string_view piece = hosts.substr(0, comma);
        HostEntry e;
        e.host = piece;
        if (piece.starts_with('[')) {
            const std::size_t close = piece.find(']');
            if (close == std::string_view::npos) {
                e.host = piece.substr(1);
                e.fault = HostEntry::Fault::UnclosedBracket;
            } else {
                // For "[::1]:5432", close is 4, so host is "::1" and after is ":5432".
                e.host = piece.substr(1, close - 1);
                const std::string_view after = piece.substr(close + 1);
                if (!after.empty()) {
                    // "[::1]:" gives a port that is present but empty.
                    if (after.front() == ':') e.port = after.substr(1);
                    else e.fault = HostEntry::Fault::AfterBracket;
                }
                // EmptyBracket is set only when no other fault was found, so "[]x" reports
                // AfterBracket.
                if (e.fault == HostEntry::Fault::None && e.host.empty()) e.fault = HostEntry::Fault::EmptyBracket;
            }
        } else if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
            e.host = piece.substr(0, colon);
            e.port = piece.substr(colon + 1);
        }
        out.push_back(e);
        if (comma == std::string_view::npos) return out;
        hosts.remove_prefix(comma + 1);
    }
}

std::vector<QueryPair> query_pairs(std::string_view query) {
    std::vector<QueryPair> out;
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Empty pairs left by "&&" or by a leading or trailing '&' are skipped.
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // The key ends at the first '=', so "a=b=c" gives value "b=c".
            QueryPair q{pair.substr(0, eq), std::nullopt};
            if (eq != std::string_view::npos) q.value = pair.substr(eq + 1);
            out.push_back(q);
        }
        if (amp == std::string_view::npos) return out;
        query.remove_prefix(amp + 1);
    }
}

Decoded percent_decode(std::string_view s) {
    Decoded d;
    d.text.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' needs two characters after it to be decoded; a "%4" at the end is kept as written
        // and marked malformed.
        const int hi = s[i] == '%' && i + 2 < s.size() ? utf8::hex_value(s[i + 1]) : -1;
        const int lo = hi >= 0 ? utf8::hex_value(s[i + 2]) : -1;
        if (s[i] == '%' && lo < 0) d.malformed = true;
        if (lo < 0) {
            d.text.push_back(s[i]);
            continue;
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') d.nul = true;
        d.text.push_back(c);
        i += 2;
    }
    return d;
}

// Because the comparison is made after decoding, "%70assword" counts as the password key.
bool is_password_key(std::string_view written_key) { return percent_decode(written_key).text == "password"; }

}  // namespace kv::conn_url
