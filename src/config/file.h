// Finding, reading and atomically rewriting the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace kv {

// KAVLIN_CONFIG, else $XDG_CONFIG_HOME/kavlin/config.toml, else
// <home>/.config/kavlin/config.toml. Computed afresh at every call; the path
// is bytes and need not be UTF-8.
std::string config_path();

// Reads the file at `path`. A missing file gives the defaults; any other
// failure is "reading {path}" or "parsing {path}" over its cause.
Result<Config> load_config(const std::string& path);
Result<Config> load_default_config();

// Parses TOML text into a Config. The error is the reader's text: the
// position, the offending line with a caret marker, then the message.
Result<Config> parse_config_text(std::string_view text);

// The file's text, in its fixed layout.
Result<std::string> render_config(const Config& config);

// Rewrites the file whole through ".terminal.toml.tmp" in the same directory
// and a rename, leaving it with mode 0600.
Result<void> write_config(const Config& config, const std::string& path);
Result<void> save_config(const Config& config);

}  // namespace kv
