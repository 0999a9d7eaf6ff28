// Many byte strings found in one pass over a text (Aho–Corasick): the cost of
// a text is one table step per byte whatever the number of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

class PatternMatcher {
public:
    // `patterns` are distinct and non-empty; a match names its pattern by its
    // index here. Any bytes, valid UTF-8 or not.
    explicit PatternMatcher(const std::vector<std::string_view>& patterns);

    bool empty() const { return patterns_ == 0; }
    std::size_t longest() const { return longest_; }

    // A walk over a text fed byte by byte. feed() moves to the next state
    // and says whether a pattern ends at the byte just fed; each_ending()
    // then names every pattern that ends there.
    using State = std::uint32_t;
    static constexpr State kStart = 0;

    bool feed(State& s, unsigned char byte) const {
        const std::uint32_t c = class_of_[byte];
        std::uint32_t t = s < dense_states_ ? dense_[std::size_t(s) * classes_ + c] : sparse_step(s, c);
        s = t & kStateMask;
        return (t & kEndsHere) != 0;
    }

    // Calls on_end(pattern, length) for every pattern ending in state `s`.
    template <class OnEnd>
    void each_ending(State s, OnEnd on_end) const {
        for (std::uint32_t n = pattern_at_[s] >= 0 ? s : next_ending_[s]; n != kNone; n = next_ending_[n])
            on_end(static_cast<std::size_t>(pattern_at_[n]), static_cast<std::size_t>(depth_[n]));
    }

    // Every occurrence in `text`: on_match(pattern, start, end).
    template <class OnMatch>
    void each_match(std::string_view text, OnMatch on_match) const {
        if (empty()) return;
        State s = kStart;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (feed(s, static_cast<unsigned char>(text[i])))
                each_ending(s, [&](std::size_t p, std::size_t len) { on_match(p, i + 1 - len, i + 1); });
    }

private:
    static constexpr std::uint32_t kEndsHere = 0x80000000u;
    static constexpr std::uint32_t kStateMask = 0x7fffffffu;
    static constexpr std::uint32_t kNone = 0xffffffffu;

    std::uint32_t sparse_step(std::uint32_t s, std::uint32_t c) const;

    std::size_t patterns_ = 0, longest_ = 0;
    std::uint16_t class_of_[256] = {};  // 0: a byte no pattern holds, when there is one
    std::uint32_t classes_ = 1;
    // States are numbered breadth first, so the shallow ones, where a text
    // spends its time, come first and have a full row each; deeper states
    // list their few edges and fall back along their failure links.
    std::uint32_t dense_states_ = 0;
    std::vector<std::uint32_t> dense_;         // dense_states_ rows of classes_ targets
    std::vector<std::uint32_t> edge_start_;    // per state, into edges_; one more at the end
    std::vector<std::uint16_t> edge_class_;    // sorted by class within a state
    std::vector<std::uint32_t> edge_target_;   // flagged with kEndsHere
    std::vector<std::uint32_t> fail_;
    std::vector<std::int32_t> pattern_at_;     // the pattern that ends in each state, or -1
    std::vector<std::uint32_t> next_ending_;   // the nearest shorter suffix state where one ends
    std::vector<std::uint32_t> depth_;
};

}  // namespace kv
