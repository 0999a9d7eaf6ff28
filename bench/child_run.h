// One run of another program, measured by the system: its wall time, CPU time
// and peak resident memory are its own (wait4's rusage), so a measurement
// made this way is unaffected by the benchmark's own process.
#pragma once

#include "proc_stats.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kvbench {

struct ChildRun {
    double wall_s = 0, cpu_s = 0, peak_mib = 0;
};

struct ChildOptions {
    std::vector<std::string> extra_env;  // added in front of this process's environment
    bool quiet_stderr = false;           // standard error to /dev/null as well
    std::vector<int> exit_codes{0};      // the statuses that count as a run that worked
};

// Runs argv with standard output on /dev/null and measures it; throws when it
// cannot be started or ends other than as `options` allow.
inline ChildRun run_child(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    std::vector<char*> envp;
    for (const auto& e : options.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (options.quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) throw std::runtime_error("wait4 failed");
    ChildRun m;
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool expected = false;
    for (int code : options.exit_codes) expected = expected || (WIFEXITED(status) && WEXITSTATUS(status) == code);
    if (!expected) throw std::runtime_error(args[0] + " failed");
    m.cpu_s = seconds(u.ru_utime) + seconds(u.ru_stime);
    m.peak_mib = static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux and FreeBSD
    return m;
}

}  // namespace kvbench
