// Process entry of kavlin.
#include <csignal>

#include "cli/entry.h"
#include "main/full_screen.h"
#include "util/memory.h"

int main(int argc, char** argv) {
    kv::memory::limit_arenas();
    // A closed pipe must become a write error we report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return kv::run_cli(argc, argv, KAVLIN_VERSION, kv::run_tui);
}
