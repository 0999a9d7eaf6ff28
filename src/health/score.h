// The health panel's summary of one inspect context: a score out of 100,
// seven fixed categories with a level and a measured detail each, and counts.
#pragma once

#include "format/format.h"
#include "health/context.h"
#include "task_error/task_error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Levels: 0 ok, 1 warn, 2 critical.
struct HealthCategory {
    std::string_view name;  // one of the seven fixed names
    std::uint8_t level = 0;
    std::string detail;     // a measured value, or "—"
    friend bool operator==(const HealthCategory&, const HealthCategory&) = default;
};

struct CategorySummary {
    std::vector<HealthCategory> categories;  // always seven, in the fixed order
    std::uint64_t unplaced = 0;  // non-suppressed findings that fit no category
    friend bool operator==(const CategorySummary&, const CategorySummary&) = default;
};

struct CategoryLevel {
    std::string_view name;
    std::uint8_t level = 0;
};

// Connections, Cache, Locks, Queries, Indexes, Vacuum, Replication, all at 0.
std::array<CategoryLevel, 7> category_table();

// The category a finding id belongs to, by prefix first, then by exact id.
std::optional<std::string_view> finding_category(const OutsideKey& id);

CategorySummary health_categories(const Context& context, UnixInstant now);

// 100 less 10 per critical, 3 per warn and 1 per other non-suppressed finding,
// never below 0.
int health_score(const std::vector<Finding>& findings);

// "{:.0} ms" below one second, else "{:.1} s".
std::string format_lag(double seconds);

// The wall clock as seconds and nanoseconds since 1970 (0 before it).
UnixInstant unix_instant(std::chrono::system_clock::time_point t);

// Style roles the panel asks for; the screens turn them into colours.
enum class PanelRole : std::uint8_t { Plain, Title, Hint, Ok, Warn, Error };

struct PanelText {
    std::string text;
    PanelRole role = PanelRole::Plain;
    bool bold = false;
    friend bool operator==(const PanelText&, const PanelText&) = default;
};

// "OK", "WARN" or "FAIL" (bold) in its role.
PanelText level_badge(std::uint8_t level);

// What the DATABASE HEALTH panel shows, computed afresh for each frame.
struct HealthPanel {
    // Heading, left: the name (title role), two spaces, the server (hint role).
    std::vector<PanelText> heading_left;
    // Heading, right: "last check: {}" (hint role).
    PanelText heading_right;
    // "DATABASE HEALTH" (hint), three spaces, then "{} / 100" in the score's role.
    std::vector<PanelText> score_line;
    int score = 100;
    CategorySummary summary;  // one table row per category, badge from level_badge
    // An empty line, the counts, the other-findings line, the last error.
    std::vector<PanelText> footer;
};

// None when the database holds no inspect context. `last_run` is when its
// last health-tool run finished, if one has.
std::optional<HealthPanel> health_panel(const Context* context, std::string_view database_name,
                                        std::optional<std::chrono::steady_clock::time_point> last_run,
                                        const std::optional<TaskError>& last_error, UnixInstant wall_now,
                                        std::chrono::steady_clock::time_point mono_now);

}  // namespace kv
