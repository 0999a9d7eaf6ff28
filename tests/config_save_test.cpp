// Saving the configuration when other processes, other users or odd files
// share its directory: the lock, the temporary file of our own, and what a
// failed save leaves behind.
#include "support/file_util.h"
#include "config/config_file.h"
#include "support/bounded.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kv;
namespace fs = std::filesystem;

// Fixture giving each test a fresh directory and a configuration path inside it.
class SaveTest : public testing::Test {
protected:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    // The names in the directory, the configuration's lock file aside.
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
        // Only the lock of config.toml is dropped; locks of other targets stay listed, so tests
        // can see which ones a save created.
        out.erase("config.toml.lock");
        return out;
    }

    kvtest::TempDir dir_{"kv-save"};
    // Initialised after dir_, because it is declared after it, so path() sees a ready directory.
    std::string config_ = path("config.toml");
};

// Builds a Config whose profiles set only a name and env "URL", so a config can be compared with
// what a load returns.
Config with(std::initializer_list<const char*> names) {
    Config c;
    for (const char* n : names) {
        DatabaseProfile p;
        p.name = n;
        p.env = "URL";
        c.databases.push_back(std::move(p));
    }
    return c;
}

// The save on a thread of its own: a save that blocks fails the test instead
// of hanging it.
std::optional<Result<void>> save_within(const Config& config, const std::string& path) {
    // The lambda holds copies of config and path, so the thread never refers to the caller's
    // objects.
    return kvtest::within(kvtest::kHangBound, [config, path] { return write_config(config, path); });
}

TEST_F(SaveTest, FilesPlantedAtTheOldTemporaryNameAreNeitherUsedNorMoved) {
    // The planted file is handed to the nobody user, and giving a file to another user needs the
    // privilege to chown; without it the test fails at the chown assertion.
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string planted = path(".terminal.toml.tmp");
    std::ofstream(planted) << "[[databases]]\nname = \"theirs\"\nenv = \"X\"\n";
    // Mode 0666 makes the planted file writable by any user, and its content differs from ours, so
    // any use of it would show on load.
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    ASSERT_TRUE(write_config(with({"mine"}), config_).has_value());

    // After the save the configuration must be a file of this process's user with mode 0600 and
    // our content, while the planted file keeps its owner and its bytes.
    struct stat st {};
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid()) << "the configuration became the other user's file";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load_config(config_).value(), with({"mine"}));
    ASSERT_EQ(::stat(planted.c_str(), &st), 0) << "the planted file was renamed into place";
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(kvtest::read_file(planted), "[[databases]]\nname = \"theirs\"\nenv = \"X\"\n");
}

TEST_F(SaveTest, FailedSavesLeaveNoTemporaryFile) {
    // The rename fails: a directory stands at the configuration's path.
    fs::create_directory(config_);
    auto r = write_config(with({"a"}), config_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "moving into place at " + config_);
    // entries() hides config.toml.lock, so this checks that no temporary file is left beside the
    // directory.
    EXPECT_EQ(entries(), std::set<std::string>{"config.toml"});
    fs::remove(config_);

    // Creating the temporary file fails: its name, longer than the
    // configuration's, is too long for the file system.
    std::string name(248, 'n');
    std::ofstream(path(name)) << "version = 3\n";
    r = write_config(with({"a"}), path(name));
    ASSERT_FALSE(r.has_value());
    // The temporary name is a dot, the target's name, another dot and more, so 248 characters
    // become at least 250 and go past the file system's name limit, while name plus ".lock", 253
    // characters, is still created.
    EXPECT_TRUE(r.error().what().starts_with("writing " + path("." + name + "."))) << r.error().what();
    EXPECT_TRUE(r.error().full().ends_with("File name too long (os error 36)")) << r.error().full();
    // The failed save leaves the target's existing content as it was.
    EXPECT_EQ(kvtest::read_file(path(name)), "version = 3\n");
    std::set<std::string> want{name, name + ".lock"};
    EXPECT_EQ(entries(), want);
}

TEST_F(SaveTest, TwoConfigurationsInOneDirectoryKeepTheirOwnEntries) {
    std::string other = path("other.toml");
    std::vector<std::thread> savers;
    // Eight threads, even ones saving config.toml and odd ones other.toml, twenty rounds each;
    // each file must end with only its own entry.
    for (int i = 0; i < 8; ++i) {
        savers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                const std::string& target = i % 2 ? other : config_;
                // A failing ASSERT returns only from the lambda, ending that thread's rounds, but
                // the test is still marked failed.
                ASSERT_TRUE(write_config(with({i % 2 ? "other" : "mine"}), target).has_value());
            }
        });
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(load_config(config_).value(), with({"mine"}));
    EXPECT_EQ(load_config(other).value(), with({"other"}));
    // No temporary file may remain; config.toml.lock is hidden by entries().
    EXPECT_EQ(entries(), (std::set<std::string>{"config.toml", "other.toml", "other.toml.lock"}));
}

TEST_F(SaveTest, UpdatesUnderTheLockLoseNothing) {
    ASSERT_TRUE(write_config(with({"keep"}), config_).has_value());
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // Each of the 80 updates appends a uniquely named entry through update_config; if one
        // update read the file while another was still writing, an entry would be lost and the
        // count would fall short.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                std::string name = "w" + std::to_string(i) + "-" + std::to_string(round);
                auto r = update_config(config_, [&](Config& c) {
                    c.databases.push_back(with({name.c_str()}).databases[0]);
                    return Result<void>{};
                });
                ASSERT_TRUE(r.has_value()) << r.error().full();
            }
        });
    }
    for (auto& t : writers) t.join();
    auto dbs = load_config(config_).value().databases;
    // One initial entry plus 8 threads times 10 rounds gives 81, and appends keep "keep" first.
    EXPECT_EQ(dbs.size(), 81u);
    EXPECT_EQ(dbs.front().name, "keep");

    // A change that fails writes nothing and comes back as it was.
    std::string before = kvtest::read_file(config_);
    // The callback clears the list and then fails; the file's bytes must match the copy read
    // before.
    auto r = update_config(config_, [](Config& c) -> Result<void> {
        c.databases.clear();
        return fail("not today");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "not today");
    EXPECT_EQ(kvtest::read_file(config_), before);
}

TEST_F(SaveTest, ALockNobodyReleasesEndsInAnError) {
    ASSERT_TRUE(write_config(with({"a"}), config_).has_value());
    // A shared flock on the lock file keeps write_config from taking its lock until the descriptor
    // is closed.
    int held = ::open((config_ + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    // This call waits out the lock timeout, 10 seconds by the expected message, before failing.
    auto r = write_config(with({"b"}), config_);
    ::close(held);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "locking " + config_ + ".lock: still held by another process after 10s");
    EXPECT_EQ(load_config(config_).value(), with({"a"}));
}

TEST_F(SaveTest, ALockFileThatIsNotAFileIsRefused) {
    std::string lock = config_ + ".lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    // save_within bounds the call, since opening a FIFO can block.
    auto r = save_within(with({"a"}), config_);
    ASSERT_TRUE(r.has_value()) << "the save blocked on the FIFO";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().full(), "locking " + lock + ": not a regular file");
    fs::remove(lock);

    // A link there is not followed, so nothing is created where it points.
    fs::create_symlink(path("elsewhere"), lock);
    r = save_within(with({"a"}), config_);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // Only what() is compared, because the cause is the OS's text; neither the link's target nor
    // the configuration may be created.
    EXPECT_EQ(r->error().what(), "locking " + lock);
    EXPECT_FALSE(fs::exists(path("elsewhere")));
    EXPECT_FALSE(fs::exists(config_));
}

}  // namespace
