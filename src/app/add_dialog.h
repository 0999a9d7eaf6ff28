// The Add Database dialog's Test and Add: checking the typed name and
// connection, and turning them into a connection test of the candidate.
#pragma once

#include "app/state.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kv {

enum class AddSubmit : std::uint8_t { Test, Add };

// The connection input is a pasted connection string or NAME=URL line when
// it holds "://" or "=", else the name of an environment variable. A problem
// becomes the dialog's status and nothing is returned; otherwise the dialog
// turns busy under a new submission id and one CheckNewDatabase is returned.
// Nothing is saved here. Does nothing without an open dialog or while busy.
std::vector<Effect> submit_add_database(App& app, AddSubmit mode);

// The same, with the configuration file's contents supplied by the caller
// (read only for a variable name, to find names already taken).
std::vector<Effect> submit_add_database(App& app, AddSubmit mode, const std::function<Config()>& file_config);

}  // namespace kv
