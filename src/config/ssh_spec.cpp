/*
 * Parses a jump-host spec of the form "[user@]host[:port]" into an SshSpec, or returns a message
 * for the user. The text after the last '@' is split into host and port in one of three ways. A
 * bracketed host may be followed by ":port". Text with a single colon is split at that colon. Text
 * with more colons is taken whole, and only when is_ipv6_text accepts it. is_ipv6_text relies on
 * count_groups and is_ipv4_text to check hex groups and a dotted IPv4 tail. The port is then
 * checked first, then the user, then the host, so the first part that fails names the error.
 */
#include "config/ssh_spec.h"

#include <algorithm>
#include <vector>

#include "util/utf8.h"

namespace kv {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts exactly four dot-separated decimal parts of one to three digits each, so std::stoi never
// sees more than three digits. "1..2.3" fails on the empty part.
bool is_ipv4_text(std::string_view s) {
    int parts = 0;
    size_t pos = 0;
    for (;;) {
        size_t dot = s.find('.', pos);
        std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // "1.2.3" and "1.2.3.4.5" both end here with the wrong count.
    return parts == 4;
}

// Counts the 16-bit groups of a run of ':'-separated groups; -1 when one is
// malformed. The last group may be a dotted IPv4 address (two groups).
int count_groups(std::string_view s, bool ipv4_tail_allowed) {
    // An empty side of "::" counts as zero groups, which lets "::1" and "1::" through.
    if (s.empty()) return 0;
    int groups = 0;
    size_t pos = 0;
    for (;;) {
        size_t colon = s.find(':', pos);
        std::string_view g = s.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        // Only the last group may hold a dot, and only where the caller allows it. It counts as
        // two groups because an IPv4 address fills 32 bits.
        if (colon == std::string_view::npos && ipv4_tail_allowed && g.find('.') != std::string_view::npos) {
            if (!is_ipv4_text(g)) return -1;
            return groups + 2;
        }
        // Each group is one to four hex digits. An empty group comes from a stray leading,
        // trailing or doubled ':'.
        if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), is_hex)) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        pos = colon + 1;
    }
}

// An optional '+' and then digits only. The check after every digit stops long inputs before the
// value can overflow. "+22" and "0022" give 22, while "65536" and "0" give nothing.
std::optional<uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Returns the message for the first problem found, or nothing. A leading '-' is refused so that
// the part can never be read as an ssh option. ':' is allowed because IPv6 host text needs it.
std::optional<std::string> check_part(std::string_view part, std::string_view label) {
    if (part.empty()) return "ssh spec has an empty " + std::string(label);
    if (part[0] == '-') return "ssh " + std::string(label) + " may not start with '-'";
    for (char c : part) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' ||
                  c == '_' || c == ':' || c == '%';
        if (!ok) return "ssh " + std::string(label) + " may only contain letters, digits, '.', '-', '_' and ':'";
    }
    return std::nullopt;
}

}  // namespace

bool is_ipv6_text(std::string_view s) {
    size_t gap = s.find("::");
    if (gap == std::string_view::npos) return count_groups(s, true) == 8;
    // Searching again from gap + 1 also catches ":::", where a second "::" overlaps the first.
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    std::string_view head = s.substr(0, gap), tail = s.substr(gap + 2);
    int h = count_groups(head, false), t = count_groups(tail, true);
    // "::" stands for at least one zero group, so the written groups total at most 7. For
    // "1:2::3", h = 2 and t = 1.
    return h >= 0 && t >= 0 && h + t <= 7;
}

std::expected<SshSpec, std::string> parse_ssh_spec(std::string_view text) {
    std::string_view spec = utf8::trim(text);
    // Checked after trimming, so text made only of blanks lands here too.
    if (spec.empty()) return std::unexpected("ssh spec is empty \xE2\x80\x94 want [user@]host[:port]");
    if (spec.find("://") != std::string_view::npos)
        return std::unexpected("ssh spec is [user@]host[:port], not a URL");

    SshSpec out;
    std::string_view rest = spec;
    // The split is at the last '@', so "a@b@host" gives the user "a@b", which check_part then
    // refuses. "@host" gives an empty user, which is also refused.
    if (size_t at = spec.rfind('@'); at != std::string_view::npos) {
        out.user = std::string(spec.substr(0, at));
        rest = spec.substr(at + 1);
    }

    std::string_view host;
    std::optional<std::string_view> port_text;
    // The bracket contents become the host without any IPv6 check. After ']' only ":port" or
    // nothing may follow. "[::1]:" yields an empty port text, which parse_port rejects.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) return std::unexpected("malformed ssh spec " + std::string(spec));
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return std::unexpected("malformed ssh spec " + std::string(spec));
            port_text = rest.substr(close + 2);
        }
    } else {
        // With two or more colons the text is never split for a port. "::1:22" is a valid IPv6
        // address, so it becomes the host with no port.
        size_t colons = std::count(rest.begin(), rest.end(), ':');
        if (colons == 0) {
            host = rest;
        } else if (colons == 1) {
            size_t colon = rest.find(':');
            host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
        } else if (is_ipv6_text(rest)) {
            host = rest;
        } else {
            return std::unexpected("malformed ssh spec " + std::string(spec) +
                                   " \xE2\x80\x94 for an IPv6 jump host with a port, bracket it: [::1]:2222");
        }
    }

    // The port is checked before the user and host, so "bad@host:x" reports the port.
    if (port_text) {
        auto port = parse_port(*port_text);
        if (!port) return std::unexpected(std::string(*port_text) + " is not a port number");
        out.port = port;
    }
    if (out.user)
        if (auto bad = check_part(*out.user, "user")) return std::unexpected(*bad);
    if (auto bad = check_part(host, "host")) return std::unexpected(*bad);
    // host is copied only after it passed check_part, since it is a view into the caller's text.
    out.host = std::string(host);
    return out;
}

}  // namespace kv
