// Connection strings come from configuration files and environment variables
// the user may have pasted from anywhere; the parser must hold up to any bytes.
#include "pg/conninfo.h"
#include "sanitize/sanitize.h"

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = kv::pg::parse_conninfo(text);
    if (!cfg) {
        // Causes repeat nothing of the input but words on the parser's own
        // lists: a key named before " is not supported", or a word in quotes.
        for (const auto& part : cfg.error().chain()) {
            if (part.size() > 120) std::abort();
            if (auto end = part.find(" is not supported"); end != std::string::npos)
                if (!kv::pg::refusal_may_name(std::string_view(part).substr(0, end))) std::abort();
            for (auto open = part.find('"'); open != std::string::npos;) {
                auto close = part.find('"', open + 1);
                if (close == std::string::npos) std::abort();
                auto word = std::string_view(part).substr(open + 1, close - open - 1);
                if (!kv::pg::refusal_may_name(word) && word != "]") std::abort();
                open = part.find('"', close + 1);
            }
        }
        return 0;
    }
    for (const auto& spec : cfg->host_specs())
        if (spec.port == 0 || (spec.host.empty() && spec.hostaddr.empty())) std::abort();
    // What describe() shows must not depend on the password's value.
    auto other = *cfg;
    if (other.password) other.password = "x";
    if (other.describe() != cfg->describe()) std::abort();
    (void)cfg->check_connectable();
    // The redaction reads the same password out of the string it is given as
    // the secret, so a tool that prints it bare shows nothing.
    if (cfg->password && !cfg->password->empty()) {
        auto known = kv::connection_passwords(text);
        if (std::find(known.begin(), known.end(), *cfg->password) == known.end()) std::abort();
    }
    return 0;
}
