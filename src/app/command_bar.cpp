/*
 * Parses the command bar's typed text into a Command. The text is trimmed and split at runs of
 * Unicode white space. The first word, with its ASCII letters lower-cased, is matched against a
 * fixed table of verbs that take no arguments, while "ask" joins the remaining words into its
 * question. Each failure is a message for the user that ends with the verb list built from that
 * same table, so the list and the parser name the same verbs.
 */
#include "app/command_bar.h"

#include "util/utf8.h"

#include <array>
#include <utility>
#include <vector>

namespace kv {

namespace {

// Splits at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    // `at` is where the code point starts, so a word ends right before the first space after it; a
    // byte the decoder yields nothing for counts as part of a word, never as a separator.
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto c = utf8::decode(text, pos);
        const bool space = c && utf8::is_white_space(*c);
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // A last word with no space after it is flushed here, so "ask why" gives two words.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Table order is both the lookup order and the order verb_list prints the verbs in.
constexpr std::array<std::pair<std::string_view, Command::Kind>, 8> plain_verbs = {{
    {"overview", Command::Overview},
    {"ruvok", Command::Ruvok},
    {"inspect", Command::Inspect},
    {"queries", Command::Queries},
    {"indexes", Command::Indexes},
    {"tables", Command::Tables},
    {"why", Command::Why},
    {"refresh", Command::Refresh},
}};

}  // namespace

std::string verb_list() {
    std::string list;
    for (const auto& [word, kind] : plain_verbs) list.append(word).append(", ");
    return list + "ask <question>";
}

std::expected<Command, std::string> require_no_arguments(std::span<const std::string_view> arguments,
                                                         std::string_view verb, Command command) {
    if (!arguments.empty()) return std::unexpected("`" + std::string(verb) + "` takes no arguments");
    return command;
}

std::expected<Command, std::string> parse_command(std::string_view input) {
    const std::vector<std::string_view> all = words(utf8::trim(input));
    if (all.empty()) return std::unexpected("try: " + verb_list());
    const std::string verb = utf8::ascii_lower(all.front());
    const std::span<const std::string_view> arguments(all.begin() + 1, all.end());
    for (const auto& [word, kind] : plain_verbs)
        if (verb == word) return require_no_arguments(arguments, verb, Command{kind, {}});
    if (verb == "ask") {
        if (arguments.empty()) return std::unexpected("ask needs a question: ask why did checkout get slower?");
        std::string question;
        // Words are rejoined with single spaces, so "ask why   slow" gives the question "why
        // slow".
        for (std::string_view word : arguments) {
            if (!question.empty()) question += ' ';
            question += word;
        }
        return Command{Command::Ask, std::move(question)};
    }
    return std::unexpected("unknown command `" + verb + "` \xE2\x80\x94 try: " + verb_list());
}

}  // namespace kv
