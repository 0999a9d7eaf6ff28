// The fake tools' fixture documents (tests/fakes/fixtures); the test target
// defines KAVLIN_SOURCE_DIR.
#pragma once

#include "support/file_util.h"

#include <filesystem>
#include <string>

namespace kvtest {

inline std::string fixture_text(const std::string& name) {
    return read_file(std::filesystem::path(KAVLIN_SOURCE_DIR) / "tests/fakes/fixtures" / name);
}

}  // namespace kvtest
