/*
 * Validates a new database entry and appends it to the Config only after every check has passed,
 * so a failure leaves the list as it was. The name is checked first, then the optional jump host,
 * then the variable name, and last whether the name is already taken. Each check returns its own
 * message at the first problem.
 */
#include "config/add_profile.h"

#include <algorithm>

#include "config/ssh_spec.h"
#include "util/utf8.h"

namespace kv {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool looks_like_connection_string(std::string_view s) {
    return s.find("://") != std::string_view::npos || s.find_first_of("=@") != std::string_view::npos;
}

}  // namespace

Result<void> add_profile(Config& config, std::string_view name, std::string_view env, std::optional<Stage> stage,
                         std::optional<std::string_view> ssh) {
    if (name.empty()) return fail("database name is empty");
    // Counted in bytes; the character check below then admits ASCII only.
    if (name.size() > 64) return fail("database name is longer than 64 characters");
    // Runs before the character check so that a pasted URL gets this hint rather than the generic
    // character message.
    if (looks_like_connection_string(name))
        return fail(
            "that looks like a connection string \xE2\x80\x94 the name is just a label (prod, staging). The URL goes "
            "into an environment variable referenced by --env");
    if (!std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
        return fail("database name may only contain letters, digits, '.', '_' and '-'");
    if (ssh)
        if (auto spec = parse_ssh_spec(*ssh); !spec) return fail("--ssh: " + spec.error());
    if (env.empty()) return fail("environment variable name is empty");
    if (looks_like_connection_string(env))
        return fail(
            "that looks like a connection string \xE2\x80\x94 kavlin stores variable NAMES, never URLs. Export it "
            "first (export MY_DB_URL='postgresql://...'), then reference MY_DB_URL");
    if (!std::all_of(env.begin(), env.end(), [](char c) { return ascii_alnum(c) || c == '_'; }))
        return fail("not a valid environment variable name (letters, digits and '_' only)");
    // The comparison is exact and case-sensitive, so "Prod" and "prod" can both exist.
    for (const auto& db : config.databases)
        if (db.name == name) return fail("database \"" + std::string(name) + "\" already exists (kavlin list)");

    DatabaseProfile profile;
    profile.name = std::string(name);
    profile.env = std::string(env);
    profile.stage = stage;
    // The jump host is stored trimmed, while parse_ssh_spec above was given it as typed.
    if (ssh) profile.ssh = std::string(utf8::trim(*ssh));
    config.databases.push_back(std::move(profile));
    return {};
}

}  // namespace kv
