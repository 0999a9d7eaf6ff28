/*
 * Turns the words after the program name into one CliCommand. parse_command_line picks a branch by
 * the first word. It hands the remaining words of add to parse_add and a leading --interval or
 * --no-monitor to parse_global, and it checks list, remove, --version and --default-config in
 * place. Each branch stops at its first problem and returns a Usage carrying the message, with any
 * quoted word passed through console_word. parse_interval and parse_stage read the values of
 * --interval and --stage.
 */
#include "cli/args.h"

#include <limits>

#include "cli/console.h"
#include "util/utf8.h"

namespace kv {
namespace {

// Returned by usage_text; run_cli prints it below every usage message.
constexpr std::string_view kUsage =
    "usage: kavlin [--interval <dur>] [--no-monitor]\n"
    "       kavlin add <name> [--env <ENV_NAME>] [--stage prod|staging|dev|local]\n"
    "                  [--ssh [user@]host[:port]] [--open]\n"
    "       kavlin list\n"
    "       kavlin remove <name>\n"
    "       kavlin --default-config";

CliCommand::Usage usage(std::string message) { return {std::move(message)}; }

// The options of a plain run may come in any order, and a later --interval overwrites an earlier
// one. --default-config anywhere returns at once and drops the flags already read, so
// "--no-monitor --default-config" prints the template.
CliCommand parse_global(std::span<const std::string> words) {
    CliCommand::Run run;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--no-monitor") {
            run.no_monitor = true;
        } else if (w == "--interval") {
            std::optional<uint64_t> seconds;
            if (i + 1 < words.size()) seconds = parse_interval(words[++i]);
            // A missing value and a zero both land here: parse_interval accepts 0, but a run needs
            // a positive interval.
            if (!seconds || *seconds == 0) return usage("--interval needs a duration like 30s or 2m");
            run.interval = seconds;
        } else if (w == "--default-config") {
            return CliCommand::DefaultConfig{};
        } else {
            return usage("unknown argument " + console_word(w));
        }
    }
    return run;
}

// The one bare word is the name; flags may come before or after it, and a repeated flag keeps its
// last value. A value is always the next word, even one starting with '-', so "--env --open" sets
// env to "--open".
CliCommand parse_add(std::span<const std::string> words) {
    AddOptions opts;
    bool has_name = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool has_next = i + 1 < words.size();
        if (w == "--env") {
            if (!has_next) return usage("--env needs a value");
            opts.env = words[++i];
        } else if (w == "--ssh") {
            if (!has_next) return usage("--ssh needs a jump host ([user@]host[:port])");
            opts.ssh = words[++i];
        } else if (w == "--stage") {
            std::optional<Stage> stage;
            if (has_next) stage = parse_stage(words[++i]);
            if (!stage) return usage("--stage must be one of prod, staging, dev, local");
            opts.stage = stage;
        } else if (w == "--open") {
            opts.open = true;
        } else if (!w.empty() && w[0] == '-') {
            return usage("unknown flag " + console_word(w));
        } else if (has_name) {
            return usage("unexpected argument " + console_word(w));
        } else {
            opts.name = w;
            has_name = true;
        }
    }
    // Reached only when every word is a flag, as in "add --open", because parse_command_line
    // already turned away a bare add.
    if (!has_name) return usage("add needs a database name");
    return CliCommand::Add{std::move(opts)};
}

}  // namespace

std::string_view usage_text() { return kUsage; }

CliCommand parse_command_line(std::span<const std::string> words) {
    // No words: the full-screen program with the configured interval and the monitor on.
    if (words.empty()) return CliCommand::Run{};
    const std::string& first = words[0];
    if (first == "-v" || first == "--version") return CliCommand::Version{};
    if (first == "--default-config") return CliCommand::DefaultConfig{};
    if (first == "list") {
        if (words.size() > 1) return usage("unexpected argument " + console_word(words[1]));
        return CliCommand::List{};
    }
    if (first == "remove") {
        if (words.size() == 1) return usage("remove needs a database name");
        if (words.size() > 2) return usage("unexpected argument " + console_word(words[2]));
        return CliCommand::Remove{words[1]};
    }
    if (first == "add") {
        if (words.size() == 1) return usage("add needs a database name");
        return parse_add(words.subspan(1));
    }
    if (first == "--interval" || first == "--no-monitor") return parse_global(words);
    return usage("unknown argument " + console_word(first));
}

// The unit comes from the last character. "2m" keeps "2" with unit 60 and gives 120, "45" ends in
// a digit and keeps unit 1, and any other last character fails. One leading '+' is allowed, so
// "+30s" is 30, while "-5" fails on the '-' in the digit loop.
std::optional<uint64_t> parse_interval(std::string_view text) {
    std::string_view s = utf8::trim(text);
    if (s.empty()) return std::nullopt;
    uint64_t unit = 1;
    switch (s.back()) {
        case 'h': unit = 3600; s.remove_suffix(1); break;
        case 'm': unit = 60; s.remove_suffix(1); break;
        case 's': unit = 1; s.remove_suffix(1); break;
        default:
            if (s.back() < '0' || s.back() > '9') return std::nullopt;
    }
    // A bare suffix or sign leaves no digits: "s", "+" and "+m" all end here.
    if (s.empty() || s == "+" || s == "-") return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying so the value never wraps: value * 10 + digit fits exactly
        // when value <= (max - digit) / 10.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The same guard for the unit, since a number that fits as seconds can still overflow once
    // scaled to hours.
    if (value > max / unit) return std::nullopt;
    return value * unit;
}

// Trimmed and lower-cased before the exact match against the file words, so " Staging " gives the
// staging stage.
std::optional<Stage> parse_stage(std::string_view text) {
    return stage_from_variant_name(utf8::ascii_lower(utf8::trim(text)));
}

}  // namespace kv
