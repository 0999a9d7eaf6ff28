// What the console commands print of text that comes from outside (the
// configuration file, the command line): no password, and no escape sequence
// that would reach the terminal; control characters show as U+FFFD.
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// KAVLIN_BINARY_DIR is a string literal given at build time. Adjacent literals join, so this is
// the full path of the built program, which is started directly with no PATH search.
const std::string kBinary = KAVLIN_BINARY_DIR "/src/kavlin";
// These are the three UTF-8 bytes printed in place of each control character, so one escape byte
// in the input becomes three bytes of output.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// status stays -1 if the program could not be started or did not exit normally; out and err hold
// everything it wrote.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class OutsideText : public testing::Test {
protected:
    OutsideText() { config_ = dir_ + "/config.toml"; }

    // The temporary stream truncates the file and closes at the end of the statement, so the bytes
    // are on disk before the next run. Binary mode writes them exactly as given.
    void write_config(std::string_view text) const { std::ofstream(config_, std::ios::binary) << text; }

    // The program with only KAVLIN_CONFIG in its environment.
    Outcome run(std::vector<std::string> args) const {
        std::string out_path = dir_ + "/.out", err_path = dir_ + "/.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), kBinary);
        std::string env = "KAVLIN_CONFIG=" + config_;
        // The environment holds only KAVLIN_CONFIG. The char pointers point into env and args,
        // which both outlive the posix_spawn call.
        std::vector<char*> argv, envp{env.data(), nullptr};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome o;
        // This is EXPECT rather than ASSERT because the function returns a value; a failed start
        // gives back the default Outcome.
        EXPECT_EQ(rc, 0);
        if (rc != 0) return o;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        o.out = kvtest::read_file(out_path);
        o.err = kvtest::read_file(err_path);
        return o;
    }

    kvtest::TempDir tmp_{"kv-outside"};
    std::string dir_ = tmp_.path().string(), config_;
};

// Flags C0 bytes other than newline (tab included) and DEL. Bytes of 0x80 and above are not
// examined, so a C1 character such as U+009B passes here and is checked through the expected text
// instead.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// Status 64 marks a usage error. starts_with is used because the usage text follows the message,
// and the search for "pw@" covers all of standard error.
TEST_F(OutsideText, WordsAMessageQuotesAreRedacted) {
    const std::string url = "postgresql://u:pw@h/db";
    const std::string shown = "postgresql://u:REDACTED@h/db";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"add", "prod", url}, "kavlin: unexpected argument " + shown + "\n"},
        {{"list", url}, "kavlin: unexpected argument " + shown + "\n"},
        {{"remove", "a", url}, "kavlin: unexpected argument " + shown + "\n"},
        {{url}, "kavlin: unknown argument " + shown + "\n"},
        {{"--no-monitor", url}, "kavlin: unknown argument " + shown + "\n"},
        {{"add", "prod", "--password=pw"}, "kavlin: unknown flag --password=REDACTED\n"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.status, 64);
        EXPECT_TRUE(o.err.starts_with(c.message)) << o.err;
        EXPECT_EQ(o.err.find("pw@"), std::string::npos) << o.err;
    }

    // A password containing a space is still redacted. A name that matches nothing gives status 1,
    // not a usage error.
    auto o = run({"remove", "postgresql://u:pa ss@h/db"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kavlin: no database named \"postgresql://u:REDACTED@h/db\" (kavlin list)\n");

    // Names and variables written into the file by hand.
    write_config("[[databases]]\nname = \"postgres://u:secret@h/db\"\nenv = \"host=h password\\t=\\tsecret\"\n");
    // The env value in key=value form, with tabs around its equals sign, must lose its secret too.
    // The two trailing spaces show the redacted name is padded as a column.
    o = run({"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("postgres://u:REDACTED@h/db  "), std::string::npos) << o.out;
    o = run({"remove", "postgres://u:secret@h/db"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Removed local profile \"postgres://u:REDACTED@h/db\".\nPostgreSQL was not modified.\n");
}

TEST_F(OutsideText, EscapeSequencesFromTheFileDoNotReachTheTerminal) {
    // A name that would set the window title and clear the screen.
    write_config("[[databases]]\nname = \"x\\u001b]0;owned\\u0007\\u001b[2J\"\nenv = \"A\\u009b1m\"\n");
    auto o = run({"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(has_control(o.out)) << o.out;
    std::string name = "x" + kReplacement + "]0;owned" + kReplacement + kReplacement + "[2J";
    std::string env = "A" + kReplacement + "1m";
    EXPECT_TRUE(o.out.starts_with("NAME ")) << o.out;
    EXPECT_NE(o.out.find("\n" + name + " "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  " + env + " "), std::string::npos) << o.out;
    // Control bytes that come from the command line are replaced the same way in error messages.
    o = run({"remove", "y\x1b[2J"});
    EXPECT_EQ(o.err, "kavlin: no database named \"y" + kReplacement + "[2J\" (kavlin list)\n");

    // The reader's error quotes the offending line, raw control bytes and all.
    write_config("[[databases]]\nname = \"a\x1b]0;owned\x07\"\nenv = \"A\"\n");
    // Raw control bytes are not allowed inside a TOML string, so both readers fail with status 1,
    // and the source line quoted in the error is cleaned as well.
    for (const auto& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"remove", "a"}}) {
        o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.err.starts_with("kavlin: parsing " + config_ + ": TOML parse error at line 2")) << o.err;
        EXPECT_FALSE(has_control(o.err)) << o.err;
        EXPECT_NE(o.err.find("2 | name = \"a" + kReplacement + "]0;owned" + kReplacement + "\""), std::string::npos)
            << o.err;
    }
}

}  // namespace
