// A private home for the program under test: a configuration of `databases`
// databases (db001, db002, …), all reading their connection string from
// BENCH_URL, and the fake health tool linked into a folder of its own, where
// it records every run it makes. Removed with all it holds when the value goes.
// The build gives the fake's path as FAKE_RUVOK.
#pragma once

#include "support/temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kvbench {

class KavlinHome {
public:
    // `settings`: lines of the configuration's [settings] table, if any.
    explicit KavlinHome(int databases, const std::string& settings = {}) : dir_("kv-bench") {
        std::filesystem::create_directories(tools());
        std::filesystem::create_symlink(FAKE_RUVOK, tools() / "ruvok");
        std::ofstream cfg(config());
        cfg << "version = 1\n";
        if (!settings.empty()) cfg << "[settings]\n" << settings;
        for (int i = 0; i < databases; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "db%03d", i + 1);
            cfg << "\n[[databases]]\nname = \"" << name << "\"\nenv = \"BENCH_URL\"\n";
        }
    }

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config() const { return dir_ / "config.toml"; }
    std::filesystem::path tools() const { return dir_ / "tools"; }

    // The program's whole environment, with BENCH_URL set to `url`.
    std::vector<std::string> env(const std::string& url) const {
        return {"TERM=xterm-256color",
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8",
                "HOME=" + dir().string(),
                "KAVLIN_CONFIG=" + config().string(),
                "RUVOK_BIN=" + (tools() / "ruvok").string(),
                "BENCH_URL=" + url};
    }

    // The fake tool's records of its runs, one file each.
    std::vector<std::filesystem::path> records() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tools(), ec))
            if (e.path().filename().string().starts_with("record-")) out.push_back(e.path());
        return out;
    }
    std::size_t tool_runs() const { return records().size(); }
    // Counts the runs recorded and removes their records, so that a long run
    // does not fill the folder.
    std::size_t take_runs() const {
        const auto all = records();
        std::error_code ec;
        for (const auto& r : all) std::filesystem::remove(r, ec);
        return all.size();
    }
    // The monotonic start of every run recorded, in nanoseconds, in order.
    std::vector<long long> run_starts() const {
        std::vector<long long> out;
        for (const auto& r : records()) {
            std::ifstream in(r);
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("start_ns=")) out.push_back(std::stoll(line.substr(9)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    kvtest::TempDir dir_;
};

}  // namespace kvbench
