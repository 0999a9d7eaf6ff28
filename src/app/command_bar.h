// The command bar's grammar: a verb, and for "ask" a question. The palette
// parses its typed text with the same function.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv {

struct Command {
    enum Kind : std::uint8_t { Overview, Ruvok, Inspect, Queries, Indexes, Tables, Why, Refresh, Ask };
    Kind kind = Overview;
    std::string question;  // Ask only

    friend bool operator==(const Command&, const Command&) = default;
};

// The verbs as the bar's messages list them, in the order the parser knows
// them: "overview, ruvok, …, ask <question>".
std::string verb_list();

// Trims the input, lower-cases the verb's ASCII letters and looks it up
// exactly; the error is a message for the user.
std::expected<Command, std::string> parse_command(std::string_view input);

// `command` when no argument follows the verb, else "`{verb}` takes no arguments".
std::expected<Command, std::string> require_no_arguments(std::span<const std::string_view> arguments,
                                                         std::string_view verb, Command command);

}  // namespace kv
