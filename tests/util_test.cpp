#include "util/error.h"
#include "util/json.h"
#include "util/outside_text.h"
#include "util/utf8.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace utf8 = kv::utf8;

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated 3-byte form is one subpart
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not scalar values
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Valid text on both sides of invalid bytes is kept whole, up to the ends.
        {"caf\xC3\xA9\xFF\xFE\xE2\x82\xAC!", "caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC!"},
        {"\xFFok", "\xEF\xBF\xBDok"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
}

TEST(Utf8, CountTakeSkip) {
    std::string s = "h\xC3\xA9llo\xE2\x80\xA6";  // "héllo…"
    EXPECT_EQ(utf8::count(s), 6u);
    EXPECT_EQ(utf8::take(s, 2), "h\xC3\xA9");
    EXPECT_EQ(utf8::skip(s, 5), "\xE2\x80\xA6");
    EXPECT_EQ(utf8::take(s, 99), s);
    EXPECT_EQ(utf8::count(std::string("a\xFF")), 2u);
}

// Where a text may be cut: never inside a character, and a start of a longer
// text loses a last character its bytes cut short.
TEST(Utf8, CutsFallOnCharacterBoundaries) {
    struct Case {
        std::string_view text;
        size_t n, at_or_before, complete;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"abc", 2, 2, 3},
        {"abc", 9, 3, 3},
        {"a\xC3\xA9", 2, 1, 3},                 // é: the cut falls on its second byte
        {"a\xC3", 1, 1, 1},                     // é cut short after its lead byte
        {"ab\xE4\xB8\xAD", 4, 2, 5},            // 中 whole
        {"ab\xE4\xB8", 3, 2, 2},                // 中 cut short
        {"ab\xF0\x9F\x98\x80", 5, 2, 6},        // an emoji whole
        {"ab\xF0\x9F\x98", 4, 2, 2},            // an emoji cut short
        {"\x80\x80\x80\x80\x80", 4, 1, 5},      // invalid: at most three bytes back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " at " + std::to_string(c.n));
        EXPECT_EQ(kv::utf8::boundary_at_or_before(c.text, c.n), c.at_or_before);
        EXPECT_EQ(kv::utf8::complete_end(c.text), c.complete);
    }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim("\t \xE3\x80\x80x y\xC2\xA0\n"), "x y");
    EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // ZWSP is not White_Space
    EXPECT_EQ(utf8::trim("   "), "");
    EXPECT_EQ(utf8::trim_start("  a "), "a ");
    EXPECT_EQ(utf8::trim_end("  a "), "  a");
}

TEST(Utf8, LowerIsFullUnicode) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"SELECT Ab_9", "select ab_9"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},             // ÉTÉ -> été
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},               // ΣΟ -> σο
        {"\xC4\xB0X", "i\xCC\x87x"},                             // İ -> i + combining dot above
        {"\xE2\x84\xAA", "k"},                                   // Kelvin sign
        {"a\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::lower(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::ascii_lower("\xC3\x89X"), "\xC3\x89x");  // ASCII lowering leaves É alone
}

// Long texts are scanned many bytes at a time: a byte that ends a plain run,
// or breaks validity, is found wherever it falls in a block, and bytes at or
// above 0x80 are never taken for control characters.
TEST(Scanning, EveryPositionOfABlock) {
    struct Piece {
        const char* name;
        std::string bytes;
        std::string read;  // what a string holding it reads as; empty: refused
        bool valid;        // whether a text holding it is valid UTF-8
    };
    const Piece pieces[] = {
        {"an escape", "\\n", "\n", true},
        {"a control character", "\x01", "", true},
        {"the last control character", "\x1F", "", true},
        {"a space", " ", " ", true},
        {"DEL", "\x7F", "\x7F", true},
        {"a two-byte character", "\xC3\xA9", "\xC3\xA9", true},
        {"a stray continuation byte", "\x80", "\x80", false},
        {"a byte never in UTF-8", "\xFF", "\xFF", false},
    };
    for (std::size_t at = 0; at < 70; ++at) {
        const std::string before(at, 'a'), after(70 - at, 'b');
        {
            // A quote ends the text there.
            const std::string doc = "\"" + before + "\"" + after + "\"";
            kv::json::Reader r(doc);
            EXPECT_EQ(r.read_string(), before) << at;
            kv::json::Reader o(doc, 100);
            kv::OutsideText t;
            o.read_outside(t);
            EXPECT_TRUE(t == kv::OutsideText::read(before)) << at;
        }
        for (const auto& p : pieces) {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(at));
            const std::string text = before + p.bytes + after;
            const std::string doc = "\"" + text + "\"";
            kv::json::Reader r(doc);
            kv::json::Reader o(doc, 1000);
            kv::OutsideText t;
            if (p.read.empty()) {
                EXPECT_THROW(r.read_string(), kv::json::detail::Failure);
                EXPECT_THROW(o.read_outside(t), kv::json::detail::Failure);
            } else {
                EXPECT_EQ(r.read_string(), before + p.read + after);
                o.read_outside(t);
                EXPECT_TRUE(t == kv::OutsideText::read(before + p.read + after));
            }
            EXPECT_EQ(utf8::valid(text), p.valid);
            if (!p.valid) {
                EXPECT_EQ(utf8::lossy(text), before + "\xEF\xBF\xBD" + after);
            }
        }
    }
}

TEST(Error, ChainAndOsText) {
    kv::Error e = kv::Error::os("reading /x", ENOENT);
    EXPECT_EQ(e.what(), "reading /x");
    EXPECT_EQ(e.full(), "reading /x: No such file or directory (os error 2)");
    kv::Error outer = std::move(e).context("loading configuration");
    EXPECT_EQ(outer.chain().size(), 3u);
    EXPECT_EQ(outer.full(), "loading configuration: reading /x: No such file or directory (os error 2)");
}
