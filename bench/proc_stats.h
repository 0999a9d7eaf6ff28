// What the system says a process used: another process's CPU time and memory
// (from /proc, so Linux; elsewhere they report -1, or ask ps for the resident
// size), and this process's or its children's CPU time and context switches
// (getrusage, everywhere).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kvbench {

inline double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// CPU time and context switches, from getrusage(who).
struct Usage {
    double user_s = 0, system_s = 0;
    long voluntary = 0, involuntary = 0;
    // Pages first touched: where fresh memory is costly, the count says
    // what a figure's CPU went to.
    long minor_faults = 0;
    double cpu_s() const { return user_s + system_s; }
};

inline Usage usage(int who = RUSAGE_SELF) {
    rusage r{};
    ::getrusage(who, &r);
    return {seconds(r.ru_utime), seconds(r.ru_stime), r.ru_nvcsw, r.ru_nivcsw, r.ru_minflt};
}

inline Usage operator-(const Usage& a, const Usage& b) {
    return {a.user_s - b.user_s, a.system_s - b.system_s, a.voluntary - b.voluntary, a.involuntary - b.involuntary,
            a.minor_faults - b.minor_faults};
}

inline Usage operator+(const Usage& a, const Usage& b) {
    return {a.user_s + b.user_s, a.system_s + b.system_s, a.voluntary + b.voluntary, a.involuntary + b.involuntary,
            a.minor_faults + b.minor_faults};
}

// The CPU time of process `pid` itself (its children's not included), in
// milliseconds; -1 without /proc.
inline double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold spaces: fields are counted after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // utime and stime are fields 14 and 15 of the file; this list starts at field 3.
    if (f.size() < 13) return -1;
    return double(std::stoll(f[11]) + std::stoll(f[12])) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

// The same to the nanosecond, summed over the threads the process has now
// (/proc/<pid>/task/*/schedstat), for costs that clock ticks would round
// away; a thread that has ended is not counted. Falls back to
// process_cpu_ms without that file.
inline double threads_cpu_ms(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    double ns = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) {
            ns += run;
            any = true;
        }
    }
    return any ? ns / 1e6 : process_cpu_ms(pid);
}

// The memory figures of /proc/<pid>/status that the benchmarks follow, in KiB.
struct Memory {
    long rss = 0, anon = 0, file = 0;
    long peak = 0;  // the highest resident size so far (VmHWM)
    int threads = 0;
};

// Without /proc only the resident size is known, from ps.
inline Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (in) {
        auto value = [](const std::string& line) { return std::atol(line.c_str() + line.find(':') + 1); };
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmRSS:")) m.rss = value(line);
            else if (line.starts_with("VmHWM:")) m.peak = value(line);
            else if (line.starts_with("RssAnon:")) m.anon = value(line);
            else if (line.starts_with("RssFile:")) m.file = value(line);
            else if (line.starts_with("Threads:")) m.threads = int(value(line));
        }
        return m;
    }
    const std::string cmd = "ps -o rss= -p " + std::to_string(pid);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%ld", &m.rss) != 1) m.rss = 0;
        ::pclose(p);
    }
    return m;
}

}  // namespace kvbench
