#include "util/memory.h"

#include <cstdlib>  // says which C library this is (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::memory {

void limit_arenas() {
#if defined(__GLIBC__)
    // glibc makes up to eight arenas per core as threads contend; each keeps
    // what its threads freed. The program's threads rarely allocate at the
    // same moment, so one arena costs no speed.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace kv::memory
