/*
 * Reads environment variables and turns a ConnectionSource into a connection string.
 * resolve_profile_url returns a Url's text directly, or the Env variable's value when it is valid
 * UTF-8 and not blank, and an EnvMissing error otherwise; learn_secret passes each string that
 * resolves to session_secrets.
 */
#include "config/source.h"

#include <cstdlib>

#include "config/config.h"
#include "sanitize/sanitize.h"
#include "util/utf8.h"

namespace kv {

std::optional<std::string_view> env_var(std::string_view name) {
    // getenv takes a NUL-terminated name, and '=' separates name from value in the environment, so
    // such names cannot be looked up.
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
        return std::nullopt;
    // The view points into the process environment and is invalidated when that variable is
    // changed.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string_view(value);
}

namespace {

std::optional<std::string_view> usable_value(std::string_view name) {
    auto value = env_var(name);
    if (!value || !utf8::valid(*value) || utf8::trim(*value).empty()) return std::nullopt;
    return value;
}

}  // namespace

bool env_var_present(std::string_view name) { return usable_value(name).has_value(); }

std::expected<std::string, TaskError> resolve_profile_url(const ConnectionSource& source) {
    if (const auto* url = source.url()) return url->url;
    // Any source that is not a Url is taken to be an Env.
    const std::string& name = source.env()->name;
    if (auto value = usable_value(name)) return std::string(*value);
    return std::unexpected(task_error(
        TaskErrorKind::EnvMissing,
        "Environment variable " + name +
            " is not set \xE2\x80\x94 export it in the shell that launches kavlin, then restart."));
}

void learn_secret(const ConnectionSource& source) {
    if (auto url = resolve_profile_url(source)) session_secrets().learn(*url);
}

void learn_secrets(const Config& config) {
    // Each profile is resolved through its env variable; unset or blank ones are skipped without
    // an error.
    for (const auto& profile : config.databases) learn_secret(ConnectionSource(ConnectionSource::Env{profile.env}));
}

}  // namespace kv
