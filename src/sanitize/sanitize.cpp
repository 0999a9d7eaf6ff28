#include "sanitize/sanitize.h"

#include "util/utf8.h"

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

std::string redact_url_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        size_t auth_start = scheme + 3;
        out.append(text.substr(pos, auth_start - pos));
        size_t auth_end = find_white_space(text, auth_start, "/");
        std::string_view authority = text.substr(auth_start, auth_end - auth_start);
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            out.append(authority.substr(0, colon + 1));
            out.append(kRedacted);
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = auth_end;
    }
    out.append(text.substr(pos));
    return out;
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

std::string redact_assignments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t key = find_key(text, pos);
        if (key == std::string_view::npos) break;
        size_t after_key = key + 8;
        out.append(text.substr(pos, after_key - pos));
        size_t i = after_key;
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size() || text[i] != '=') {
            pos = after_key;
            continue;
        }
        ++i;
        while (i < text.size() && text[i] == ' ') ++i;
        out.append(text.substr(after_key, i - after_key));
        size_t value_end;
        if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
            size_t close = text.find(text[i], i + 1);
            value_end = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            value_end = find_white_space(text, i);
        }
        out.append(kRedacted);
        pos = value_end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string sanitize(std::string_view text, std::optional<std::string_view> secret) {
    std::string s = secret && !secret->empty() ? replace_secret(text, *secret) : std::string(text);
    return redact_assignments(redact_url_passwords(s));
}

}  // namespace kv
