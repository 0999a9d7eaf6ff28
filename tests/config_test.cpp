/*
 * Exercises the configuration layer: stage inference and write modes of a DatabaseProfile,
 * resolving a profile's connection URL from the environment or from memory, parsing TOML text into
 * a Config with positioned error messages, rendering a Config back to TOML, choosing the file path
 * from environment variables, and loading and saving files. Rendering and parsing are checked as a
 * pair, so every rendered form must parse back to an equal Config. Several tests change the
 * process environment with setenv, and those values stay set for tests that run later in the same
 * process.
 */
#include "support/file_util.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/source.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kv;
using namespace std::literals;
namespace fs = std::filesystem;

// Paths in it as the strings the configuration functions take.
class TempDir {
public:
    // Joins with a plain "/" and no normalising, so a name may carry subdirectories such as
    // "none/config.toml".
    std::string operator/(std::string_view name) const { return path() + "/" + std::string(name); }
    std::string path() const { return dir_.path().string(); }

private:
    kvtest::TempDir dir_{"kavlin-config"};
};

using kvtest::file_mode;
using kvtest::write_file;

// Only name and env are set; every other field keeps its default, which the expected values rely
// on.
DatabaseProfile profile(std::string name, std::string env) {
    DatabaseProfile p;
    p.name = std::move(name);
    p.env = std::move(env);
    return p;
}

// --- model ---------------------------------------------------------------

TEST(Stage, InferFromName) {
    struct Case {
        const char* name;
        std::optional<Stage> want;
    } cases[] = {
        {"production", Stage::Prod},  {"PROD-eu", Stage::Prod},       {"my_prod_replica", Stage::Prod},
        {"staging", Stage::Staging},  {"stage2", Stage::Staging},     {"localdev", Stage::Local},
        {"devprod", Stage::Prod},     {"stag-local", Stage::Staging}, {"DEV", Stage::Dev},
        {"analytics", std::nullopt},  {"", std::nullopt},
        // U+0420 Cyrillic ER looks like P but is not folded.
        {"\xD0\xA0ROD", std::nullopt},
    };
    // Matching ignores case and finds the word anywhere in the name, with a fixed priority rather
    // than by position: "devprod" is Prod, "stag-local" is Staging through its "stag", and
    // "localdev" is Local, so Prod outranks Dev, Staging outranks Local and Local outranks Dev.
    for (const auto& c : cases) EXPECT_EQ(infer_stage(c.name), c.want) << c.name;
}

TEST(Stage, WriteModeFollowsWritesAndStage) {
    auto p = profile("production", "X");
    // With writes off the mode is ReadOnly even for a prod name. With writes on it is AskFirst for
    // a prod stage and WritesOn otherwise, using the explicit stage when set and the inferred one
    // when not.
    EXPECT_EQ(write_mode(p), WriteMode::ReadOnly);
    p.writes = true;
    EXPECT_EQ(write_mode(p), WriteMode::AskFirst);
    p.stage = Stage::Dev;  // an explicit stage wins over the name
    EXPECT_EQ(write_mode(p), WriteMode::WritesOn);
    auto q = profile("analytics", "X");
    q.writes = true;
    EXPECT_EQ(write_mode(q), WriteMode::WritesOn);
    q.stage = Stage::Prod;
    EXPECT_EQ(write_mode(q), WriteMode::AskFirst);
}

// --- connection sources ----------------------------------------------------

TEST(ConnectionSourceTest, ResolvesEnvironmentAndMemory) {
    // These variables stay set in the process after this test.
    setenv("KV_TEST_URL", "  postgres://h/db  ", 1);
    setenv("KV_TEST_BLANK", " \t\xE3\x80\x80", 1);
    setenv("KV_TEST_EMPTY", "", 1);
    // The byte 0xFF never occurs in valid UTF-8.
    setenv("KV_TEST_BAD", "postgres://\xFF", 1);
    setenv("KV_TEST_A", "B=C", 1);
    unsetenv("KV_TEST_UNSET");

    auto url = resolve_profile_url(ConnectionSource::Env{"KV_TEST_URL"});
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, "  postgres://h/db  ");  // returned untrimmed
    EXPECT_TRUE(env_var_present("KV_TEST_URL"));

    // Blank, empty, non-UTF-8 and unset values, and names the environment cannot hold, all count
    // as absent and resolve to the same EnvMissing kind. The sv literal keeps the embedded NUL, so
    // the last name is 13 bytes and not just KV_TEST_URL.
    for (std::string_view name : {"KV_TEST_BLANK"sv, "KV_TEST_EMPTY"sv, "KV_TEST_BAD"sv, "KV_TEST_UNSET"sv, "KV_TEST_A=B"sv,
                                  ""sv, "KV_TEST_URL\0x"sv}) {
        EXPECT_FALSE(env_var_present(name)) << name;
        auto missing = resolve_profile_url(ConnectionSource::Env{std::string(name)});
        ASSERT_FALSE(missing.has_value()) << name;
        EXPECT_EQ(missing.error().kind, TaskErrorKind::EnvMissing);
    }
    // A name the environment cannot hold must not match another variable.
    EXPECT_FALSE(env_var("KV_TEST_A=B").has_value());
    // A lookup that stopped at the NUL would find KV_TEST_URL, which is set.
    EXPECT_FALSE(env_var(std::string_view("KV_TEST_URL\0x", 13)).has_value());

    // The detail names the variable; the redaction check below compares only the first 47
    // characters, enough to take in the masked part.
    auto err = resolve_profile_url(ConnectionSource::Env{"KV_TEST_UNSET"}).error();
    EXPECT_EQ(kv::task_error_detail(err),
              "Environment variable KV_TEST_UNSET is not set \xE2\x80\x94 export it in the shell that launches "
              "kavlin, then restart.");
    // The message names the variable, redacted like any other shown text.
    EXPECT_EQ(kv::task_error_detail(resolve_profile_url(ConnectionSource::Env{"password=hunter2"}).error()).substr(0, 47),
              "Environment variable password=REDACTED is not s");

    // A string held in memory is used as it is, whatever the environment says.
    auto mem = resolve_profile_url(ConnectionSource::Url{"postgres://u:p@h/db"});
    ASSERT_TRUE(mem.has_value());
    EXPECT_EQ(*mem, "postgres://u:p@h/db");
    // A URL held in memory is returned even when empty; no blank check applies to it.
    EXPECT_EQ(resolve_profile_url(ConnectionSource::Url{""}).value(), "");
}

// --- reading ---------------------------------------------------------------

Config parse_ok(std::string_view text) {
    // EXPECT rather than ASSERT, so the failure is recorded and a default Config comes back for
    // the caller's own comparison to fail on; c.error() is only reached when c holds no value.
    auto c = parse_config_text(text);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().full());
    return c.value_or(Config{});
}

TEST(ConfigRead, AcceptedShapes) {
    Config defaults;
    // Empty text and comment-only text both give the default Config.
    EXPECT_EQ(parse_ok(""), defaults);
    EXPECT_EQ(parse_ok("# only a comment\n\n"), defaults);

    Config c = parse_ok("version = 7\n[settings]\ninterval_seconds = 0\n[ui]\nbell = true\n");
    EXPECT_EQ(c.version, 7u);
    EXPECT_EQ(c.settings.interval_seconds, 0u);
    // Fields left out keep their defaults: max_concurrent_checks stays 3, and setting only bell
    // turns the default ui of sidebar_detail true, bell false, pointer true into all three true.
    EXPECT_EQ(c.settings.max_concurrent_checks, 3u);
    EXPECT_EQ(c.ui, (UiSettings{true, true, true}));

    // Unknown keys at any level are ignored, an empty name and duplicate names are kept, both
    // multi-line string forms are read, and ssh keeps its surrounding spaces.
    c = parse_ok(
        "top = { any = [1, 2] }\n"
        "[ui]\nextra = 5\n"
        "[[databases]]\nname = \"\"\nenv = 'E'\nunknown = 1979-05-27\n"
        "[[databases]]\nname = \"\"\"dup\"\"\"\nenv = '''E'''\nstage = \"local\"\nskivo_project = \"p\"\n"
        "writes = true\nssh = \" x \"\n"
        "[[databases]]\nname = \"dup\"\nenv = \"F\"\n");
    ASSERT_EQ(c.databases.size(), 3u);
    EXPECT_EQ(c.databases[0], profile("", "E"));
    DatabaseProfile full = profile("dup", "E");
    full.stage = Stage::Local;
    full.skivo_project = "p";
    full.writes = true;
    full.ssh = " x ";
    EXPECT_EQ(c.databases[1], full);
    EXPECT_EQ(c.databases[2], profile("dup", "F"));

    // Records may be arrays of their fields; missing trailing fields default.
    c = parse_ok("databases = [[\"a\", \"A\"], {name = \"b\", env = \"B\"}]\nsettings = [30]\nui = [false]\n");
    // Array records fill fields in declaration order: ["a", "A"] sets name and env, settings =
    // [30] sets interval_seconds to 30 with max_concurrent_checks 3, and ui = [false] sets
    // sidebar_detail false, leaving bell false and pointer true.
    EXPECT_EQ(c.databases, (std::vector<DatabaseProfile>{profile("a", "A"), profile("b", "B")}));
    EXPECT_EQ(c.settings, (Settings{30, 3}));
    EXPECT_EQ(c.ui, (UiSettings{false, false, true}));

    EXPECT_TRUE(parse_ok("databases = []\n").databases.empty());
}

// Columns count from 1 and point at the offending value, e.g. the '-' in "version = -1" is the
// 11th character. Out-of-range numbers, floats where integers go and strings where booleans go are
// all refused, never coerced.
TEST(ConfigRead, ErrorMessages) {
    struct Case {
        const char* text;
        const char* position;  // "line:column" of the reported fault
        const char* message;
    } cases[] = {
        {"version = -1\n", "1:11", "invalid value: integer `-1`, expected u32"},
        {"version = 4294967296\n", "1:11", "invalid value: integer `4294967296`, expected u32"},
        {"[settings]\ninterval_seconds = \"60\"\n", "2:20", "invalid type: string \"60\", expected u64"},
        {"[settings]\ninterval_seconds = 1.5\n", "2:20", "invalid type: floating point `1.5`, expected u64"},
        {"[settings]\ninterval_seconds = 2e3\n", "2:20", "invalid type: floating point `2000.0`, expected u64"},
        {"[settings]\nmax_concurrent_checks = -3\n", "2:25", "invalid value: integer `-3`, expected usize"},
        {"[ui]\nbell = 1\n", "2:8", "invalid type: integer `1`, expected a boolean"},
        {"[ui]\nbell = \"true\"\n", "2:8", "invalid type: string \"true\", expected a boolean"},
        {"settings = 5\n", "1:12", "invalid type: integer `5`, expected struct Settings"},
        {"ui = \"x\"\n", "1:6", "invalid type: string \"x\", expected struct UiSettings"},
        {"[databases]\nname = \"a\"\n", "1:1", "invalid type: map, expected a sequence"},
        {"databases = [1]\n", "1:14", "invalid type: integer `1`, expected struct DatabaseProfile"},
        {"databases = [[\"a\"]]\n", "1:14", "invalid length 1, expected struct DatabaseProfile with 6 elements"},
        {"databases = [[]]\n", "1:14", "invalid length 0, expected struct DatabaseProfile with 6 elements"},
        {"settings = [1, 2, 3]\n", "1:12", "invalid length 3, expected 2 elements in sequence"},
        {"[[databases]]\nname = \"a\"\n", "1:1", "missing field `env`"},
        {"[[databases]]\nstage = \"dev\"\n", "1:1", "missing field `name`"},
        {"[[databases]]\nname = 5\nenv = \"E\"\n", "2:8", "invalid type: integer `5`, expected a string"},
        {"[[databases]]\nname = \"a\"\nenv = \"E\"\nstage = \"Prod\"\n", "4:9",
         "unknown variant `Prod`, expected one of `prod`, `staging`, `dev`, `local`"},
        {"[[databases]]\nname = \"a\"\nenv = \"E\"\nstage = \" prod\"\n", "4:9",
         "unknown variant ` prod`, expected one of `prod`, `staging`, `dev`, `local`"},
        {"[[databases]]\nname = \"a\"\nenv = \"E\"\nstage = 0\n", "4:9",
         "invalid type: integer `0`, expected enum Stage"},
        {"[[databases]]\nname = \"a\"\nenv = \"E\"\nwrites = \"yes\"\n", "4:10",
         "invalid type: string \"yes\", expected a boolean"},
        {"[[databases]]\nname = \"a\\\"\\n\"\nenv = 1\n", "3:7", "invalid type: integer `1`, expected a string"},
        {"[[databases]]\nname = \"a\"\nenv = \"tab\\there\\\"\"\nssh = true\n", "4:7",
         "invalid type: boolean `true`, expected a string"},
        // Faults are reported in file order, not in the reader's key order.
        {"[ui]\npointer = 1\nbell = 2\n[settings]\ninterval_seconds = -1\n", "2:11",
         "invalid type: integer `1`, expected a boolean"},
        {"[[databases]]\nname = \"a\"\n[settings]\ninterval_seconds = -1\n", "1:1", "missing field `env`"},
        {"[[databases]]\nenv = \"E\"\nname = 1\n[[databases]]\n", "3:8",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = parse_config_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        const std::string& text = r.error().full();
        std::string pos = c.position;
        // Only the header line and the final message line are compared; the source snippet between
        // them is checked in the next test.
        std::string head = "TOML parse error at line " + pos.substr(0, pos.find(':')) + ", column " +
                           pos.substr(pos.find(':') + 1) + "\n";
        EXPECT_EQ(text.substr(0, head.size()), head) << c.text << "\n" << text;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.message) << c.text;
    }
}

TEST(ConfigRead, ErrorShowsTheLineWithAMarker) {
    auto r = parse_config_text("version = 1\n[ui]\n\tbell = \"on\"\n");
    ASSERT_FALSE(r.has_value());
    // Column 9 counts the tab as one column: tab, four letters, space, '=', space, then the
    // opening quote. The marker line repeats the tab and adds seven spaces, so its four carets sit
    // under the quoted "on" when both lines are shown the same way.
    EXPECT_EQ(r.error().full(),
              "TOML parse error at line 3, column 9\n"
              "  |\n"
              "3 | \tbell = \"on\"\n"
              "  | \t       ^^^^\n"
              "invalid type: string \"on\", expected a boolean");

    // Syntax errors of the TOML reader come out in the same layout.
    auto syntax = parse_config_text("[ui]\nbell = tru\n");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().full().rfind("TOML parse error at line 2, column ", 0), 0u) << syntax.error().full();
    EXPECT_NE(syntax.error().full().find("\n2 | bell = tru\n"), std::string::npos);
    // A key repeated in one table is refused.
    EXPECT_FALSE(parse_config_text("[ui]\nbell = true\nbell = false\n").has_value());
}

// --- writing ---------------------------------------------------------------

TEST(ConfigWrite, DefaultsAndWorkedExample) {
    // With no databases the list renders inline right after version; the defaults are interval 60,
    // 3 concurrent checks and ui true, false, true.
    EXPECT_EQ(render_config(Config{}).value(),
              "version = 1\ndatabases = []\n\n[settings]\ninterval_seconds = 60\nmax_concurrent_checks = 3\n\n"
              "[ui]\nsidebar_detail = true\nbell = false\npointer = true\n");

    Config c;
    c.settings = {30, 2};
    c.ui = {true, true, false};
    auto a = profile("production", "PROD_URL");
    a.stage = Stage::Prod;
    a.ssh = "me@bastion:2222";
    auto b = profile("scratch", "SCRATCH_URL");
    b.skivo_project = "acme-api";
    b.writes = true;
    c.databases = {a, b};
    // Non-empty databases become [[databases]] tables after [settings] and [ui], and optional
    // fields that are unset, like a false writes, are left out.
    const std::string want =
        "version = 1\n"
        "\n"
        "[settings]\n"
        "interval_seconds = 30\n"
        "max_concurrent_checks = 2\n"
        "\n"
        "[ui]\n"
        "sidebar_detail = true\n"
        "bell = true\n"
        "pointer = false\n"
        "\n"
        "[[databases]]\n"
        "name = \"production\"\n"
        "env = \"PROD_URL\"\n"
        "stage = \"prod\"\n"
        "ssh = \"me@bastion:2222\"\n"
        "\n"
        "[[databases]]\n"
        "name = \"scratch\"\n"
        "env = \"SCRATCH_URL\"\n"
        "skivo_project = \"acme-api\"\n"
        "writes = true\n";
    EXPECT_EQ(render_config(c).value(), want);
    // The worked example must also parse back to the same Config.
    EXPECT_EQ(parse_ok(want), c);
}

TEST(ConfigWrite, StringFormsReadBack) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"tab\there", "\"tab\\there\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"C:\\dir", "'C:\\dir'"},
        {"it's \"x\"", "\"\"\"it's \"x\\\"\"\"\""},
        {"it's \"\"", "\"\"\"it's \\\"\\\"\"\"\""},
        {"a'b\\c\"", "'''a'b\\c\"'''"},
        {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
        {"\"q\"\nnext", "\"\"\"\n\"q\"\nnext\"\"\""},
        {"x\\\ny", "'''\nx\\\ny'''"},
        {"it's\nhere", "\"\"\"\nit's\nhere\"\"\""},
        {"\"\"\" and '''", "\"\\\"\\\"\\\" and '''\""},
        {"'''\nx\"\"\"", "\"\"\"\n'''\nx\\\"\\\"\\\"\"\"\""},
        {"cr\r\n", "\"\"\"\ncr\\r\n\"\"\""},
        {"bell\a del\x7F", "\"bell\\u0007 del\\u007F\""},
        {"\b\f\x1B", "\"\\b\\f\\u001B\""},
        {"", "\"\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        Config config;
        config.databases.push_back(profile(c.text, "E"));
        std::string rendered = render_config(config).value();
        // 7 is the length of "name = ", and the value runs up to the newline that starts the env
        // line.
        size_t start = rendered.find("name = ") + 7;
        size_t end = rendered.find("\nenv = ");
        EXPECT_EQ(rendered.substr(start, end - start), c.want) << c.text;
        EXPECT_EQ(parse_ok(rendered), config) << rendered;
    }
}

TEST(ConfigWrite, FullRoundTrip) {
    Config c;
    c.version = 7;
    // 9223372036854775807 is the largest signed 64-bit value, the widest integer TOML holds, so it
    // round-trips; one more, set below, makes render_config fail instead of writing.
    c.settings = {0, 9223372036854775807ull};
    c.ui = {false, true, false};
    for (Stage s : {Stage::Prod, Stage::Staging, Stage::Dev, Stage::Local}) {
        // Each profile is named after its stage's serialized form with env V_ plus the enum's
        // number, and only the Dev one has writes on, so both writes values are rendered and read
        // back.
        auto p = profile(std::string(serialize_stage(s)), "V_" + std::to_string(int(s)));
        p.stage = s;
        p.skivo_project = "proj 'x'";
        p.ssh = "[::1]:22";
        p.writes = s == Stage::Dev;
        c.databases.push_back(p);
    }
    EXPECT_EQ(parse_ok(render_config(c).value()), c);

    c.settings.interval_seconds = 9223372036854775808ull;
    auto r = render_config(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "interval_seconds = 9223372036854775808 is out of range for a TOML integer");
}

// --- path and loading -------------------------------------------------------

TEST(ConfigPath, EnvironmentOrder) {
    // KAVLIN_CONFIG wins when set, non-empty and valid UTF-8, even as a relative path; otherwise
    // XDG_CONFIG_HOME is used with a trailing slash dropped, so "/xdg/" and "/xdg" give the same
    // path; when that is empty, HOME is followed by /.config/kavlin/config.toml.
    setenv("HOME", "/home/u", 1);
    setenv("XDG_CONFIG_HOME", "/xdg/", 1);
    setenv("KAVLIN_CONFIG", "rel/k.toml", 1);
    EXPECT_EQ(config_path(), "rel/k.toml");
    setenv("KAVLIN_CONFIG", "", 1);
    EXPECT_EQ(config_path(), "/xdg/kavlin/config.toml");
    setenv("KAVLIN_CONFIG", "/bad/\xFF", 1);
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(config_path(), "/xdg/kavlin/config.toml");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(config_path(), "/home/u/.config/kavlin/config.toml");
    // The trailing slash is dropped here as well, and the byte that made KAVLIN_CONFIG be skipped
    // is kept in HOME.
    setenv("HOME", "/home/\xFF/", 1);  // HOME is taken as bytes
    EXPECT_EQ(config_path(), "/home/\xFF/.config/kavlin/config.toml");
    setenv("HOME", "", 1);
    // With HOME empty the directory comes from another source, so only the ending is checked.
    std::string fallback = config_path();
    EXPECT_TRUE(fallback.ends_with("/.config/kavlin/config.toml")) << fallback;
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndOtherFailuresDoNot) {
    TempDir dir;
    // A missing file is not an error, and loading must not create its parent directory.
    auto missing = load_config(dir / "none/config.toml");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, Config{});
    EXPECT_FALSE(fs::exists(dir / "none"));

    fs::create_directory(dir / "isdir");
    write_file(dir / "file", "version = 1\n");
    // A lone 0xE9 byte before the quote is not valid UTF-8, so reading fails before any parsing.
    write_file(dir / "latin1.toml", "name = \"caf\xE9\"\n");
    write_file(dir / "broken.toml", "[[databases]]\nname = \"a\"\n");
    fs::create_directory(dir / "\xFF");
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {dir / "isdir", "reading " + (dir / "isdir") + ": Is a directory (os error 21)"},
        {dir / "file/config.toml", "reading " + (dir / "file/config.toml") + ": Not a directory (os error 20)"},
        {dir / "latin1.toml", "reading " + (dir / "latin1.toml") + ": stream did not contain valid UTF-8"},
        {dir / "\xFF", "reading " + (dir / "\xEF\xBF\xBD") + ": Is a directory (os error 21)"},
    };
    // Read failures carry the OS text and number; for the directory named by the raw 0xFF byte the
    // message shows the path with that byte replaced, so the expected text is built from the
    // replaced spelling.
    for (const auto& c : cases) {
        auto r = load_config(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().full(), c.want);
    }
    auto broken = load_config(dir / "broken.toml");
    ASSERT_FALSE(broken.has_value());
    // A parse failure is a two-link chain: what() names the file and the last link is the parser's
    // message.
    EXPECT_EQ(broken.error().what(), "parsing " + (dir / "broken.toml"));
    EXPECT_EQ(broken.error().chain().size(), 2u);
    EXPECT_TRUE(broken.error().full().ends_with("missing field `env`"));
}

// --- saving ------------------------------------------------------------------

Config sample() {
    Config c;
    c.databases.push_back(profile("a", "A"));
    return c;
}

// Saving creates every missing directory on the way, writes exactly the rendered text, sets mode
// 0600 and leaves no .tmp file.
TEST(ConfigSave, CreatesDirectoriesAndRestrictsMode) {
    TempDir dir;
    std::string path = dir / "x/y/z/config.toml";
    ASSERT_TRUE(write_config(sample(), path).has_value());
    EXPECT_EQ(kvtest::read_file(path), render_config(sample()).value());
    EXPECT_EQ(file_mode(path), 0600);
    for (const auto& e : fs::directory_iterator(dir / "x/y/z"))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    // An existing file, and a stale temporary file, with wider modes.
    std::string other = dir / "c.toml";
    // A file that already had mode 0644 ends at 0600, and a stale .terminal.toml.tmp with mode
    // 0666 does not get in the way of the save.
    write_file(other, "old", 0644);
    write_file(dir / ".terminal.toml.tmp", "stale", 0666);
    ASSERT_TRUE(write_config(sample(), other).has_value());
    EXPECT_EQ(file_mode(other), 0600);
    EXPECT_EQ(load_config(other).value(), sample());
}

TEST(ConfigSave, BareFileNameUsesTheWorkingDirectory) {
    TempDir dir;
    auto cwd = fs::current_path();
    // The working directory is put back before any ASSERT, so a failed save cannot leave later
    // tests running inside the temporary directory.
    fs::current_path(dir.path());
    auto r = write_config(sample(), "config.toml");
    fs::current_path(cwd);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(load_config(dir / "config.toml").value(), sample());
}

TEST(ConfigSave, FailuresLeaveTheOldFile) {
    TempDir dir;
    write_file(dir / "regular", "x");

    // A path through a regular file cannot get its directory.
    auto r = write_config(sample(), dir / "regular/sub/config.toml");
    ASSERT_FALSE(r.has_value());
    // The error names the first directory that could not be created, not the file.
    EXPECT_EQ(r.error().full(), "creating " + (dir / "regular/sub") + ": Not a directory (os error 20)");

    // A directory at the name older versions always wrote through: every
    // save now has a temporary file of its own, so it is in nobody's way.
    fs::create_directories(dir / "a/.terminal.toml.tmp");
    write_file(dir / "a/config.toml", "version = 3\n");
    r = write_config(sample(), dir / "a/config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(load_config(dir / "a/config.toml").value(), sample());

    // A directory at the target: the rename fails and the temporary file goes.
    fs::create_directories(dir / "b/config.toml");
    r = write_config(sample(), dir / "b/config.toml");
    ASSERT_FALSE(r.has_value());
    // Only what() is compared, because the cause is the OS's text.
    EXPECT_EQ(r.error().what(), "moving into place at " + (dir / "b/config.toml"));
    for (const auto& e : fs::directory_iterator(dir / "b"))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    // A link planted at the old temporary name is neither followed nor used.
    fs::create_directories(dir / "c");
    write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "c/.terminal.toml.tmp");
    r = write_config(sample(), dir / "c/config.toml");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    // The link's target keeps its content and the link itself remains, so the save went through a
    // temporary file of a different name.
    EXPECT_EQ(kvtest::read_file(dir / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "c/.terminal.toml.tmp"));
    EXPECT_EQ(load_config(dir / "c/config.toml").value(), sample());
}

}  // namespace
