#include "app/add_dialog.h"

#include "config/add_profile.h"
#include "config/config_file.h"
#include "util/utf8.h"

#include <algorithm>
#include <expected>
#include <optional>

namespace kv {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct Pasted {
    std::string url;
    std::optional<std::string> env_name;
};

// The checks a pasted connection's name must pass: only the running
// databases count, since nothing of a pasted string reaches the file unless
// a variable name comes with it.
std::optional<std::string> pasted_name_problem(const App& app, std::string_view name) {
    if (name.empty()) return "database name is empty";
    const bool allowed = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                             return ascii_alnum(c) || c == '.' || c == '_' || c == '-';
                         });
    if (!allowed) return "database name may only contain letters, digits, '.', '_' and '-'";
    for (const auto& db : app.databases)
        if (db.profile.name == name) return "database \"" + std::string(name) + "\" already exists";
    return std::nullopt;
}

// NAME=URL, optionally after "export " and with the URL in one pair of
// quotes, gives the variable name and the URL; anything else is the
// connection string as a whole.
Pasted split_pasted(std::string_view source) {
    std::string_view text = utf8::trim(source);
    if (text.starts_with("export ")) text = utf8::trim(text.substr(7));
    const std::size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
        const std::string_view key = utf8::trim(text.substr(0, eq));
        const bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
                                return ascii_alnum(c) || c == '_';
                            });
        std::string_view value = utf8::trim(text.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
            value = utf8::trim(value.substr(1, value.size() - 2));
        if (key_ok && value.find("://") != std::string_view::npos) return {std::string(value), std::string(key)};
    }
    return {std::string(source), std::nullopt};
}

// The file's entries plus every running database with a variable name, so
// the new name is checked against both.
Config taken_names(const App& app, Config config) {
    for (const auto& db : app.databases) {
        const bool listed = std::any_of(config.databases.begin(), config.databases.end(),
                                        [&](const DatabaseProfile& p) { return p.name == db.profile.name; });
        if (!listed) (void)add_profile(config, db.profile.name, db.profile.env, std::nullopt, std::nullopt);
    }
    return config;
}

std::vector<Effect> refuse(AddDatabaseForm& form, TaskError error) {
    form.status = std::move(error);
    return {};
}

}  // namespace

std::vector<Effect> submit_add_database(App& app, AddSubmit mode) {
    return submit_add_database(app, mode, [] { return load_default_config().value_or(Config{}); });
}

std::vector<Effect> submit_add_database(App& app, AddSubmit mode, const std::function<Config()>& file_config) {
    if (!app.add_form || app.add_form->busy) return {};
    AddDatabaseForm& form = *app.add_form;
    const std::string name(utf8::trim(form.name.text()));
    const std::string source(utf8::trim(form.connection.text()));

    DatabaseCandidate candidate{name, ConnectionSource::Env{source}, std::nullopt, form.stage,
                                mode == AddSubmit::Add, 0};
    if (source.find("://") != std::string::npos || source.find('=') != std::string::npos) {
        // The pasted text is the secret: no message may repeat it.
        if (auto problem = pasted_name_problem(app, name))
            return refuse(form, task_error(TaskErrorKind::BadInvocation, *problem, source));
        Pasted pasted = split_pasted(source);
        candidate.source = ConnectionSource::Url{std::move(pasted.url)};
        candidate.env_name = std::move(pasted.env_name);
    } else {
        Config config = taken_names(app, file_config());
        if (auto added = add_profile(config, name, source, std::nullopt, std::nullopt); !added)
            return refuse(form, task_error(TaskErrorKind::BadInvocation, added.error().what()));
        if (auto resolved = resolve_profile_url(candidate.source); !resolved)
            return refuse(form, std::move(resolved.error()));
    }

    form.busy = true;
    form.status.reset();
    form.submission = app.next_submission++;
    candidate.submission = form.submission;
    return {Effect::CheckNewDatabase{std::move(candidate)}};
}

}  // namespace kv
