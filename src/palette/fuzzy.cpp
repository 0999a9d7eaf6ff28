/*
 * Lower-cases text and splits it into code points, then scores labels by a greedy in-order search.
 * filter_labels lowers the query once and reuses it for every label.
 */
#include "palette/fuzzy.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv::palette {

namespace {

std::u32string lowered_chars(std::string_view text) {
    const std::string lowered = utf8::lower(text);
    std::u32string out;
    for (char32_t c : utf8::chars(lowered)) out += c;
    return out;
}

std::optional<std::int32_t> score_lowered(const std::u32string& query, std::string_view label_text) {
    if (query.empty()) return 0;
    const std::u32string label = lowered_chars(label_text);
    std::int32_t score = 0;
    std::size_t from = 0;
    std::optional<std::size_t> previous;
    for (char32_t q : query) {
        // Searching from just past the last match keeps the matches in order and never reuses a
        // character.
        const std::size_t i = label.find(q, from);
        if (i == std::u32string::npos) return std::nullopt;
        // For query "ob" and label "Open branch": o at 0 earns 3, plus 3 for the start; b at 5
        // earns 3, plus 3 after the space, 12 in all.
        score += previous && i == *previous + 1 ? 5 : 3;
        if (i == 0 || label[i - 1] == U' ') score += 3;
        previous = i;
        from = i + 1;
    }
    return score;
}

}  // namespace

std::optional<std::int32_t> fuzzy_score(std::string_view query, std::string_view label) {
    return score_lowered(lowered_chars(query), label);
}

std::vector<std::size_t> filter_labels(std::span<const std::string_view> labels, std::string_view query) {
    const std::u32string lowered_query = lowered_chars(query);
    std::vector<PaletteMatch> matches;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (auto score = score_lowered(lowered_query, labels[i])) matches.push_back({i, *score});
    // stable_sort with a strictly-greater comparison keeps tied labels in their input order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const PaletteMatch& a, const PaletteMatch& b) { return a.score > b.score; });
    std::vector<std::size_t> out;
    out.reserve(matches.size());
    for (const auto& m : matches) out.push_back(m.item);
    return out;
}

}  // namespace kv::palette
