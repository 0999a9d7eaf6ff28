#include "app/command_bar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::Command;

const std::string verbs = "overview, ruvok, inspect, queries, indexes, tables, why, refresh, ask <question>";

TEST(ParseCommand, VerbsArgumentsAndMessages) {
    struct Case { std::string input; std::expected<Command, std::string> result; };
    const Case cases[] = {
        {"overview", Command{Command::Overview, {}}},
        {"ruvok", Command{Command::Ruvok, {}}},
        {"inspect", Command{Command::Inspect, {}}},
        {"queries", Command{Command::Queries, {}}},
        {"indexes", Command{Command::Indexes, {}}},
        {"tables", Command{Command::Tables, {}}},
        {"  refresh \t", Command{Command::Refresh, {}}},
        {"WHY", Command{Command::Why, {}}},
        {"why now", std::unexpected("`why` takes no arguments")},
        {"WHY now", std::unexpected("`why` takes no arguments")},
        {"", std::unexpected("try: " + verbs)},
        {" \t\xE3\x80\x80", std::unexpected("try: " + verbs)},
        {"ask", std::unexpected("ask needs a question: ask why did checkout get slower?")},
        {"ask   ", std::unexpected("ask needs a question: ask why did checkout get slower?")},
        {"ASK  Why did\t\tCheckout   slow?", Command{Command::Ask, "Why did Checkout slow?"}},
        {"quit", std::unexpected("unknown command `quit` \xE2\x80\x94 try: " + verbs)},
        {"Help me", std::unexpected("unknown command `help` \xE2\x80\x94 try: " + verbs)},
        {"ind", std::unexpected("unknown command `ind` \xE2\x80\x94 try: " + verbs)},
        // Only A-Z are lowered in the verb.
        {"\xC3\x89TAT", std::unexpected("unknown command `\xC3\x89tat` \xE2\x80\x94 try: " + verbs)},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::parse_command(c.input), c.result) << c.input;
}

}  // namespace
