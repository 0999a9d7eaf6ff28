#include "cli/add.h"

#include "cli/commands.h"

namespace kv {

int cmd_add(const AddOptions&) {
    write_stderr("kavlin: add is not available in this build\n");
    return 1;
}

}  // namespace kv
