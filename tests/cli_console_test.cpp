// Runs the built program as a user would, with its configuration in a
// throwaway directory, and compares what it prints, its exit status and the
// file it leaves behind.
#include "support/file_util.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/args.h"
#include "cli/commands.h"
#include "config/config_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Full path of the built program, joined from a build-time string literal.
const std::string kBinary = KAVLIN_BINARY_DIR "/src/kavlin";

using kvtest::file_mode;
using kvtest::write_file;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Sets where the child's standard output goes. File captures it, DevFull makes every write fail
// for lack of space, and ClosedPipe gives a pipe with no reader, so writes fail with a broken
// pipe.
enum class Stdout { File, DevFull, ClosedPipe };

class Console : public testing::Test {
protected:
    // tmp_ is declared before dir_ and config_, so the directory exists when they are built from
    // its path.
    Console() : dir_(tmp_.path().string()), config_(dir_ + "/config.toml") {}

    // Runs the program with only KAVLIN_CONFIG and `env` in its environment.
    Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}, Stdout where = Stdout::File) {
        // The capture files sit in the configuration's directory and are removed after each run,
        // so later checks of that directory see only what the program left.
        std::string out_path = dir_ + "/.stdout", err_path = dir_ + "/.stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fds[2] = {-1, -1};
        if (where == Stdout::File) {
            posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (where == Stdout::DevFull) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        } else {
            // The read end is closed before the spawn, so the pipe never has a reader.
            EXPECT_EQ(pipe(pipe_fds), 0);
            close(pipe_fds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        args.insert(args.begin(), kBinary);
        // KAVLIN_CONFIG comes first and the caller's variables follow. Nothing of the test
        // process's own environment is passed on.
        env.insert(env.begin(), "KAVLIN_CONFIG=" + config_);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = -1;
        int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Drop the parent's copy so that only the child holds the write end.
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
        Outcome o;
        EXPECT_EQ(rc, 0) << "cannot start " << kBinary;
        if (rc != 0) return o;
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        // A signal death fails this check and leaves status at -1.
        EXPECT_TRUE(WIFEXITED(wstatus)) << "the program did not exit normally";
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        // In the other modes nothing was captured, so out stays empty.
        if (where == Stdout::File) o.out = kvtest::read_file(out_path);
        o.err = kvtest::read_file(err_path);
        fs::remove(out_path);
        fs::remove(err_path);
        return o;
    }

    kvtest::TempDir tmp_{"kavlin-cli"};
    std::string dir_;
    std::string config_;
};

// --version or -v as the first word prints the version and ignores every word after it, even
// unknown ones.
TEST_F(Console, VersionAndTemplate) {
    for (auto args : {std::vector<std::string>{"--version", "extra", "--bogus"}, std::vector<std::string>{"-v"}}) {
        auto o = run(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "kavlin 0.4.0\n");
        EXPECT_EQ(o.err, "");
    }

    // --default-config after --no-monitor still wins and ignores what follows. The byte and
    // newline counts pin the template text exactly.
    auto o = run({"--no-monitor", "--default-config", "--whatever"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kv::default_config_text());
    EXPECT_EQ(o.out.size(), 1217u);
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 28);

    // The template, saved as the configuration, is the defaults.
    write_file(config_, o.out);
    EXPECT_EQ(kv::load_config(config_).value(), kv::Config{});
}

// Every usage error exits 64, prints nothing on standard output, and writes "kavlin: ", the
// message, a newline, the usage text and a newline to standard error; none of them creates the
// file. The last case turns the lone byte 0xE9, which is not valid UTF-8 on its own, into one
// U+FFFD in the message.
TEST_F(Console, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--help"}, "unknown argument --help"},
        {{"--no-monitor", "-v"}, "unknown argument -v"},
        {{"--interval", "0"}, "--interval needs a duration like 30s or 2m"},
        {{"list", "extra"}, "unexpected argument extra"},
        {{"remove"}, "remove needs a database name"},
        {{"add", "db", "--stage", "prod-eu"}, "--stage must be one of prod, staging, dev, local"},
        {{"add", "db", "--port"}, "unknown flag --port"},
        {{"remove", "caf\xE9"}, "argument caf\xEF\xBF\xBD is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.status, 64) << c.message;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "kavlin: " + c.message + "\n" + std::string(kv::usage_text()) + "\n");
    }
    EXPECT_FALSE(fs::exists(config_));
}

// With no file, list prints the getting-started hint and exits 0 without creating the file.
TEST_F(Console, ListWithoutDatabases) {
    auto o = run({"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "No databases added yet.\n\nAdd your current database:\n\n  kavlin add production\n"
              "\nOr:\n\n  kavlin add production --env PROD_DATABASE_URL\n");
    EXPECT_FALSE(fs::exists(config_));
}

// Each column is as wide as its widest cell, followed by two spaces. Trace: STAGE is 5 wide, so
// PROD gets 3 spaces and the em dash gets 6; the dash therefore counts as one column. A variable
// set only to spaces reads as not set, and the stage PROD comes from the name prod.
TEST_F(Console, ListColumns) {
    write_file(config_,
               "[[databases]]\nname = \"prod\"\nenv = \"P_URL\"\n"
               "[[databases]]\nname = \"misc\"\nenv = \"BLANK\"\n");
    auto o = run({"list"}, {"P_URL=postgres://h/db", "BLANK=   "});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "NAME  STAGE  CONNECTION  STATUS\n"
              "prod  PROD   P_URL       configured\n"
              "misc  \xE2\x80\x94      BLANK       env not set\n");

    // A connection string written where a variable name belongs is never
    // echoed with its password; an explicit stage wins over the name.
    write_file(config_,
               "[[databases]]\nname = \"analytics-eu\"\nenv = \"postgres://u:pw@h/db\"\nstage = \"staging\"\n"
               "[[databases]]\nname = \"Prod2\"\nenv = \"X\"\n"
               "[[databases]]\nname = \"dev\"\nenv = \"X\"\nstage = \"local\"\n");
    o = run({"list"}, {"X=1"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "NAME          STAGE    CONNECTION                  STATUS\n"
              "analytics-eu  STAGING  postgres://u:REDACTED@h/db  env not set\n"
              "Prod2         PROD     X                           configured\n"
              "dev           LOCAL    X                           configured\n");
}

// Every reader, including the bare run and --no-monitor, fails with status 1 and this exact
// message, printing nothing on standard output. The password in the TOML comment is redacted even
// inside the quoted line, and column 7 is where the 5 sits.
TEST_F(Console, BrokenConfigurationFailsEveryReader) {
    write_file(config_, "[[databases]]\nname = \"a\"\nenv = 5 # postgres://u:hunter2@h/db\n");
    const std::string want = "kavlin: parsing " + config_ +
                             ": TOML parse error at line 3, column 7\n"
                             "  |\n"
                             "3 | env = 5 # postgres://u:REDACTED@h/db\n"
                             "  |       ^\n"
                             "invalid type: integer `5`, expected a string\n";
    for (auto args : {std::vector<std::string>{"list"}, std::vector<std::string>{"remove", "a"},
                      std::vector<std::string>{}, std::vector<std::string>{"--no-monitor"}}) {
        auto o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, want);
    }

    // A directory in place of the file gives a read error with status 1.
    fs::remove(config_);
    fs::create_directory(config_);
    auto o = run({"list"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kavlin: reading " + config_ + ": Is a directory (os error 21)\n");
}

// Only the first of the two entries named dup is removed. The rewrite keeps version and bell,
// drops comments and unknown keys, adds the settings table and the missing ui keys with their
// defaults, and resets the mode from 0644 to 0600.
TEST_F(Console, RemoveRewritesTheFile) {
    write_file(config_,
               "# my databases\nversion = 7\nunknown = true\n\n[ui]\nbell = true # ring\n\n"
               "[[databases]]\nname = \"dup\"\nenv = \"A\"\nwrites = false\n\n"
               "[[databases]]\nname = \"keep\"\nenv = \"B\"\nstage = \"dev\"\nwrites = true\n\n"
               "[[databases]]\nname = \"dup\"\nenv = \"C\"\n",
               0644);
    auto o = run({"remove", "dup"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "Removed local profile \"dup\".\nPostgreSQL was not modified.\n");
    const std::string after =
        "version = 7\n\n[settings]\ninterval_seconds = 60\nmax_concurrent_checks = 3\n\n"
        "[ui]\nsidebar_detail = true\nbell = true\npointer = true\n\n"
        "[[databases]]\nname = \"keep\"\nenv = \"B\"\nstage = \"dev\"\nwrites = true\n\n"
        "[[databases]]\nname = \"dup\"\nenv = \"C\"\n";
    EXPECT_EQ(kvtest::read_file(config_), after);
    EXPECT_EQ(file_mode(config_), 0600);
    EXPECT_FALSE(fs::exists(dir_ + "/.terminal.toml.tmp"));

    // Names match exactly, with case; a miss leaves the file alone.
    chmod(config_.c_str(), 0640);
    o = run({"remove", "KEEP"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kavlin: no database named \"KEEP\" (kavlin list)\n");
    EXPECT_EQ(kvtest::read_file(config_), after);
    EXPECT_EQ(file_mode(config_), 0640);

    // With both entries gone, an empty databases array is written right after version.
    ASSERT_EQ(run({"remove", "keep"}).status, 0);
    ASSERT_EQ(run({"remove", "dup"}).status, 0);
    EXPECT_EQ(kvtest::read_file(config_),
              "version = 7\ndatabases = []\n\n[settings]\ninterval_seconds = 60\nmax_concurrent_checks = 3\n\n"
              "[ui]\nsidebar_detail = true\nbell = true\npointer = true\n");
}

// A remove with no file fails as a miss and does not create the file.
TEST_F(Console, RemoveWithoutAFile) {
    auto o = run({"remove", "x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kavlin: no database named \"x\" (kavlin list)\n");
    EXPECT_FALSE(fs::exists(config_));
}

// Locking uses the configuration path plus .lock. A directory there makes locking fail, so the
// command exits 1 and the old contents stay.
TEST_F(Console, FailedSaveKeepsTheOldFile) {
    const std::string before = "[[databases]]\nname = \"a\"\nenv = \"A\"\n";
    write_file(config_, before);
    fs::create_directory(config_ + ".lock");
    auto o = run({"remove", "a"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kavlin: locking " + config_ + ".lock: Is a directory (os error 21)\n");
    EXPECT_EQ(kvtest::read_file(config_), before);
}

// Each output-only command must notice a failed write, report it on standard error and exit 1.
// With ClosedPipe, that also means exiting normally rather than dying of a signal.
TEST_F(Console, FailedOutputIsReported) {
    write_file(config_, "[[databases]]\nname = \"a\"\nenv = \"A\"\n");
    for (auto args : {std::vector<std::string>{"--default-config"}, std::vector<std::string>{"list"},
                      std::vector<std::string>{"--version"}}) {
        auto o = run(args, {}, Stdout::DevFull);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "kavlin: failed to write to standard output: No space left on device (os error 28)\n");
        o = run(args, {}, Stdout::ClosedPipe);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "kavlin: failed to write to standard output: Broken pipe (os error 32)\n");
    }
}

// --- text from outside: no password, no escape sequence on the terminal ------

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Flags C0 bytes other than newline, and DEL. Bytes of 0x80 and above are not examined.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    return false;
}

// Each argument carrying a connection-string password is echoed redacted. "pw@" must not appear
// anywhere in standard error, usage text included.
TEST_F(Console, WordsAMessageQuotesAreRedacted) {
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

    // A password with a space is redacted too, and a miss gives status 1.
    auto o = run({"remove", "postgresql://u:pa ss@h/db"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kavlin: no database named \"postgresql://u:REDACTED@h/db\" (kavlin list)\n");

    // Names and variables written into the file by hand.
    write_file(config_, "[[databases]]\nname = \"postgres://u:secret@h/db\"\nenv = \"host=h password\\t=\\tsecret\"\n");
    // A hand-written name that is a URL, and an env in key=value form with tabs, must not leak the
    // secret.
    o = run({"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("postgres://u:REDACTED@h/db  "), std::string::npos) << o.out;
    // Removal matches the raw name from the file, but the confirmation prints it redacted.
    o = run({"remove", "postgres://u:secret@h/db"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Removed local profile \"postgres://u:REDACTED@h/db\".\nPostgreSQL was not modified.\n");
}

TEST_F(Console, EscapeSequencesFromTheFileDoNotReachTheTerminal) {
    // A name that would set the window title, clear the screen and turn the
    // rest of its line around.
    write_file(config_, "[[databases]]\nname = \"x\\u001b]0;owned\\u0007\\u001b[2J\\u202e\"\nenv = \"A\\u009b1m\"\n");
    auto o = run({"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(has_control(o.out)) << o.out;
    // Trace: ESC, BEL, ESC and U+202E each give one replacement, so BEL and the second ESC make
    // two in a row. The file spells them as TOML escapes, which the program decodes.
    std::string name = "x" + kReplacement + "]0;owned" + kReplacement + kReplacement + "[2J" + kReplacement;
    std::string env = "A" + kReplacement + "1m";
    EXPECT_TRUE(o.out.starts_with("NAME ")) << o.out;
    // The leading newline pins the name to the start of a row.
    EXPECT_NE(o.out.find("\n" + name + " "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  " + env + " "), std::string::npos) << o.out;
    o = run({"remove", "y\x1b[2J"});
    EXPECT_EQ(o.err, "kavlin: no database named \"y" + kReplacement + "[2J\" (kavlin list)\n");

    // The reader's error quotes the offending line, raw control bytes and all.
    write_file(config_, "[[databases]]\nname = \"a\x1b]0;owned\x07\"\nenv = \"A\"\n");
    // Raw control bytes are not allowed in a TOML string, so both readers fail. The quoted source
    // line shows replacements instead of the raw bytes.
    for (const auto& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"remove", "a"}}) {
        o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.err.starts_with("kavlin: parsing " + config_ + ": TOML parse error at line 2")) << o.err;
        EXPECT_FALSE(has_control(o.err)) << o.err;
        EXPECT_NE(o.err.find("2 | name = \"a" + kReplacement + "]0;owned" + kReplacement + "\""), std::string::npos)
            << o.err;
    }
}

TEST_F(Console, InvisibleCharactersInNamesShow) {
    // Four zero-width spaces would make the first name look like "abcd" and
    // end its column four places early; a byte order mark and a tag would
    // hide in the second.
    write_file(config_, "[[databases]]\nname = \"ab\\u200b\\u200b\\u200b\\u200bcd\"\nenv = \"A\"\n"
                        "[[databases]]\nname = \"\\ufeffx\\U000E0041y\\u00ad\"\nenv = \"B\\u2060C\"\n");
    auto o = run({"list"});
    EXPECT_EQ(o.status, 0);
    // NAME and CONNECTION are as wide as their longest text's bytes.
    const std::string r = kReplacement, dash = "\xE2\x80\x94";
    // Trace: the first name is 8 characters but 16 bytes (four three-byte replacements), so NAME
    // is 16 wide. Rows pad to that width in characters, giving 8 spaces here and 11 for the second
    // name's 5 characters. CONNECTION is 10 wide from its header, so B, replacement, C gets 7. The
    // em dash pads as one character to the 5 of STAGE.
    auto sp = [](std::size_t n) { return std::string(n, ' '); };
    EXPECT_EQ(o.out, "NAME" + sp(12) + "  STAGE  CONNECTION  STATUS\n" +
                         "ab" + r + r + r + r + "cd" + sp(8) + "  " + dash + sp(4) + "  A" + sp(9) + "  env not set\n" +
                         r + "x" + r + "y" + r + sp(11) + "  " + dash + sp(4) + "  B" + r + "C" + sp(7) +
                         "  env not set\n");
    // The zero-width space in the argument is replaced in the error message as well.
    o = run({"remove", "a\u200bb"});
    EXPECT_EQ(o.err, "kavlin: no database named \"a" + r + "b\" (kavlin list)\n");
}

}  // namespace
