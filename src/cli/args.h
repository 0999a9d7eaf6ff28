// The command-line grammar: words in, one command out. Pure; the first
// usage error ends the parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace kv {

struct AddOptions {
    // Exactly as typed, possibly empty: add_profile judges it.
    std::string name;
    std::optional<std::string> env;
    // As typed, not trimmed.
    std::optional<std::string> ssh;
    bool open = false;
    std::optional<Stage> stage;
    friend bool operator==(const AddOptions&, const AddOptions&) = default;
};

struct CliCommand {
    struct Run {
        std::optional<uint64_t> interval;
        bool no_monitor = false;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Add {
        AddOptions options;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    struct DefaultConfig {
        friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
    };
    struct Remove {
        std::string name;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Version {
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct Usage {
        std::string message;
        friend bool operator==(const Usage&, const Usage&) = default;
    };

    template <class T>
    CliCommand(T v) : value(std::move(v)) {}

    friend bool operator==(const CliCommand&, const CliCommand&) = default;

    std::variant<Run, Add, List, DefaultConfig, Remove, Version, Usage> value;
};

// The words after the program name, each valid UTF-8.
CliCommand parse_command_line(std::span<const std::string> words);

// "30s", "2m", "1h" or "45": seconds; none when unreadable or out of range.
// Zero is a valid result.
std::optional<uint64_t> parse_interval(std::string_view text);

// A stage word, trimmed and without regard to ASCII case.
std::optional<Stage> parse_stage(std::string_view text);

// Six lines, no newline after the last.
std::string_view usage_text();

}  // namespace kv
