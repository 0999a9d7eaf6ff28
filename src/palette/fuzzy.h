// Fuzzy matching of a typed query against short labels: a greedy subsequence
// match scored for adjacent characters and word starts, and a stable filter
// that ranks labels by that score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::palette {

// The score of `label` for `query`, both fully lower-cased first, or none
// when the query's characters do not all occur in order. An empty query
// scores 0. Each matched character adds 3, or 5 when it directly follows the
// previous match, and 3 more at the label's start or after a space. Each
// query character takes its first occurrence after the previous match.
std::optional<std::int32_t> fuzzy_score(std::string_view query, std::string_view label);

struct PaletteMatch {
    std::size_t item = 0;
    std::int32_t score = 0;
    friend bool operator==(const PaletteMatch&, const PaletteMatch&) = default;
};

// The indices of the matching labels, best score first; equal scores keep
// the labels' order.
std::vector<std::size_t> filter_labels(std::span<const std::string_view> labels, std::string_view query);

}  // namespace kv::palette
