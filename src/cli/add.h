// The add command: tests a new database's connection and, only when the test
// succeeds, stores its entry in the configuration file.
#pragma once

#include "cli/args.h"

namespace kv {

// Returns the exit status: 0 added, 1 failed, 2 no usable connection variable.
int cmd_add(const AddOptions& options);

}  // namespace kv
