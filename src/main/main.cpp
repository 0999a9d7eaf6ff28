// Process entry of kavlin.
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/entry.h"
#include "config/file.h"

namespace {

// Stands in for the full-screen program until it is part of the build: it
// loads the configuration as the program would, so a broken file is reported
// the same way, and then says what is missing.
int run_tui(std::optional<uint64_t>, bool, std::optional<std::string>) {
    auto config = kv::load_config(kv::config_path());
    if (!config) {
        kv::write_stderr("kavlin: " + kv::console_error(config.error().full()) + "\n");
        return 1;
    }
    kv::write_stderr("kavlin: the full-screen program is not available in this build\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe must become a write error we report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return kv::run_cli(argc, argv, KAVLIN_VERSION, run_tui);
}
