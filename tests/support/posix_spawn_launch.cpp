// Linked into a third build of the child-process tests: children are started
// with posix_spawnp, as where the system has no vfork we use.
#include "proc/process.h"

namespace {
const bool posix_spawn_launch = [] {
    kv::proc::detail::use_posix_spawn();
    return true;
}();
}  // namespace
