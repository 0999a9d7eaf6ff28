// The process entry behind main(): parses the words, runs the command and
// gives the exit status. The full-screen program sits above this layer, so it
// is handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The full-screen program: interval override, monitor off, database to open.
using RunTui = std::function<int(std::optional<uint64_t>, bool, std::optional<std::string>)>;

int run_cli(int argc, const char* const* argv, std::string_view version, const RunTui& run_tui);

}  // namespace kv
