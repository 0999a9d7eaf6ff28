// The one gate through which a new database entry enters a Config, shared by
// the add command and the application's Add Database dialog.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace kv {

// Checks the name, the jump host and the variable name in that order and
// appends the entry; on failure `config` is unchanged and the error is a
// single message for the user.
Result<void> add_profile(Config& config, std::string_view name, std::string_view env, std::optional<Stage> stage,
                         std::optional<std::string_view> ssh);

}  // namespace kv
