// Configuration files made to hurt the reader: nesting deep enough to run
// the TOML library's recursion out of stack, files too large to be real, and
// paths that name something other than a regular file.
#include "config/config_file.h"
#include "config/toml_limits.h"
#include "support/bounded.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kv;
namespace fs = std::filesystem;

// Concatenates n copies of piece; reserving first avoids repeated reallocation for the 50000-part
// inputs.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A key or header path of `parts` parts: a.a.a…
std::string dotted(size_t parts) { return "a" + repeat(".a", parts - 1); }

// `levels` arrays or inline tables, one inside the other.
std::string nested_arrays(size_t levels) { return repeat("[", levels) + "1" + repeat("]", levels); }
// With levels 3 this gives {a={a={a=1}}}.
std::string nested_tables(size_t levels) { return repeat("{a=", levels) + "1" + repeat("}", levels); }

// Appended to every accepted text so each parse must still yield exactly one database entry after
// the stressed part.
const std::string kDatabase = "\n[[databases]]\nname = \"n\"\nenv = \"E\"\n";

TEST(ConfigLimits, DeepNestingIsRefusedBeforeTheLibrarySeesIt) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"x." + dotted(50000) + " = 1\n", "line 1: key has more than 64 parts"},
        {"version = 1\n[" + dotted(50000) + "]\n", "line 2: table header has more than 64 parts"},
        {"[[" + dotted(50000) + "]]\n", "line 1: table header has more than 64 parts"},
        {"x = " + nested_arrays(50000) + "\n", "line 1: arrays and inline tables nested more than 64 levels deep"},
        {"x = " + nested_tables(50000) + "\n", "line 1: arrays and inline tables nested more than 64 levels deep"},
        {"x = [\n" + repeat("[\n", 70) + "]\n", "line 65: arrays and inline tables nested more than 64 levels deep"},
        {"x = {" + dotted(65) + " = 1}\n", "line 1: key has more than 64 parts"},
        {"x = {" + dotted(40) + " = {" + dotted(40) + " = 1}}\n",
         "line 1: arrays and inline tables nested more than 64 levels deep"},
        {std::string(kMaxConfigBytes + 1, '#'), "file is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        auto r = parse_config_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.want;
        EXPECT_EQ(r.error().full(), c.want);
    }
}

// Texts right at each limit must parse, as must texts whose dots, brackets and braces sit in
// basic, literal and multi-line strings, after escaped quotes or in comments; the multi-line
// strings hold runs of quotes shorter than their closing delimiter, and the last text adds floats
// and a date-time whose dots are not key separators.
TEST(ConfigLimits, WhatStaysWithinTheBoundsIsRead) {
    const std::string texts[] = {
        dotted(64) + " = 1\n" + kDatabase,
        "[" + dotted(64) + "]\nb = 1\n" + kDatabase,
        "[x]\n" + dotted(64) + " = " + nested_arrays(64) + kDatabase,
        "x = " + nested_tables(32) + kDatabase,
        // Dots, brackets and braces inside strings and comments are not structure.
        "x = \"" + repeat(".[{", 100) + "\"  # " + repeat(".[", 100) + "\n" + kDatabase,
        "x = '" + repeat(".[{", 100) + "'\n\"" + repeat("a.", 100) + "\" = 1\n" + kDatabase,
        "x = \"\"\"\n" + repeat("a.[{\"\"\n", 100) + "\"\"\"\"\"\ny = '''" + repeat("''.[{\n", 100) + "'''\n" +
            kDatabase,
        "x = \"\\\"" + repeat("[", 100) + "\"\n" + kDatabase,
        "x = [" + repeat("1.5, ", 500) + "]\nt = 1979-05-27 07:32:00.5\n" + kDatabase,
    };
    for (const auto& text : texts) {
        auto r = parse_config_text(text);
        // gtest evaluates the streamed message only when the assertion fails, so r.error() is
        // reached only when r holds an error.
        ASSERT_TRUE(r.has_value()) << r.error().full() << "\n" << text.substr(0, 300);
        ASSERT_EQ(r->databases.size(), 1u);
    }
}

// Each test gets its own temporary directory; path joins a name onto it.
class HostileFiles : public testing::Test {
protected:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }
    kvtest::TempDir dir_{"kv-hostile"};
};

TEST_F(HostileFiles, LoadingRefusesWhatIsNotARegularFileOfSensibleSize) {
    // Opening a FIFO for reading blocks until a writer appears, so a loader that tried to read it
    // would hang.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::ofstream(path("deep.toml")) << "x." << dotted(50000) << " = 1\n";
    // big.toml is kMaxConfigBytes newlines plus the 12-byte "version = 1\n", so it is over the
    // limit; at-limit.toml has 12 fewer newlines plus a 12-byte line, exactly kMaxConfigBytes, and
    // must still load.
    std::ofstream(path("big.toml")) << std::string(kMaxConfigBytes, '\n') << "version = 1\n";
    std::ofstream(path("at-limit.toml")) << std::string(kMaxConfigBytes - 12, '\n') << "version = 2\n";
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {path("fifo"), "reading " + path("fifo") + ": not a regular file"},
        {"/dev/zero", "reading /dev/zero: not a regular file"},
        {path("deep.toml"), "parsing " + path("deep.toml") + ": line 1: key has more than 64 parts"},
        {path("big.toml"), "parsing " + path("big.toml") + ": file is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        // A load that hangs leaves r empty instead of stalling the whole test run.
        auto r = kvtest::within(kvtest::kHangBound, [p = c.path] { return load_config(p); });
        if (!r) {
            // Opening the write end without blocking lets a reader stuck in open on the FIFO
            // return, so the stuck thread can finish.
            int writer = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);  // let a stuck load go
            if (writer >= 0) ::close(writer);
            FAIL() << c.path << ": no answer";
        }
        ASSERT_FALSE(r->has_value()) << c.path;
        EXPECT_EQ(r->error().full(), c.want);
    }
    EXPECT_EQ(load_config(path("at-limit.toml")).value().version, 2u);
}

}  // namespace
