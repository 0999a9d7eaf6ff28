/*
 * Builds the command palette's rows, filters them with the fuzzy matcher, and carries out the
 * chosen row or the typed command. The rows are a "switch to" row per database followed by eleven
 * fixed rows. `accept_palette` rebuilds both the rows and the matches from `app.databases` at
 * accept time. Its match indices therefore line up with what the overlay drew as long as the
 * databases are unchanged in between.
 */
#include "app/palette_items.h"

#include "app/actions.h"
#include "palette/fuzzy.h"
#include "util/utf8.h"

#include <algorithm>

namespace kv {

std::vector<PaletteItem> build_palette_items(std::span<const std::string_view> names) {
    std::vector<PaletteItem> items;
    // Eleven is the number of fixed rows pushed below.
    items.reserve(names.size() + 11);
    for (std::size_t i = 0; i < names.size(); ++i)
        items.push_back({"switch to " + std::string(names[i]), PaletteAction::Database{i}});
    auto run = [](Command::Kind kind) { return PaletteAction::Run{Command{kind, {}}}; };
    items.push_back({"refresh", run(Command::Refresh)});
    items.push_back({"overview tab", PaletteAction::Tab{Tab::Overview}});
    items.push_back({"ruvok tab", PaletteAction::Tab{Tab::HealthTool}});
    items.push_back({"inspect", run(Command::Inspect)});
    items.push_back({"queries", run(Command::Queries)});
    items.push_back({"indexes", run(Command::Indexes)});
    items.push_back({"tables", run(Command::Tables)});
    items.push_back({"why", run(Command::Why)});
    items.push_back({"add database", PaletteAction::AddDatabase{}});
    items.push_back({"help", PaletteAction::Help{}});
    items.push_back({"quit", PaletteAction::Quit{}});
    return items;
}

std::vector<PaletteItem> palette_items(const std::vector<DatabaseState>& databases) {
    std::vector<std::string_view> names;
    names.reserve(databases.size());
    // The views only need to live for the call, because `build_palette_items` copies each name
    // into an owned label.
    for (const auto& db : databases) names.push_back(db.profile.name);
    return build_palette_items(names);
}

std::vector<std::size_t> filter_palette(const std::vector<PaletteItem>& items, std::string_view query) {
    std::vector<std::string_view> labels;
    labels.reserve(items.size());
    // `filter_labels` returns positions in `labels`, which equal positions in `items`.
    for (const auto& item : items) labels.push_back(item.label);
    return palette::filter_labels(labels, query);
}

// For example, 14 matches show 10 rows and 3 matches show 3.
std::size_t palette_shown_rows(std::size_t matches) { return std::min(matches, PALETTE_MAX_ROWS); }

std::size_t palette_highlighted_row(std::size_t selected, std::size_t shown) {
    // For example, selected 12 with 10 shown gives row 9; with none shown it gives 0, which the
    // caller must not use as an index.
    return shown == 0 ? 0 : std::min(selected, shown - 1);
}

std::vector<Effect> open_palette(App& app) {
    // A fresh state clears both the query and the selection.
    app.palette = PaletteState{};
    app.command_error.reset();
    app.mode = UiMode::Palette;
    return {};
}

std::vector<Effect> accept_palette(App& app) {
    if (!app.palette) return {};
    // A copy is taken because `app.palette` is reset further down, before the action runs.
    const PaletteState state = *app.palette;
    const std::vector<PaletteItem> items = palette_items(app.databases);
    const std::vector<std::size_t> matches = filter_palette(items, state.query.text());
    auto command = parse_command(utf8::trim(state.query.text()));

    std::optional<PaletteAction> chosen;
    // For example, a query of "refresh" both parses and matches. With selection 0 the parsed
    // command runs; with the selection moved down, the highlighted row runs instead.
    if (command && (matches.empty() || state.selected == 0)) {
        // Text that parses as a command beats the first row.
        chosen = PaletteAction::Run{std::move(*command)};
    } else if (!matches.empty()) {
        const std::size_t row = palette_highlighted_row(state.selected, palette_shown_rows(matches.size()));
        // The row is a position among the matches, and `matches[row]` maps it back to the item.
        chosen = items[matches[row]].action;
    } else {
        // When the text neither parses nor matches, the parse error is shown, and the palette
        // stays open with its query and selection.
        app.command_error = std::move(command.error());
        return {};
    }

    // Closing first lets actions that set their own mode, such as Help or the add dialog, override
    // the Normal set here.
    app.palette.reset();
    app.command_error.reset();
    app.mode = UiMode::Normal;

    return std::visit(
        [&](auto& action) -> std::vector<Effect> {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, PaletteAction::Run>) {
                return run_command(app, action.command);
            } else if constexpr (std::is_same_v<A, PaletteAction::Tab>) {
                return switch_tab(app, action.tab);
            } else if constexpr (std::is_same_v<A, PaletteAction::Database>) {
                select_database(app, action.index);
                return {};
            } else if constexpr (std::is_same_v<A, PaletteAction::AddDatabase>) {
                open_add_database(app);
                return {};
            } else if constexpr (std::is_same_v<A, PaletteAction::Help>) {
                app.mode = UiMode::Help;
                return {};
            } else {
                // Only Quit reaches this branch, because the other five variant types are handled
                // above.
                app.quit = true;
                return {};
            }
        },
        chosen->value);
}

}  // namespace kv
