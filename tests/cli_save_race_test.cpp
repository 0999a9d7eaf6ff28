// Console commands racing on one configuration file, and on two files in one
// directory: many processes at once, each the console commands of the program
// (its entry without the full-screen part, which costs most of a start under
// the sanitizers and which no command here reaches). After each round every
// entry nobody touched is still there, and each command's exit status says
// truly whether its change is in the file.
#include "config/config_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each round reseeds the files and starts a fresh batch of processes, because a race may show only
// on some runs.
constexpr int kRounds = 6;
// No command ever touches these names; each must still be in the file after every round.
const std::vector<std::string> kUntouched = {"keep1", "keep2", "keep3", "keep4"};

// Describes one process: args without the program path, the configuration it is pointed at, the
// pid set by run_all, and the exit status, left at -1 after a signal death.
struct Command {
    std::vector<std::string> args;
    std::string config;
    pid_t pid = -1;
    int status = -1;
};

class SaveRace : public testing::Test {
protected:
    // Writes through the library's own writer, replacing whatever the previous round left. An
    // ASSERT failure here ends only seed, not the test.
    void seed(const std::string& config, const std::vector<std::string>& names) const {
        kv::Config c;
        for (const auto& n : names) {
            kv::DatabaseProfile p;
            p.name = n;
            p.env = "DATABASE_URL";
            c.databases.push_back(std::move(p));
        }
        ASSERT_TRUE(kv::write_config(c, config).has_value());
    }

    // A file that no longer loads fails here and yields an empty list, so every untouched name is
    // then reported lost.
    std::vector<std::string> names(const std::string& config) const {
        auto c = kv::load_config(config);
        EXPECT_TRUE(c.has_value()) << c.error().full();
        std::vector<std::string> out;
        if (c)
            for (const auto& db : c->databases) out.push_back(db.name);
        return out;
    }

    // Starts every run before waiting for any.
    void run_all(std::vector<Command>& runs) const {
        // All children are spawned before the first wait so that their loads, locks and saves
        // overlap.
        for (auto& r : runs) {
            std::vector<std::string> args = r.args;
            args.insert(args.begin(), KAVLIN_CONSOLE_BIN);
            // A health tool that reaches every database at once: the race is
            // in the saves, not in the test before them.
            std::vector<std::string> env = {"KAVLIN_CONFIG=" + r.config, "RUVOK_BIN=/bin/true",
                                            "DATABASE_URL=postgresql://u:pw@h/db", "PATH=/usr/bin:/bin"};
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Output is thrown away; only exit statuses and the resulting files are checked.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            int rc = posix_spawn(&r.pid, KAVLIN_CONSOLE_BIN, &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(rc, 0);
        }
        for (auto& r : runs) {
            int st = 0;
            // Children are waited for in start order, and the EINTR retry keeps a signal from
            // losing a status.
            while (waitpid(r.pid, &st, 0) < 0 && errno == EINTR) {
            }
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    }

    kvtest::TempDir tmp_{"kv-race"};
    std::string dir_ = tmp_.path().string();
};

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(SaveRace, AddsAndRemovesOnOneFile) {
    std::string config = dir_ + "/config.toml";
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> start = kUntouched;
        // The seed is the four untouched names plus old0 to old7.
        for (int i = 0; i < 8; ++i) start.push_back("old" + std::to_string(i));
        seed(config, start);

        std::vector<Command> runs;
        // Each round runs sixteen writers plus, for i of 0 and 4, two list readers: 18 processes.
        for (int i = 0; i < 8; ++i) {
            runs.push_back({{"remove", "old" + std::to_string(i)}, config});
            runs.push_back({{"add", "new" + std::to_string(i)}, config});
            if (i % 4 == 0) runs.push_back({{"list"}, config});
        }
        run_all(runs);

        auto after = names(config);
        for (const auto& n : kUntouched) EXPECT_TRUE(has(after, n)) << "round " << round << ": lost " << n;
        for (const auto& r : runs) {
            const std::string& verb = r.args[0];
            if (verb == "list") {
                EXPECT_EQ(r.status, 0) << "round " << round << ": list failed";
                continue;
            }
            // For add and remove the second word is the name. Status 0 must mean the change is in
            // the file (an added name present, a removed name absent); any other status must mean
            // it is not.
            bool in_file = has(after, r.args[1]);
            bool wanted = verb == "add";
            if (r.status == 0)
                EXPECT_EQ(in_file, wanted) << "round " << round << ": " << verb << " " << r.args[1] << " said done";
            else
                EXPECT_NE(in_file, wanted) << "round " << round << ": " << verb << " " << r.args[1] << " failed";
        }
        // No temporary file may be left in the directory once every save has finished.
        for (const auto& e : fs::directory_iterator(dir_))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

// Eight adds run at once on each of two files in one directory. Each add's name must be in its own
// file exactly when it exited 0, and never in the other file.
TEST_F(SaveRace, AddsOnTwoFilesInOneDirectory) {
    std::string a = dir_ + "/a.toml", b = dir_ + "/b.toml";
    for (int round = 0; round < kRounds; ++round) {
        seed(a, kUntouched);
        seed(b, kUntouched);
        std::vector<Command> runs;
        for (int i = 0; i < 8; ++i) {
            runs.push_back({{"add", "a" + std::to_string(i)}, a});
            runs.push_back({{"add", "b" + std::to_string(i)}, b});
        }
        run_all(runs);

        auto in_a = names(a), in_b = names(b);
        for (const auto& n : kUntouched) {
            EXPECT_TRUE(has(in_a, n)) << "round " << round << ": a lost " << n;
            EXPECT_TRUE(has(in_b, n)) << "round " << round << ": b lost " << n;
        }
        for (const auto& r : runs) {
            const std::string& name = r.args[1];
            bool mine = has(r.config == a ? in_a : in_b, name);
            bool other = has(r.config == a ? in_b : in_a, name);
            EXPECT_EQ(mine, r.status == 0) << "round " << round << ": add " << name << " exited " << r.status;
            EXPECT_FALSE(other) << "round " << round << ": " << name << " landed in the other file";
        }
    }
}

}  // namespace
