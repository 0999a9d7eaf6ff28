// The configuration file is written by hand and may come from anywhere; the
// reader must hold up to any bytes, and whatever it accepts must survive a
// save: rendering it and reading that back gives the same configuration.
#include "config/config_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = kv::parse_config_text(text);
    if (!config) return 0;
    auto rendered = kv::render_config(*config);
    if (!rendered) return 0;  // a value TOML cannot hold is refused at the save, not written
    auto again = kv::parse_config_text(*rendered);
    if (!again || *again != *config) std::abort();
    return 0;
}
