// The command palette's rows and what choosing one does. The rows are built
// afresh from the databases whenever they are needed, so the overlay and
// accepting always see the same list.
#pragma once

#include "app/command_bar.h"
#include "app/state.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

struct PaletteAction {
    struct Run {
        Command command;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Tab {
        kv::Tab tab;
        friend bool operator==(const Tab&, const Tab&) = default;
    };
    struct Database {
        std::size_t index = 0;
        friend bool operator==(const Database&, const Database&) = default;
    };
    struct AddDatabase { friend bool operator==(AddDatabase, AddDatabase) = default; };
    struct Help { friend bool operator==(Help, Help) = default; };
    struct Quit { friend bool operator==(Quit, Quit) = default; };

    PaletteAction(Run v) : value(std::move(v)) {}
    PaletteAction(Tab v) : value(v) {}
    PaletteAction(Database v) : value(v) {}
    PaletteAction(AddDatabase v) : value(v) {}
    PaletteAction(Help v) : value(v) {}
    PaletteAction(Quit v) : value(v) {}

    friend bool operator==(const PaletteAction&, const PaletteAction&) = default;

    std::variant<Run, Tab, Database, AddDatabase, Help, Quit> value;
};

struct PaletteItem {
    std::string label;
    PaletteAction action;
    friend bool operator==(const PaletteItem&, const PaletteItem&) = default;
};

// The palette shows at most this many of its matches.
inline constexpr std::size_t PALETTE_MAX_ROWS = 10;

// "switch to {name}" per database in order, then the fixed rows: refresh,
// overview tab, ruvok tab, inspect, queries, indexes, tables, why, add
// database, help, quit.
std::vector<PaletteItem> build_palette_items(std::span<const std::string_view> names);
std::vector<PaletteItem> palette_items(const std::vector<DatabaseState>& databases);

// Indices into `items` of the rows matching `query` (taken as typed), best first.
std::vector<std::size_t> filter_palette(const std::vector<PaletteItem>& items, std::string_view query);

// How many rows the overlay shows for this many matches.
std::size_t palette_shown_rows(std::size_t matches);
// The highlighted row: the selection, held to the last shown row (0 when none).
std::size_t palette_highlighted_row(std::size_t selected, std::size_t shown);

// Opens the palette empty; clears the shared error slot.
std::vector<Effect> open_palette(App& app);

// Runs the typed text as a command (when it parses and the first row is
// highlighted, or nothing matches) or the highlighted row's action, and
// closes the palette; with nothing to run it sets command_error and stays open.
std::vector<Effect> accept_palette(App& app);

}  // namespace kv
