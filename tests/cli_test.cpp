/*
 * Unit tests of the command-line parser that run without starting the program: parse_command_line
 * turns a word list into a CliCommand, and parse_interval and parse_stage are checked on their
 * own. Each table row pairs an input with its expected value, compared with ==. A failing row
 * prints its words in brackets, so an empty word shows as [].
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kv;
using Words = std::vector<std::string>;

// Short builders for the CliCommand alternatives the table compares against.
CliCommand usage(std::string m) { return CliCommand::Usage{std::move(m)}; }
// The interval is in seconds, as the table shows: 1m followed by 2h gives 7200.
CliCommand run(std::optional<uint64_t> interval, bool no_monitor) { return CliCommand::Run{interval, no_monitor}; }
CliCommand add(AddOptions o) { return CliCommand::Add{std::move(o)}; }

// The rows pin down these rules. --version, -v and --default-config end parsing and ignore later
// words, and the first unknown word gives the error. A repeated --interval or --stage keeps the
// last value. add accepts flags before or after its name, --env takes the next word as is even
// when it looks like a flag, and --ssh keeps its spaces.
TEST(CommandLine, Grammar) {
    const std::string interval_error = "--interval needs a duration like 30s or 2m";
    const std::string stage_error = "--stage must be one of prod, staging, dev, local";
    struct Case {
        Words words;
        CliCommand want;
    } cases[] = {
        {{}, run(std::nullopt, false)},
        {{"--version", "junk", "--bogus"}, CliCommand::Version{}},
        {{"-v"}, CliCommand::Version{}},
        {{"--default-config", "x"}, CliCommand::DefaultConfig{}},
        {{"--no-monitor", "--default-config", "--not-valid"}, CliCommand::DefaultConfig{}},
        {{"--no-monitor", "--bogus", "--default-config"}, usage("unknown argument --bogus")},
        {{"--no-monitor", "--version"}, usage("unknown argument --version")},
        {{"--no-monitor", "list"}, usage("unknown argument list")},
        {{"--no-monitor", "--no-monitor"}, run(std::nullopt, true)},
        {{"--interval", "30s", "--no-monitor"}, run(30, true)},
        {{"--interval", "3"}, run(3, false)},
        {{"--interval", "1m", "--interval", "2h"}, run(7200, false)},
        {{"--interval", "1m", "--interval"}, usage(interval_error)},
        {{"--interval"}, usage(interval_error)},
        {{"--interval", "0"}, usage(interval_error)},
        {{"--interval", "0s"}, usage(interval_error)},
        {{"--interval", "2M"}, usage(interval_error)},
        {{"--interval", "30 s"}, usage(interval_error)},
        {{"--interval", "5124095576030432h"}, usage(interval_error)},
        {{"--interval", "18446744073709551615"}, run(18446744073709551615ull, false)},
        {{"--interval", "--no-monitor"}, usage(interval_error)},
        {{"--interval=30s"}, usage("unknown argument --interval=30s")},
        {{""}, usage("unknown argument ")},
        {{"--help"}, usage("unknown argument --help")},
        {{"List"}, usage("unknown argument List")},
        {{"list"}, CliCommand::List{}},
        {{"list", "x"}, usage("unexpected argument x")},
        {{"remove"}, usage("remove needs a database name")},
        {{"remove", ""}, CliCommand::Remove{""}},
        {{"remove", "--x"}, CliCommand::Remove{"--x"}},
        {{"remove", "a", "b", "c"}, usage("unexpected argument b")},
        {{"add"}, usage("add needs a database name")},
        {{"add", "prod"}, add({"prod", std::nullopt, std::nullopt, false, std::nullopt})},
        {{"add", ""}, add({"", std::nullopt, std::nullopt, false, std::nullopt})},
        {{"add", "--open", "db", "--env", "A", "--env", "B", "--ssh", " me@h ", "--stage", " PROD "},
         add({"db", "B", " me@h ", true, Stage::Prod})},
        {{"add", "db", "--env", "--open"}, add({"db", "--open", std::nullopt, false, std::nullopt})},
        {{"add", "db", "--stage", "staging", "--stage", "dev"}, add({"db", std::nullopt, std::nullopt, false, Stage::Dev})},
        {{"add", "db", "--env"}, usage("--env needs a value")},
        {{"add", "db", "--ssh"}, usage("--ssh needs a jump host ([user@]host[:port])")},
        {{"add", "db", "--stage"}, usage(stage_error)},
        {{"add", "db", "--stage", "production"}, usage(stage_error)},
        {{"add", "db", "-x"}, usage("unknown flag -x")},
        {{"add", "db", "-"}, usage("unknown flag -")},
        {{"add", "db", "--env=X"}, usage("unknown flag --env=X")},
        {{"add", "a", "b"}, usage("unexpected argument b")},
        {{"add", "a", ""}, usage("unexpected argument ")},
        {{"add", "--open", "--env", "X"}, usage("add needs a database name")},
        {{"add", "-x", "b", "c"}, usage("unknown flag -x")},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        EXPECT_EQ(parse_command_line(c.words), c.want) << label;
    }
}

// Trace of the bounds: 5124095576030431h times 3600 is 18446744073709551600, which fits in 64
// bits, while 5124095576030432h and 307445734561825861m overflow and give nullopt. Leading
// whitespace (U+3000 included) and one plus sign are allowed. 0 parses here; the command line
// rejects it separately.
TEST(CommandLine, Interval) {
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"30s", 30},
        {"2m", 120},
        {"1h", 3600},
        {"45", 45},
        {" \t+2m\xE3\x80\x80", 120},
        {"007", 7},
        {"0", 0},
        {"+0m", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"5124095576030431h", 18446744073709551600ull},
        {"5124095576030432h", std::nullopt},
        {"307445734561825861m", std::nullopt},
        {"2M", std::nullopt},
        {"1.5h", std::nullopt},
        {"h", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"+s", std::nullopt},
        {"-s", std::nullopt},
        {"++5", std::nullopt},
        {"30 s", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"5d", std::nullopt},
        {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit is not a digit here
    };
    for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.want) << "[" << c.text << "]";
}

// Surrounding whitespace is trimmed and case is ignored, but only the four exact words match.
TEST(CommandLine, Stage) {
    EXPECT_EQ(parse_stage(" PROD\t"), Stage::Prod);
    EXPECT_EQ(parse_stage("Staging"), Stage::Staging);
    EXPECT_EQ(parse_stage("dev"), Stage::Dev);
    EXPECT_EQ(parse_stage("LOCAL"), Stage::Local);
    EXPECT_EQ(parse_stage("production"), std::nullopt);
    EXPECT_EQ(parse_stage(""), std::nullopt);
    EXPECT_EQ(parse_stage("pr od"), std::nullopt);
}

}  // namespace
