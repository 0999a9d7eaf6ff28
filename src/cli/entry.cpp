/*
 * Turns argv into a CliCommand and dispatches it with std::visit, with one lambda per alternative,
 * returning the chosen command's exit status. The full-screen program is reached only through the
 * run_tui callback, either for a plain run or after a successful add with --open.
 */
#include "cli/entry.h"

#include <vector>

#include "cli/add.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "util/utf8.h"

namespace kv {
namespace {

// Merges the lambdas into one visitor; the deduction guide lets it be built straight from them.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// argv[0] is skipped, and the first word that is not valid UTF-8 ends the parse before any grammar
// runs.
CliCommand parse_argv(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        // The grammar matches UTF-8 words; anything else cannot be a name, a
        // variable or an option, so it is refused outright.
        if (!utf8::valid(word)) return CliCommand::Usage{"argument " + utf8::lossy(word) + " is not valid UTF-8"};
        words.emplace_back(word);
    }
    return parse_command_line(words);
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::string_view version, const RunTui& run_tui) {
    CliCommand command = parse_argv(argc, argv);
    return std::visit(
        Overloaded{
            [&](const CliCommand::Usage& u) {
                write_stderr("kavlin: " + u.message + "\n" + std::string(usage_text()) + "\n");
                // 64 marks a command-line usage error, kept apart from the 0, 1 and 2 that the
                // commands return.
                return 64;
            },
            [&](const CliCommand::Version&) { return cmd_version(version); },
            [&](const CliCommand::DefaultConfig&) { return cmd_default_config(); },
            [&](const CliCommand::List&) { return cmd_list(); },
            [&](const CliCommand::Remove& r) { return cmd_remove(r.name); },
            [&](const CliCommand::Run& r) { return run_tui(r.interval, r.no_monitor, std::nullopt); },
            [&](const CliCommand::Add& a) {
                int status = cmd_add(a.options);
                // The screen opens only after the add returned 0. It gets the new database's name
                // to open, the configured interval and the monitor on.
                if (status == 0 && a.options.open) status = run_tui(std::nullopt, false, a.options.name);
                return status;
            },
        },
        command.value);
}

}  // namespace kv
