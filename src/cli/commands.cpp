/*
 * Runs the console commands that need no screen and writes their output with raw write calls on
 * the standard descriptors. list and remove read the configuration at config_path through
 * load_config. remove changes the file only through update_config, which holds the save lock while
 * it rereads, edits and replaces the file. Names and errors taken from the file or the command
 * line pass through console_word or console_error before they are printed. A failed write to
 * standard output makes the command return 1.
 */
#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

#include "config/config_file.h"
#include "config/source.h"
#include "cli/console.h"
#include "util/error.h"
#include "util/utf8.h"

namespace kv {
namespace {

// The template --default-config prints; its version and settings values match the defaults in
// Config, Settings and UiSettings, and the database block is all comments.
constexpr std::string_view kDefaultConfig =
    "# kavlin configuration \xE2\x80\x94 ~/.config/kavlin/config.toml\n"
    "# Stores environment-variable NAMES, never connection strings.\n"
    "version = 1\n"
    "\n"
    "[settings]\n"
    "# Seconds between background health checks of every database.\n"
    "interval_seconds = 60\n"
    "# How many ruvok checks may run at once.\n"
    "max_concurrent_checks = 3\n"
    "\n"
    "[ui]\n"
    "# Two rows per database in the sidebar (the second is a dim detail line).\n"
    "sidebar_detail = true\n"
    "# Terminal bell when a database you are not looking at turns critical.\n"
    "bell = false\n"
    "# Ask the terminal for a hand pointer over clickable things (OSC 22).\n"
    "# Works in Ghostty, kitty, WezTerm, foot and xterm; others ignore it.\n"
    "pointer = true\n"
    "\n"
    "# One block per database:\n"
    "# [[databases]]\n"
    "# name = \"production\"\n"
    "# env = \"PROD_DATABASE_URL\"   # the variable holding the connection string\n"
    "# stage = \"prod\"              # prod | staging | dev | local \xE2\x80\x94 badge; inferred from the name when absent\n"
    "# skivo_project = \"acme-api\"  # show this skivo project's branches for the database\n"
    "# writes = false               # true lets the SQL tab write (a PROD badge still asks first)\n"
    "# ssh = \"user@bastion\"         # reach the database through this SSH jump host\n"
    "#                              # ([user@]host[:port] or a ~/.ssh/config alias)\n";

// Shown in the STAGE column when a profile has neither its own stage nor one its name suggests.
constexpr std::string_view kNoStage = "\xE2\x80\x94";

// Loops because write may take only part of the text. An interrupted call is retried, and a
// zero-byte write is reported as EIO because it sets no errno. On false, err holds the cause and
// the text may have been written in part.
bool write_all(int fd, std::string_view text, int& err) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A configuration error as the console shows it: the whole chain, redacted in
// case a connection string was written into the file where a name belongs, and
// a quoted line of the file without its control characters.
int config_failure(const Error& error) {
    // Returns 1 so that every caller can end with it directly.
    write_stderr("kavlin: " + console_error(error.full()) + "\n");
    return 1;
}

// Pads by counted UTF-8 characters rather than bytes; a cell already at or over the width gets no
// padding.
void pad_cell(std::string& line, std::string_view cell, size_t width) {
    line += cell;
    size_t chars = utf8::count(cell);
    if (chars < width) line.append(width - chars, ' ');
}

}  // namespace

std::string_view default_config_text() { return kDefaultConfig; }

bool write_stdout(std::string_view text) {
    int err = 0;
    if (write_all(STDOUT_FILENO, text, err)) return true;
    write_stderr("kavlin: " + Error::os("failed to write to standard output", err).full() + "\n");
    return false;
}

void write_stderr(std::string_view text) {
    int err = 0;
    write_all(STDERR_FILENO, text, err);
}

int cmd_version(std::string_view version) {
    return write_stdout("kavlin " + std::string(version) + "\n") ? 0 : 1;
}

int cmd_default_config() { return write_stdout(kDefaultConfig) ? 0 : 1; }

int cmd_list() {
    auto config = load_config(config_path());
    if (!config) return config_failure(config.error());
    if (config->databases.empty()) {
        return write_stdout(
                   "No databases added yet.\n\n"
                   "Add your current database:\n\n  kavlin add production\n"
                   "\nOr:\n\n  kavlin add production --env PROD_DATABASE_URL\n")
                   ? 0
                   : 1;
    }

    struct Row {
        std::string name;
        std::string_view stage;
        std::string connection;
        std::string_view status;
    };
    std::vector<Row> rows;
    // The header words set the minimum widths: NAME is 4, STAGE is 5 and CONNECTION is 10.
    size_t name_width = 4, stage_width = 5, connection_width = 10;
    for (const auto& db : config->databases) {
        auto stage = effective_stage(db);
        // STATUS is decided by env_var_present for the profile's variable name; the CONNECTION
        // column shows that name, not a connection string.
        Row row{console_word(db.name), stage ? stage_label(*stage) : kNoStage, console_word(db.env),
                env_var_present(db.env) ? "configured" : "env not set"};
        name_width = std::max(name_width, row.name.size());
        stage_width = std::max(stage_width, utf8::count(row.stage));
        connection_width = std::max(connection_width, row.connection.size());
        rows.push_back(std::move(row));
    }

    std::string out;
    // Each line joins four cells with two spaces; only the last column is left unpadded, so lines
    // end without trailing spaces.
    auto line = [&](std::string_view name, std::string_view stage, std::string_view connection,
                    std::string_view status) {
        pad_cell(out, name, name_width);
        out += "  ";
        pad_cell(out, stage, stage_width);
        out += "  ";
        pad_cell(out, connection, connection_width);
        out += "  ";
        out += status;
        out += '\n';
    };
    line("NAME", "STAGE", "CONNECTION", "STATUS");
    for (const auto& row : rows) line(row.name, row.stage, row.connection, row.status);
    return write_stdout(out) ? 0 : 1;
}

int cmd_remove(std::string_view name) {
    std::string path = config_path();
    auto named = [&](const DatabaseProfile& db) { return db.name == name; };
    // The same message serves a name missing at the first read and one that disappeared before the
    // locked update.
    auto not_found = [&] {
        write_stderr("kavlin: no database named \"" + console_word(name) + "\" (kavlin list)\n");
        return 1;
    };
    // A first look without the lock: a name that is not there touches nothing.
    auto config = load_config(path);
    if (!config) return config_failure(config.error());
    if (std::none_of(config->databases.begin(), config->databases.end(), named)) return not_found();

    // The edit clears this when the name is gone under the lock. Its failure makes update_config
    // return before writing, and this flag lets the user see the not-found message instead of that
    // failure's text.
    bool found = true;
    auto saved = update_config(path, [&](Config& fresh) -> Result<void> {
        auto& dbs = fresh.databases;
        auto it = std::find_if(dbs.begin(), dbs.end(), named);
        if (it == dbs.end()) {
            found = false;  // removed by someone else meanwhile
            return fail("no database named");
        }
        dbs.erase(it);
        return {};
    });
    // Tested before saved: when found is false, saved holds the edit's own failure, which would
    // otherwise be printed as a configuration error.
    if (!found) return not_found();
    if (!saved) return config_failure(saved.error());
    // Only the profile entry in the configuration file is removed; this command never sends
    // anything to the database.
    std::string out = "Removed local profile \"" + console_word(name) + "\".\nPostgreSQL was not modified.\n";
    return write_stdout(out) ? 0 : 1;
}

}  // namespace kv
