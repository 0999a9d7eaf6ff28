// Names a test gives to what outlives a statement or lives outside its process
// (roles, schemas, databases, tmux servers) must differ from those of every
// other test process of the run and of earlier runs. A pid alone does not do:
// pids are reused, and the system's pid space may be as small as 32768.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace kvtest {

// This process's pid and a random part, fixed for the process: lower-case
// letters and digits, safe in SQL identifiers and file names.
inline const std::string& process_tag() {
    static const std::string tag = [] {
        std::random_device rd;
        char random[9];
        std::snprintf(random, sizeof random, "%08x", unsigned(rd()));
        return std::to_string(::getpid()) + "x" + random;
    }();
    return tag;
}

}  // namespace kvtest
