// Finding, reading and atomically rewriting the configuration file.
#pragma once

#include <chrono>
#include <functional>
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

// How long a save waits for another process's save of the same file.
inline constexpr std::chrono::seconds kSaveLockWait{10};

// Rewrites the file whole: under an exclusive lock on "<path>.lock", through a
// new temporary file ".<name>.XXXXXX.tmp" in the same directory (created
// exclusively, mode 0600, synced) and a rename, so a reader sees the old file
// or the new one. A failed save leaves no temporary file behind.
Result<void> write_config(const Config& config, const std::string& path);
Result<void> save_config(const Config& config);

// The read-modify-write every change of the file goes through: under the same
// lock, reads the file at `path` afresh, lets `change` edit it and saves the
// result, so saves that race never lose each other's entries. An error of
// `change` comes back unchanged and nothing is written; other errors carry
// the contexts of load_config and write_config.
Result<void> update_config(const std::string& path, const std::function<Result<void>(Config&)>& change);

}  // namespace kv
