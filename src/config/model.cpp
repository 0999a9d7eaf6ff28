/*
 * Converts Stage to and from its file word and its display label, and chooses a profile's stage
 * and write mode. Both lookups index parallel arrays by the enum's value, so Stage must run 0 to 3
 * in the order prod, staging, dev, local.
 */
#include "config/config.h"

#include "util/utf8.h"

namespace kv {
namespace {

constexpr std::string_view kWords[] = {"prod", "staging", "dev", "local"};
constexpr std::string_view kLabels[] = {"PROD", "STAGING", "DEV", "LOCAL"};

}  // namespace

std::string_view serialize_stage(Stage stage) { return kWords[static_cast<size_t>(stage)]; }
std::string_view stage_label(Stage stage) { return kLabels[static_cast<size_t>(stage)]; }

std::optional<Stage> stage_from_variant_name(std::string_view word) {
    for (size_t i = 0; i < std::size(kWords); ++i)
        if (kWords[i] == word) return static_cast<Stage>(i);
    return std::nullopt;
}

std::optional<Stage> infer_stage(std::string_view name) {
    std::string lowered = utf8::ascii_lower(name);
    // The checks run in this order, so a name holding two words takes the first match: "prod-dev"
    // is Prod and "localdev" is Local, and a substring like "product" also counts as Prod.
    if (lowered.find("prod") != std::string::npos) return Stage::Prod;
    if (lowered.find("stag") != std::string::npos) return Stage::Staging;
    if (lowered.find("local") != std::string::npos) return Stage::Local;
    if (lowered.find("dev") != std::string::npos) return Stage::Dev;
    return std::nullopt;
}

std::optional<Stage> effective_stage(const DatabaseProfile& profile) {
    return profile.stage ? profile.stage : infer_stage(profile.name);
}

// Writes switched off give ReadOnly whatever the stage; only an effective Prod stage, set or
// inferred, gives AskFirst.
WriteMode write_mode(const DatabaseProfile& profile) {
    if (!profile.writes) return WriteMode::ReadOnly;
    return effective_stage(profile) == Stage::Prod ? WriteMode::AskFirst : WriteMode::WritesOn;
}

}  // namespace kv
