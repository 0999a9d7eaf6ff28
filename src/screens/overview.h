// The overview tab: whether a database is up and whether anything needs
// attention, on one screen, from its last inspect result and monitor state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "health/context.h"
#include "tui/buffer.h"
#include "tui/rect.h"
#include "util/clock.h"

namespace kv::screens {

// One box of the server grid.
struct ServerCard {
    std::string_view label;  // "PostgreSQL", "Connections", "Active", "Size" or "Uptime"
    std::string value;       // "—" when the context lacks it
    friend bool operator==(const ServerCard&, const ServerCard&) = default;
};

enum class CardLevel : std::uint8_t { Ok = 0, Watch = 1, Bad = 2, NoReading = 3 };

// One measured health line of the lower area.
struct OverviewCard {
    std::string value;  // a percentage, a byte size or "—"
    std::string badge;  // the verdict word after the value
    std::string_view label;
    double fraction = 0.0;  // of the 20-cell bar; above 1 fills it
    bool measurable = false;
    CardLevel level = CardLevel::NoReading;
    friend bool operator==(const OverviewCard&, const OverviewCard&) = default;
};

// The version number inside a server's version banner: the first run of
// digits and dots, without trailing dots ("PostgreSQL 16.2 (Debian…)" → 16.2).
std::optional<std::string> version_number(std::string_view text);

// PostgreSQL, Connections, Active, Size, Uptime.
std::array<ServerCard, 5> server_cards(const Context& context);

OverviewCard cache_hit_card(const Context& context);
OverviewCard lock_wait_card(const Context& context);
OverviewCard rollbacks_card(const Context& context);
OverviewCard idle_indexes_card(const Context& context);

// Filled cells of the 20-cell bar: none for a fraction that is not positive,
// at least one for any positive fraction, all 20 from 1 up.
int bar_cells(double fraction);

// Draws the tab into `area` (the tab body); records no hit region.
void draw_overview_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock);

}  // namespace kv::screens
