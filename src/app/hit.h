// Clickable rectangles of the last drawn frame and what a click on each means.
// Drawing fills the list; the update step hit-tests mouse events against it.
#pragma once

#include "app/state_enums.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv {

struct HitTarget {
    enum class Kind : std::uint8_t {
        Database = 0,      // index into databases
        AddDatabase = 1,
        View = 2,          // a HealthView
        Tab = 3,           // a Tab
        Branch = 4,        // index into the database's branch list
        SchemaRow = 5,     // row index
        TableRow = 6,      // row index
        Commands = 7,
        PaletteRow = 8,    // row index among the rows shown
        TestButton = 9,
        AddButton = 10,
        CancelButton = 11,
    };
    Kind kind = Kind::Database;
    // The index, or the one-byte value of the HealthView or Tab; 0 for kinds
    // without a payload, so equality compares kind and payload alike.
    std::size_t payload = 0;

    static HitTarget database(std::size_t i) { return {Kind::Database, i}; }
    static HitTarget add_database() { return {Kind::AddDatabase, 0}; }
    static HitTarget view(HealthView v) { return {Kind::View, static_cast<std::size_t>(v)}; }
    static HitTarget tab(Tab t) { return {Kind::Tab, static_cast<std::size_t>(t)}; }
    static HitTarget branch(std::size_t i) { return {Kind::Branch, i}; }
    static HitTarget schema_row(std::size_t i) { return {Kind::SchemaRow, i}; }
    static HitTarget table_row(std::size_t i) { return {Kind::TableRow, i}; }
    static HitTarget commands() { return {Kind::Commands, 0}; }
    static HitTarget palette_row(std::size_t i) { return {Kind::PaletteRow, i}; }
    static HitTarget test_button() { return {Kind::TestButton, 0}; }
    static HitTarget add_button() { return {Kind::AddButton, 0}; }
    static HitTarget cancel_button() { return {Kind::CancelButton, 0}; }

    HealthView as_view() const { return static_cast<HealthView>(payload); }
    Tab as_tab() const { return static_cast<Tab>(payload); }

    friend bool operator==(const HitTarget&, const HitTarget&) = default;
};

struct HitRegion {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    HitTarget target;
    friend bool operator==(const HitRegion&, const HitRegion&) = default;
};

// A region whose right and bottom edges are cut at 65535. Sizes are taken
// wide so callers can pass sums without wrapping first.
HitRegion make_hit_region(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                          HitTarget target);

// The first region in list order that contains the cell.
std::optional<HitTarget> hit_test(const std::vector<HitRegion>& regions, std::uint16_t column, std::uint16_t row);

}  // namespace kv
