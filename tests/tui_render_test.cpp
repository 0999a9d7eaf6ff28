// The diffing renderer, played into a headless terminal.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/render.h"
#include "tui/widgets.h"
#include "support/vterm.h"

using namespace kv::tui;
using kv::tui::testing::expected_cell;
using kv::tui::testing::ShownCell;
using kv::tui::testing::VTerminal;

namespace {

std::string flush(Renderer& r) {
    std::string out;
    r.flush(out);
    return out;
}

// Every cell the terminal shows matches the buffer last flushed.
void expect_shows(const VTerminal& vt, const Buffer& buf) {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            const Cell& c = buf.cell(x, y);
            if (c.width == 0) continue;
            ASSERT_EQ(vt.cell(x, y), expected_cell(c)) << "at " << x << "," << y;
        }
}

TEST(Renderer, FirstFrameClearsThenDrawsOnlyNonBlankCells) {
    Renderer r(Rect{0, 0, 10, 3});
    r.buffer().set_string(2, 1, "hi", Style{});
    EXPECT_EQ(flush(r), "\x1b[m\x1b[2J\x1b[2;3Hhi");
}

TEST(Renderer, IdenticalFrameWritesNothing) {
    Renderer r(Rect{0, 0, 20, 4});
    auto draw = [&] {
        r.buffer().set_string(0, 0, "hello", role::title);
        r.buffer().set_string(3, 2, "中文", role::error);
    };
    draw();
    flush(r);
    draw();
    EXPECT_EQ(flush(r), "");
}

TEST(Renderer, OneChangedCellIsOneMoveAndOneCharacter) {
    Renderer r(Rect{0, 0, 10, 3});
    r.buffer().set_string(0, 0, "hello", Style{});
    flush(r);
    r.buffer().set_string(0, 0, "hallo", Style{});
    // The cursor sits after "hello": four columns back is the shortest move.
    EXPECT_EQ(flush(r), "\x1b[4Da");
}

TEST(Renderer, StyleChangesOnlyWhereTheStyleChanges) {
    Renderer r(Rect{0, 0, 12, 1});
    r.buffer().set_string(0, 0, "ab", role::error);
    r.buffer().set_string(2, 0, "cd", role::error.add(Modifier::Bold));
    r.buffer().set_string(4, 0, "ef", Style{});
    // One SGR per run of equal style, and a reset at the end.
    EXPECT_EQ(flush(r), "\x1b[m\x1b[2J\x1b[H\x1b[31mab\x1b[1mcd\x1b[mef");
    r.buffer().set_string(0, 0, "ab", role::error);
    r.buffer().set_string(2, 0, "cd", role::error.add(Modifier::Bold));
    r.buffer().set_string(4, 0, "ef", role::notice);
    EXPECT_EQ(flush(r), "\x1b[2D\x1b[30;43mef\x1b[m");
}

TEST(Renderer, StyleRolesUseTheirSgrCodes) {
    struct Case {
        const char* name;
        Style style;
        const char* sgr;
    };
    const Case cases[] = {
        {"hint", role::hint, "90"},
        {"accent", role::accent, "36"},
        {"ok", role::ok, "32"},
        {"warn", role::warn, "33"},
        {"error", role::error, "31"},
        {"cursor", role::cursor, "37"},
        {"title", role::title, "1"},
        {"placeholder", role::placeholder, "3;90"},
        {"notice", role::notice, "30;43"},
        {"selected", role::selected, "7"},
        {"hovered", role::hovered, "4"},
        {"base branch blue", Style{}.with_fg(Color::Blue), "34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer r(Rect{0, 0, 1, 1});
        r.buffer().set_string(0, 0, "x", c.style);
        EXPECT_EQ(flush(r), std::string("\x1b[m\x1b[2J\x1b[H\x1b[") + c.sgr + "mx\x1b[m");
    }
}

TEST(Renderer, SmallGapsAreRewrittenWhenThatIsShorter) {
    Renderer r(Rect{0, 0, 10, 1});
    r.buffer().set_string(0, 0, "abcdef", Style{});
    flush(r);
    r.buffer().set_string(0, 0, "Xbcdef", Style{});
    r.buffer().set_string(2, 0, "C", Style{});
    // Back to the start is a carriage return; from after X, rewriting "b"
    // (1 byte) beats "\e[C" (3 bytes).
    EXPECT_EQ(flush(r), "\rXbC");
}

TEST(Renderer, ResizeClearsAndRedrawsEverything) {
    Renderer r(Rect{0, 0, 10, 2});
    r.buffer().set_string(0, 0, "keep", Style{});
    flush(r);
    r.resize(Rect{0, 0, 12, 3});
    r.buffer().set_string(0, 0, "keep", Style{});
    EXPECT_EQ(flush(r), "\x1b[2J\x1b[Hkeep");
}

TEST(Renderer, WideCharactersAndTheirHalves) {
    // Replacing halves of wide characters with narrow ones and back, checked
    // against a terminal that started from the same first frame.
    struct Step { std::vector<std::pair<std::uint16_t, std::string>> writes; };
    const std::vector<Step> steps = {
        {{{0, "中文字abc"}}},
        {{{1, "x"}}},          // over the right half of 中
        {{{0, "ab中"}}},        // wide now straddles the old pair
        {{{3, "日"}}},          // over the right half of the new 中 and the next cell
        {{{0, "      "}}},
        {{{5, "é"}}},           // combining mark in the same cell
    };
    Renderer r(Rect{0, 0, 8, 1});
    VTerminal vt(8, 1);
    Buffer shown(Rect{0, 0, 8, 1});
    for (const auto& step : steps) {
        for (const auto& [x, text] : step.writes) shown.set_string(x, 0, text, Style{});
        // The frame draws the accumulated screen.
        for (std::uint16_t x = 0; x < 8; ++x) {
            const Cell& c = shown.cell(x, 0);
            if (c.width > 0) r.buffer().set_string(x, 0, c.symbol, c.style);
        }
        vt.write(flush(r));
        expect_shows(vt, r.shown());
    }
}

TEST(Renderer, LongClustersAreComparedByWhatTheyShow) {
    // Clusters longer than a cell's inline bytes live in each frame's own
    // store, at offsets that differ from frame to frame.
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
    const std::string other_flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
    const std::string accents = "u\xcc\x88\xcc\x81";
    Renderer r(Rect{0, 0, 10, 1});
    r.buffer().set_string(1, 0, flag, Style{});
    flush(r);
    // The same flag, stored after another cluster this time: only the new
    // cluster is written.
    r.buffer().set_string(6, 0, accents, Style{});
    r.buffer().set_string(1, 0, flag, Style{});
    std::string out = flush(r);
    EXPECT_NE(out.find(accents), std::string::npos) << out;
    EXPECT_EQ(out.find(flag), std::string::npos) << out;
    // Another cluster of the same length in the same cell is written.
    r.buffer().set_string(6, 0, accents, Style{});
    r.buffer().set_string(1, 0, other_flag, Style{});
    out = flush(r);
    EXPECT_NE(out.find(other_flag), std::string::npos) << out;
    EXPECT_EQ(out.find(accents), std::string::npos) << out;
}

// ---- property: incremental drawing equals a fresh draw ------------------

struct Op {
    enum Kind { Text, ClearRect, Patch } kind;
    std::uint16_t x, y, w, h;
    std::string text;
    Style style;
};

class Scene {
public:
    explicit Scene(std::uint32_t seed) : rng_(seed) {}

    void mutate() {
        if (ops_.empty() || pick(4) == 0) {
            for (int i = 0, n = 1 + pick(6); i < n; ++i) ops_.push_back(random_op());
            return;
        }
        int changes = 1 + pick(3);
        for (int i = 0; i < changes && !ops_.empty(); ++i) {
            std::size_t k = std::size_t(pick(int(ops_.size())));
            switch (pick(3)) {
            case 0: ops_.erase(ops_.begin() + std::ptrdiff_t(k)); break;
            case 1: ops_[k] = random_op(); break;
            default: ops_[k].style = random_style(); break;
            }
        }
        if (ops_.size() > 40) ops_.erase(ops_.begin(), ops_.begin() + 10);
    }

    void draw(Buffer& buf) const {
        for (const auto& op : ops_) {
            switch (op.kind) {
            case Op::Text: buf.set_string(op.x, op.y, op.text, op.style, op.w); break;
            case Op::ClearRect: Clear{}.render(Rect{op.x, op.y, op.w, op.h}, buf); break;
            case Op::Patch: buf.set_style(Rect{op.x, op.y, op.w, op.h}, op.style); break;
            }
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    Style random_style() {
        Style s;
        if (pick(2)) s.fg = Color(pick(16));
        if (pick(4) == 0) s.bg = Color(pick(16));
        s.modifiers = std::uint8_t(pick(16));
        return s;
    }

    std::string random_text() {
        static const char* const fragments[] = {
            "a", "b", "Z", "7", " ", "  ", "-", "中", "文", "字", "日本", "e\xcc\x81", "\xcc\x81", "o\xcc\x88",
            "─", "│", "█", "…", "\t", "\x1b", "\x7f", "\xc2\x85", "\xff", "\r\n", "ab", "xyz",
            "\xe4\xb8\xad\xcc\x81", "u\xcc\x88\xcc\x81",  // clusters longer than four bytes
            "\u200b", "\u00ad", "\u1160",                    // invisible, some joined by terminals
        };
        std::string t;
        for (int i = 0, n = pick(12); i < n; ++i) t += fragments[pick(int(std::size(fragments)))];
        return t;
    }

    Op random_op() {
        Op op{};
        int k = pick(10);
        op.kind = k < 7 ? Op::Text : k < 9 ? Op::ClearRect : Op::Patch;
        op.x = std::uint16_t(pick(45));
        op.y = std::uint16_t(pick(14));
        op.w = std::uint16_t(pick(4) == 0 ? pick(6) : 1 + pick(40));
        op.h = std::uint16_t(1 + pick(5));
        op.text = random_text();
        op.style = random_style();
        return op;
    }

    std::mt19937 rng_;
    std::vector<Op> ops_;
};

TEST(Renderer, IncrementalFramesShowWhatAFreshDrawShows) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        Scene scene(seed);
        std::uint16_t w = 30, h = 8;
        Renderer live(Rect{0, 0, w, h});
        VTerminal live_vt(w, h);
        std::size_t live_bytes = 0, fresh_bytes = 0;
        for (int frame = 0; frame < 250; ++frame) {
            SCOPED_TRACE(frame);
            if (scene.pick(25) == 0) {
                w = std::uint16_t(1 + scene.pick(44));
                h = std::uint16_t(1 + scene.pick(13));
                live_vt.resize(w, h);
                live.resize(Rect{0, 0, w, h});
            }
            scene.mutate();

            scene.draw(live.buffer());
            std::string out = flush(live);
            live_vt.write(out);
            live_bytes += out.size();

            Renderer fresh(Rect{0, 0, w, h});
            scene.draw(fresh.buffer());
            std::string fresh_out = flush(fresh);
            VTerminal fresh_vt(w, h);
            fresh_vt.write(fresh_out);
            fresh_bytes += fresh_out.size();

            auto a = live_vt.snapshot(), b = fresh_vt.snapshot();
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(a[i], b[i]) << "cell " << i % w << "," << i / w << " after " << ::testing::PrintToString(out);
            ASSERT_NO_FATAL_FAILURE(expect_shows(live_vt, live.shown()));
        }
        // Drawing the difference costs less than drawing every frame afresh.
        EXPECT_LT(live_bytes, fresh_bytes);
    }
}

}  // namespace
