// The full-screen program from start to exit: configuration, state, terminal
// set-up, the main loop and its threads, and the restore in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

// Returns the exit code: 0 after a normal quit, 1 when the configuration
// cannot be loaded, the terminal cannot be set up or went away, or a frame
// could not be drawn.
int run_tui(std::optional<std::uint64_t> interval, bool no_monitor, std::optional<std::string> open);

}  // namespace kv
