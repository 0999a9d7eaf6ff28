// Linked into a second build of the child-process tests: exits are noticed
// through SIGCHLD instead of process descriptors, from before the first spawn.
#include "proc/process.h"

namespace {
const bool sigchld_watch = [] {
    kv::proc::detail::use_sigchld_watch();
    return true;
}();
}  // namespace
