// kavlin's process entry (src/main/main.cpp) without the full-screen program:
// the console commands, in a build a fraction of the size of the whole
// program. For tests that start the commands hundreds of times, where loading
// the whole program under the sanitizers would cost most of each run.
#include "cli/entry.h"
#include "cli/commands.h"
#include "util/memory.h"

#include <csignal>

int main(int argc, char** argv) {
    kv::memory::limit_arenas();
    std::signal(SIGPIPE, SIG_IGN);
    return kv::run_cli(argc, argv, "console-only", [](auto, auto, auto) {
        kv::write_stderr("kavlin: this build has no full-screen program\n");
        return 70;
    });
}
