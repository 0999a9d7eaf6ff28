// The fake companion tools (tests/fakes/) as a test drives them: a directory
// holding a link to a fake under the tool's name, the orders it follows and the
// record of each run, and the environment every such test starts from. The test
// target defines FAKE_RUVOK and FAKE_SKIVO, the fakes' paths.
#pragma once

#include "support/temp_dir.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

namespace fs = std::filesystem;

// What the tests resolve through KAVLIN_TOOLS_TEST_URL.
inline const std::string kToolTestUrl = "postgresql://app:s3cret@db.example/shop";

// Set up before main and before any thread: the variables our own environment
// holds that must never reach a tool, and one the tests resolve.
inline const bool tool_environment_ready = [] {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("RUVOK_SSH_TUNNEL", "parent-tunnel", 1);
    ::setenv("RUVOK_DATABASE_URL", "postgresql://parent:parentpw@h/db", 1);
    ::setenv("DATABASE_URL", "postgresql://parent:parentpw@h/db", 1);
    ::setenv("KAVLIN_TOOLS_TEST_URL", kToolTestUrl.c_str(), 1);
    ::unsetenv("RUVOK_BIN");
    ::unsetenv("SKIVO_BIN");
    return true;
}();

// A directory holding a link to a fake tool, its orders and its records.
struct FakeDir {
    TempDir tmp{"kv-tools"};
    fs::path dir = tmp.path();
    explicit FakeDir(const char* fake = FAKE_RUVOK, const char* name = "ruvok") {
        fs::create_symlink(fake, dir / name);
        program = (dir / name).string();
    }

    void behave(const std::string& lines) { std::ofstream(dir / "behaviour") << lines; }

    // Every run's record, as key -> values.
    std::vector<std::multimap<std::string, std::string>> records() const {
        std::vector<std::multimap<std::string, std::string>> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.path().filename().string().starts_with("record-")) continue;
            std::ifstream in(e.path());
            std::multimap<std::string, std::string> rec;
            std::string line;
            while (std::getline(in, line)) {
                auto eq = line.find('=');
                rec.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
            }
            out.push_back(std::move(rec));
        }
        return out;
    }
    std::multimap<std::string, std::string> only_record() const {
        auto r = records();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::multimap<std::string, std::string>{} : r.front();
    }
    // The process id the one run recorded; none, with the test failed, when
    // the fake never got as far as writing its record.
    std::optional<int> only_pid() const;

    std::string program;
};

// The value a fake's record holds under `key`; none when it holds no such
// key, which a test then reports as a difference instead of crashing on.
inline std::optional<std::string> value_of(const std::multimap<std::string, std::string>& record,
                                           const std::string& key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return it->second;
}

inline std::optional<int> FakeDir::only_pid() const {
    const auto pid = value_of(only_record(), "pid");
    if (!pid) {
        ADD_FAILURE() << "the fake recorded no process id";
        return std::nullopt;
    }
    return std::stoi(*pid);
}

// A document the fakes print (tests/fakes/fixtures), every `token` in it
// replaced by `by`: what a tool echoing `by` there prints, or what a reader
// should keep of it.
inline std::string fixture_with(const std::string& name, const std::string& token, const std::string& by) {
    std::ifstream in(fs::path(FAKE_FIXTURES) / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << name;
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
    return text;
}

inline std::vector<std::string> args_of(const std::multimap<std::string, std::string>& rec) {
    std::vector<std::string> out;
    auto [a, b] = rec.equal_range("arg");
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
}

template <class T>
T run_on_context(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    std::optional<T> result;
    boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
    });
    std::thread helper([&] { ctx.run(); });
    ctx.run();
    helper.join();
    return std::move(*result);
}

}  // namespace kvtest
