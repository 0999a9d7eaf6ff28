// Percent-encoding for connection URLs that tests and benchmarks build.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kvtest {

// Percent-encodes everything but unreserved URL characters.
inline std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kvtest
