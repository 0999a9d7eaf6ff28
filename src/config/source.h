// Where a database's connection string comes from: an environment variable
// read at each use, or a string held in memory for the session only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "task_error/task_error.h"

namespace kv {

struct ConnectionSource {
    struct Env {
        std::string name;
        friend bool operator==(const Env&, const Env&) = default;
    };
    // Never written to the configuration file.
    struct Url {
        std::string url;
        friend bool operator==(const Url&, const Url&) = default;
    };

    ConnectionSource(Env e) : value(std::move(e)) {}
    ConnectionSource(Url u) : value(std::move(u)) {}

    bool is_env() const { return std::holds_alternative<Env>(value); }
    const Env* env() const { return std::get_if<Env>(&value); }
    const Url* url() const { return std::get_if<Url>(&value); }

    friend bool operator==(const ConnectionSource&, const ConnectionSource&) = default;

    std::variant<Env, Url> value;
};

// The value of environment variable `name`, as the process sees it now.
// A name the environment cannot hold (empty, with NUL or '=') is unset.
std::optional<std::string_view> env_var(std::string_view name);

// True when the variable is set, valid UTF-8 and not blank.
bool env_var_present(std::string_view name);

// The connection string of `source`: a Url's text unchanged, or the
// variable's value unchanged when env_var_present holds; otherwise an
// EnvMissing error telling the user what to export.
std::expected<std::string, TaskError> resolve_profile_url(const ConnectionSource& source);

struct Config;

// Teaches the session's secrets (session_secrets) the connection string of
// `source`, when it resolves to one: its password is then hidden in every
// outside text, whatever database, branch or tool the text comes from.
void learn_secret(const ConnectionSource& source);
// The same for every configured database whose variable is set.
void learn_secrets(const Config& config);

}  // namespace kv
