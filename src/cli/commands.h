// The console commands that work without the screen: list, remove,
// --default-config and --version. Each returns the process's exit status.
#pragma once

#include <string_view>

namespace kv {

int cmd_version(std::string_view version);
int cmd_default_config();
int cmd_list();
int cmd_remove(std::string_view name);

// The commented template that --default-config prints.
std::string_view default_config_text();

// Writes all of `text` to standard output. On failure reports it on standard
// error as "kavlin: ..." and returns false; the caller then exits with 1.
bool write_stdout(std::string_view text);
// Best effort: there is nowhere left to report a failure.
void write_stderr(std::string_view text);

}  // namespace kv
