// Reading a file that must be regular: the size cap, and the kinds of file a
// careless or hostile path can name instead.
#include "support/bounded.h"
#include "support/temp_dir.h"
#include "util/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kv::FileReadError;
using kv::read_regular_file;

// Each test gets its own temporary directory; write creates a file holding exactly the given bytes
// and returns its full path.
class FileTest : public testing::Test {
protected:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }
    std::string write(std::string_view name, std::string_view text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to the reader.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    kvtest::TempDir dir_{"kv-file"};
};

// The cap is inclusive: a file of exactly cap bytes is read whole, one byte more is TooLarge, and
// a cap of 1 << 20 is printed as 1 MiB.
TEST_F(FileTest, ReadsUpToTheCapAndRefusesMore) {
    EXPECT_EQ(read_regular_file(write("empty", ""), 4).value(), "");
    EXPECT_EQ(read_regular_file(write("four", "abcd"), 4).value(), "abcd");
    auto over = read_regular_file(write("five", "abcde"), 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, FileReadError::Kind::TooLarge);
    EXPECT_EQ(over.error().error.full(), "file is larger than 4 bytes");
    std::string big(1u << 20, 'x');
    EXPECT_EQ(read_regular_file(write("mib", big), 1u << 20).value(), big);
    EXPECT_EQ(read_regular_file(write("mib+1", big + "x"), 1u << 20).error().error.full(),
              "file is larger than 1 MiB");

    // A symlink to a regular file is followed, not refused.
    fs::create_symlink(path("four"), path("link"));
    EXPECT_EQ(read_regular_file(path("link"), 4).value(), "abcd");
}

TEST_F(FileTest, OtherKindsOfFileAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    struct Case {
        std::string path;
        FileReadError::Kind kind;
        int err;
        std::string text;
    } cases[] = {
        {path("fifo"), FileReadError::Kind::NotRegular, 0, "not a regular file"},
        {"/dev/zero", FileReadError::Kind::NotRegular, 0, "not a regular file"},
        {path("dir"), FileReadError::Kind::NotRegular, EISDIR, "Is a directory (os error 21)"},
        {path("missing"), FileReadError::Kind::System, ENOENT, "No such file or directory (os error 2)"},
        {path("missing/below"), FileReadError::Kind::System, ENOENT, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // The read runs under a time bound, and got is empty only when it gave no answer in time,
        // as a reader opening a FIFO can block.
        auto got = kvtest::within(kvtest::kHangBound, [p = c.path] { return read_regular_file(p, 1u << 20); });
        if (!got) {
            // Let a reader stuck on the FIFO go before failing.
            int unblock = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
            FAIL() << c.path << ": no answer";
        }
        ASSERT_FALSE(got->has_value()) << c.path;
        EXPECT_EQ(got->error().kind, c.kind) << c.path;
        // The error code is 0 for the FIFO and the device, which are refused by kind, but EISDIR
        // for the directory even though its kind is NotRegular.
        EXPECT_EQ(got->error().err, c.err) << c.path;
        EXPECT_EQ(got->error().error.full(), c.text) << c.path;
    }
}

}  // namespace
