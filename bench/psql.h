// The psql that the yardsticks run: the binary itself, not the /usr/bin
// wrapper that picks a version first, and the whole environment it gets on a
// pseudo-terminal (no home, so no ~/.psqlrc; no pager).
#pragma once

#include <string>
#include <vector>

namespace kvbench {

inline constexpr const char* kPsql = "/usr/lib/postgresql/15/bin/psql";

inline std::vector<std::string> psql_env() {
    return {"TERM=xterm-256color", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/nonexistent", "PAGER=cat"};
}

}  // namespace kvbench
