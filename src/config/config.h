// The configuration model: what the file holds, with the defaults a missing
// key takes. The file stores variable names, never connection strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class Stage : uint8_t { Prod, Staging, Dev, Local };

// "prod", "staging", "dev" or "local": the word the file uses.
std::string_view serialize_stage(Stage stage);
// "PROD", "STAGING", "DEV" or "LOCAL": the badge.
std::string_view stage_label(Stage stage);
// The stage whose file word is exactly `word`.
std::optional<Stage> stage_from_variant_name(std::string_view word);

// Guesses a stage from a database name: "prod", then "stag", "local" and
// "dev" as substrings after ASCII lower-casing; the first that occurs wins.
std::optional<Stage> infer_stage(std::string_view name);

struct Settings {
    uint64_t interval_seconds = 60;
    uint64_t max_concurrent_checks = 3;
    friend bool operator==(const Settings&, const Settings&) = default;
};

struct UiSettings {
    bool sidebar_detail = true;
    bool bell = false;
    bool pointer = true;
    friend bool operator==(const UiSettings&, const UiSettings&) = default;
};

struct DatabaseProfile {
    std::string name;
    std::string env;
    std::optional<Stage> stage;
    std::optional<std::string> skivo_project;
    bool writes = false;
    std::optional<std::string> ssh;
    friend bool operator==(const DatabaseProfile&, const DatabaseProfile&) = default;
};

// The stage a profile shows: its own, else the one its name suggests.
std::optional<Stage> effective_stage(const DatabaseProfile& profile);

struct Config {
    uint32_t version = 1;
    Settings settings;
    UiSettings ui;
    std::vector<DatabaseProfile> databases;
    friend bool operator==(const Config&, const Config&) = default;
};

// How the SQL tab may write to a database, and how an SQL request may write.
// A database session tells only read-only from the other two; the difference
// between those is the SQL tab's write guard.
enum class WriteMode : uint8_t {
    ReadOnly,
    // Writes run only after the user types the database's name.
    AskFirst,
    WritesOn,
};

WriteMode write_mode(const DatabaseProfile& profile);

}  // namespace kv
