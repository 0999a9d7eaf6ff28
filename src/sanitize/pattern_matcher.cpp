/*
 * Builds the Aho–Corasick automaton behind PatternMatcher. Bytes are first folded into classes,
 * one per byte some pattern holds plus class 0 shared by all other bytes, so rows stay narrow. The
 * patterns then go into a temporary trie. A breadth-first pass numbers the states and computes
 * failure links, next_ending_ chains, and edges flagged with kEndsHere. It also fills full rows
 * for the first dense_states_ states, and sparse_step answers for the deeper ones.
 */
#include "sanitize/pattern_matcher.h"

#include <algorithm>
#include <utility>

namespace kv {
namespace {

constexpr std::uint32_t kNoNode = 0xffffffffu;

struct TrieNode {
    std::uint32_t first_child = kNoNode, next_sibling = kNoNode;
    std::uint16_t cls = 0;
    std::int32_t pattern = -1;
};

}  // namespace

// What the full rows may take, in entries of four bytes: every state of a few
// hundred secrets, and the shallow states of many thousands, where a text
// that holds none of them spends nearly all its steps.
constexpr std::size_t kDenseEntries = std::size_t(1) << 20;

PatternMatcher::PatternMatcher(const std::vector<std::string_view>& patterns) : patterns_(patterns.size()) {
    bool present[256] = {};
    for (const auto& p : patterns) {
        longest_ = std::max(longest_, p.size());
        for (unsigned char b : p) present[b] = true;
    }
    // Patterns "ab" and "b" give a→1 and b→2 with classes_ 3. Only when all 256 bytes occur is no
    // class left for absent bytes, so numbering starts at 0.
    std::uint16_t next_class = std::all_of(std::begin(present), std::end(present), [](bool b) { return b; }) ? 0 : 1;
    for (int b = 0; b < 256; ++b)
        if (present[b]) class_of_[b] = next_class++;
    classes_ = std::max<std::uint32_t>(next_class, 1);

    size_t bytes = 0;
    for (const auto& p : patterns) bytes += p.size();
    std::vector<TrieNode> trie(1);
    // The trie holds at most one node per pattern byte plus the root.
    trie.reserve(bytes + 1);
    std::vector<std::uint32_t> root_child(classes_, kNoNode);
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        std::uint32_t n = 0;
        for (unsigned char b : patterns[k]) {
            const std::uint16_t c = class_of_[b];
            // Root children are indexed by class, so depth one needs no sibling walk.
            std::uint32_t child = n == 0 ? root_child[c] : trie[n].first_child;
            if (n != 0)
                while (child != kNoNode && trie[child].cls != c) child = trie[child].next_sibling;
            if (child == kNoNode) {
                child = static_cast<std::uint32_t>(trie.size());
                trie.push_back({kNoNode, kNoNode, c, -1});
                if (n == 0) {
                    root_child[c] = child;
                } else {
                    trie[child].next_sibling = trie[n].first_child;
                    trie[n].first_child = child;
                }
            }
            n = child;
        }
        // A pattern equal to an earlier one replaces that one's index.
        trie[n].pattern = static_cast<std::int32_t>(k);
    }

    const std::size_t count = trie.size();
    // With 40 classes, 1,048,576/40 gives 26,214 dense states, capped at the state count. There is
    // always at least one, so the root is always dense.
    dense_states_ = static_cast<std::uint32_t>(std::min(count, std::max<std::size_t>(1, kDenseEntries / classes_)));
    // A zero entry leads back to the start with no ending.
    dense_.assign(std::size_t(dense_states_) * classes_, 0);
    fail_.assign(count, 0);
    pattern_at_.assign(count, -1);
    next_ending_.assign(count, kNone);
    depth_.assign(count, 0);
    edge_start_.reserve(count + 1);
    edge_class_.reserve(count);
    edge_target_.reserve(count);

    // Breadth first: a state's failure link is shallower, so numbered and
    // finished before it, rows and edges included.
    std::vector<std::uint32_t> trie_node(count);  // by state
    trie_node[0] = 0;
    std::uint32_t numbered = 1;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> kids;
    for (std::uint32_t u = 0; u < count; ++u) {
        edge_start_.push_back(static_cast<std::uint32_t>(edge_class_.size()));
        kids.clear();
        if (u == 0) {
            for (std::uint32_t c = 0; c < classes_; ++c)
                if (root_child[c] != kNoNode) kids.emplace_back(static_cast<std::uint16_t>(c), root_child[c]);
        } else {
            for (std::uint32_t ch = trie[trie_node[u]].first_child; ch != kNoNode; ch = trie[ch].next_sibling)
                kids.emplace_back(trie[ch].cls, ch);
            // Sorting keeps edge_class_ in class order within a state; root children already come
            // in that order.
            std::sort(kids.begin(), kids.end());
        }
        for (auto [c, child] : kids) {
            const std::uint32_t v = numbered++;
            trie_node[v] = child;
            depth_[v] = depth_[u] + 1;
            pattern_at_[v] = trie[child].pattern;
            if (u != 0) {
                const std::uint32_t f = fail_[u];
                // The failure state of v is u's failure state stepped on c, with the flag masked
                // off. That state is shallower, so its row or edges are already complete.
                // Depth-one states keep failure 0.
                fail_[v] = (f < dense_states_ ? dense_[std::size_t(f) * classes_ + c] : sparse_step(f, c)) & kStateMask;
            }
            const std::uint32_t f = fail_[v];
            // next_ending_ points to the nearest failure state where a pattern ends, or inherits
            // that state's chain, so each_ending reaches every pattern ending here.
            next_ending_[v] = pattern_at_[f] >= 0 ? f : next_ending_[f];
            const bool ends = pattern_at_[v] >= 0 || next_ending_[v] != kNone;
            edge_class_.push_back(c);
            edge_target_.push_back(v | (ends ? kEndsHere : 0));
        }
        if (u < dense_states_) {
            std::uint32_t* row = &dense_[std::size_t(u) * classes_];
            // A dense row copies its failure state's finished row and then overwrites its own
            // edges. The root row stays zero for classes without a child.
            if (u != 0) std::copy_n(&dense_[std::size_t(fail_[u]) * classes_], classes_, row);
            for (std::uint32_t e = edge_start_[u]; e < edge_class_.size(); ++e) row[edge_class_[e]] = edge_target_[e];
        }
    }
    edge_start_.push_back(static_cast<std::uint32_t>(edge_class_.size()));
}

// Scans s's edges and otherwise follows failure links until an edge matches or a dense state's row
// answers. This ends because depth falls along the links and the root is dense.
std::uint32_t PatternMatcher::sparse_step(std::uint32_t s, std::uint32_t c) const {
    for (;;) {
        for (std::uint32_t e = edge_start_[s], end = edge_start_[s + 1]; e < end; ++e)
            if (edge_class_[e] == c) return edge_target_[e];
        s = fail_[s];
        if (s < dense_states_) return dense_[std::size_t(s) * classes_ + c];
    }
}

}  // namespace kv
