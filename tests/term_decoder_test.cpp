// The input decoder over tables of terminal bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/decoder.h"
#include "support/term_test_util.h"

using namespace kv::term;
using namespace std::chrono_literals;

namespace {

// Short names for the modifier bits keep each table row on one line; cases combine them, as S | A
// | C for all three.
constexpr std::uint8_t S = Modifiers::Shift, A = Modifiers::Alt, C = Modifiers::Control;

// Far above every paste these tables send.
constexpr std::size_t kPasteLimit = 1 << 16;

Event key(KeyCode c, std::uint8_t m = 0) { return Key::of(c, Modifiers(m)); }
Event ch(char32_t c, std::uint8_t m = 0) { return Key::character(c, Modifiers(m)); }
Event fn(std::uint8_t n, std::uint8_t m = 0) { return Key::function(n, Modifiers(m)); }
// Event coordinates are zero-based while terminals count from 1, so a report of column 10, row 5
// is expected as mouse(..., 9, 4).
Event mouse(MouseKind k, MouseButton b, std::uint16_t col, std::uint16_t row, std::uint8_t m = 0) {
    return Mouse{k, b, col, row, Modifiers(m)};
}

// Pulls events until next() gives none. Bytes of a sequence that is still incomplete stay in the
// decoder for a later feed to finish.
std::vector<Event> drain(Decoder& d) {
    std::vector<Event> out;
    while (auto e = d.next()) out.push_back(std::move(*e));
    return out;
}

// Uses a fresh decoder per call and feeds each chunk as its own read. quiet_after ticks a full
// second so that a trailing ESC or unfinished sequence is settled by the quiet time before
// draining.
std::vector<Event> decode(const std::vector<std::string>& chunks, bool quiet_after = false) {
    Decoder d(kPasteLimit);
    for (const auto& c : chunks) d.feed(c);
    if (quiet_after) d.tick(1s);
    return drain(d);
}

// Feeding every byte on its own must decode exactly like one read.
std::vector<Event> decode_bytewise(const std::string& bytes) {
    Decoder d(kPasteLimit);
    // One-byte views split every escape sequence and every multi-byte character at each of its
    // bytes.
    for (char b : bytes) d.feed(std::string_view(&b, 1));
    return drain(d);
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> want;
};

// Each case must decode the same from one read and byte by byte; SCOPED_TRACE puts the case name
// on any failure.
void check_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode({c.bytes}), c.want);
        EXPECT_EQ(decode_bytewise(c.bytes), c.want);
    }
}

// An X10 report is ESC [ M followed by three bytes, each the value plus 32: button code, 1-based
// column, 1-based row. For example x10(0, 10, 5) appends bytes 32, 42 and 37.
std::string x10(int cb, int col1, int row1) {
    return std::string("\x1b[M") + char(cb + 32) + char(col1 + 32) + char(row1 + 32);
}

// Bytes 0x01 to 0x1a come out as Ctrl with a letter, except the ones that mean backspace, tab or
// enter. A combining accent after e gives a second key, one per scalar.
TEST(Decoder, PlainAndControlKeys) {
    check_table({
        {"ascii", "a", {ch('a')}},
        {"upper", "Q", {ch('Q')}},
        {"two-byte utf8", "\xc3\xa9", {ch(U'é')}},
        {"three-byte utf8", "\xe4\xb8\xad", {ch(U'中')}},
        {"four-byte utf8", "\xf0\x9f\x98\x80", {ch(U'😀')}},
        {"one key per scalar", "e\xcc\x81", {ch('e'), ch(0x301)}},
        {"ctrl+c", "\x03", {ch('c', C)}},
        {"ctrl+k", "\x0b", {ch('k', C)}},
        {"ctrl+a", "\x01", {ch('a', C)}},
        {"ctrl+z", "\x1a", {ch('z', C)}},
        {"null", std::string(1, '\0'), {key(KeyCode::Null)}},
        {"del is backspace", "\x7f", {key(KeyCode::Backspace)}},
        {"bs is backspace", "\x08", {key(KeyCode::Backspace)}},
        {"tab", "\t", {key(KeyCode::Tab)}},
        {"cr is enter", "\r", {key(KeyCode::Enter)}},
        {"lf is enter", "\n", {key(KeyCode::Enter)}},
        {"ctrl+backslash", "\x1c", {ch('\\', C)}},
        {"ctrl+underscore", "\x1f", {ch('_', C)}},
        {"several at once", "ab\x03", {ch('a'), ch('b'), ch('c', C)}},
    });
}

// ESC right before a key adds Alt to that key only. Of two ESCs in one read, the first becomes a
// plain Esc and the second prefixes the next key.
TEST(Decoder, AltPrefix) {
    check_table({
        {"alt+a", "\x1b" "a", {ch('a', A)}},
        {"alt+ctrl+c", "\x1b\x03", {ch('c', A | C)}},
        {"alt+backspace", "\x1b\x7f", {key(KeyCode::Backspace, A)}},
        {"alt+enter", "\x1b\r", {key(KeyCode::Enter, A)}},
        {"alt+utf8", "\x1b\xc3\xa9", {ch(U'é', A)}},
        {"alt applies to one key", "\x1b" "ab", {ch('a', A), ch('b')}},
        {"esc esc then a", "\x1b\x1b" "a", {key(KeyCode::Esc), ch('a', A)}},
    });
}

// The second CSI parameter follows xterm's encoding, one plus Shift 1, Alt 2 and Ctrl 4: 5 is
// Ctrl, 2 Shift, 3 Alt, 8 all three. Back-tab always carries Shift.
TEST(Decoder, CursorAndEditingKeys) {
    check_table({
        {"up", "\x1b[A", {key(KeyCode::Up)}},
        {"down", "\x1b[B", {key(KeyCode::Down)}},
        {"right", "\x1b[C", {key(KeyCode::Right)}},
        {"left", "\x1b[D", {key(KeyCode::Left)}},
        {"home", "\x1b[H", {key(KeyCode::Home)}},
        {"end", "\x1b[F", {key(KeyCode::End)}},
        {"ss3 up", "\x1bOA", {key(KeyCode::Up)}},
        {"ss3 home", "\x1bOH", {key(KeyCode::Home)}},
        {"ss3 end", "\x1bOF", {key(KeyCode::End)}},
        {"ctrl+up", "\x1b[1;5A", {key(KeyCode::Up, C)}},
        {"shift+left", "\x1b[1;2D", {key(KeyCode::Left, S)}},
        {"alt+right", "\x1b[1;3C", {key(KeyCode::Right, A)}},
        {"shift+alt+ctrl+down", "\x1b[1;8B", {key(KeyCode::Down, S | A | C)}},
        {"keypad begin", "\x1b[E", {key(KeyCode::KeypadBegin)}},
        {"home ~", "\x1b[1~", {key(KeyCode::Home)}},
        {"insert", "\x1b[2~", {key(KeyCode::Insert)}},
        {"delete", "\x1b[3~", {key(KeyCode::Delete)}},
        {"end ~", "\x1b[4~", {key(KeyCode::End)}},
        {"page up", "\x1b[5~", {key(KeyCode::PageUp)}},
        {"page down", "\x1b[6~", {key(KeyCode::PageDown)}},
        {"rxvt home", "\x1b[7~", {key(KeyCode::Home)}},
        {"rxvt end", "\x1b[8~", {key(KeyCode::End)}},
        {"ctrl+delete", "\x1b[3;5~", {key(KeyCode::Delete, C)}},
        {"backtab", "\x1b[Z", {key(KeyCode::BackTab, S)}},
        {"ctrl+backtab", "\x1b[1;5Z", {key(KeyCode::BackTab, S | C)}},
    });
}

// F1 to F4 come as SS3 P to S or as tilde codes 11 to 14. The tilde codes skip 16 and 22, so F6 is
// 17 and F11 is 23.
TEST(Decoder, FunctionKeys) {
    check_table({
        {"f1 ss3", "\x1bOP", {fn(1)}},
        {"f2 ss3", "\x1bOQ", {fn(2)}},
        {"f3 ss3", "\x1bOR", {fn(3)}},
        {"f4 ss3", "\x1bOS", {fn(4)}},
        {"f1 csi", "\x1b[11~", {fn(1)}},
        {"f4 csi", "\x1b[14~", {fn(4)}},
        {"f5", "\x1b[15~", {fn(5)}},
        {"f6", "\x1b[17~", {fn(6)}},
        {"f7", "\x1b[18~", {fn(7)}},
        {"f8", "\x1b[19~", {fn(8)}},
        {"f9", "\x1b[20~", {fn(9)}},
        {"f10", "\x1b[21~", {fn(10)}},
        {"f11", "\x1b[23~", {fn(11)}},
        {"f12", "\x1b[24~", {fn(12)}},
        {"ctrl+f5", "\x1b[15;5~", {fn(5, C)}},
        {"shift+f5", "\x1b[15;2~", {fn(5, S)}},
        {"ctrl+alt+shift+f5", "\x1b[15;8~", {fn(5, S | A | C)}},
        {"ctrl+f1 csi", "\x1b[1;5P", {fn(1, C)}},
        {"shift+f3 csi", "\x1b[1;2R", {fn(3, S)}},
        {"ctrl+f1 ss3 digit", "\x1bO5P", {fn(1, C)}},
    });
}

// Keys are named by code point. After a colon in the modifier field only a press (1) gives a key,
// while a repeat (2) or release (3) gives nothing. A shifted alternate after the key code is used
// instead, so 49:33 gives '!'. Code 105 with Ctrl stays Ctrl+i rather than Tab.
TEST(Decoder, ModifiedKeysByCode) {
    check_table({
        {"modifyOtherKeys ctrl+enter", "\x1b[27;5;13~", {key(KeyCode::Enter, C)}},
        {"csi u ctrl+enter", "\x1b[13;5u", {key(KeyCode::Enter, C)}},
        {"csi u ctrl+a", "\x1b[97;5u", {ch('a', C)}},
        {"csi u shift+a", "\x1b[97;2u", {ch('A', S)}},
        {"csi u shifted alternate", "\x1b[49:33;2u", {ch('!', S)}},
        {"csi u shift+tab", "\x1b[9;2u", {key(KeyCode::BackTab, S)}},
        {"csi u esc", "\x1b[27u", {key(KeyCode::Esc)}},
        {"csi u alt+backspace", "\x1b[127;3u", {key(KeyCode::Backspace, A)}},
        {"modifyOtherKeys ctrl+i", "\x1b[27;5;105~", {ch('i', C)}},
        {"csi u repeat dropped", "\x1b[97;1:2u", {}},
        {"csi u release dropped", "\x1b[97;5:3u", {}},
        {"release of arrow dropped", "\x1b[1;1:3A", {}},
        {"csi u press kept", "\x1b[97;1:1u", {ch('a')}},
    });
}

// In SGR codes the low bits pick the button; 4, 8 and 16 add Shift, Alt and Ctrl; 32 marks motion
// and 64 the wheel. So 35 is motion with no button (a Move), and 80 is Ctrl with wheel up. Final M
// presses and m releases. The urxvt and X10 forms add 32, with 3 meaning release, so the X10
// corner byte 0xff is 223, which is column 222.
TEST(Decoder, Mouse) {
    using K = MouseKind;
    using B = MouseButton;
    check_table({
        {"sgr press left", "\x1b[<0;10;5M", {mouse(K::Press, B::Left, 9, 4)}},
        {"sgr release left", "\x1b[<0;10;5m", {mouse(K::Release, B::Left, 9, 4)}},
        {"sgr press middle", "\x1b[<1;1;1M", {mouse(K::Press, B::Middle, 0, 0)}},
        {"sgr press right", "\x1b[<2;3;4M", {mouse(K::Press, B::Right, 2, 3)}},
        {"sgr release right", "\x1b[<2;3;4m", {mouse(K::Release, B::Right, 2, 3)}},
        {"sgr drag left", "\x1b[<32;5;6M", {mouse(K::Drag, B::Left, 4, 5)}},
        {"sgr drag right", "\x1b[<34;5;6M", {mouse(K::Drag, B::Right, 4, 5)}},
        {"sgr move", "\x1b[<35;80;24M", {mouse(K::Move, B::Left, 79, 23)}},
        {"sgr wheel up", "\x1b[<64;2;2M", {mouse(K::WheelUp, B::Left, 1, 1)}},
        {"sgr wheel down", "\x1b[<65;2;2M", {mouse(K::WheelDown, B::Left, 1, 1)}},
        {"sgr wheel left", "\x1b[<66;2;2M", {mouse(K::WheelLeft, B::Left, 1, 1)}},
        {"sgr wheel right", "\x1b[<67;2;2M", {mouse(K::WheelRight, B::Left, 1, 1)}},
        {"sgr shift", "\x1b[<4;1;1M", {mouse(K::Press, B::Left, 0, 0, S)}},
        {"sgr alt", "\x1b[<8;1;1M", {mouse(K::Press, B::Left, 0, 0, A)}},
        {"sgr ctrl", "\x1b[<16;1;1M", {mouse(K::Press, B::Left, 0, 0, C)}},
        {"sgr ctrl+wheel", "\x1b[<80;1;1M", {mouse(K::WheelUp, B::Left, 0, 0, C)}},
        {"sgr coordinates clamp", "\x1b[<0;70000;99999999999M", {mouse(K::Press, B::Left, 65535, 65535)}},
        {"sgr zero coordinates", "\x1b[<0;0;0M", {mouse(K::Press, B::Left, 0, 0)}},
        {"sgr extra buttons dropped", "\x1b[<128;1;1M", {}},
        {"sgr missing field dropped", "\x1b[<0;1M", {}},
        {"urxvt press", "\x1b[32;10;5M", {mouse(K::Press, B::Left, 9, 4)}},
        {"urxvt release", "\x1b[35;10;5M", {mouse(K::Release, B::Left, 9, 4)}},
        {"urxvt move", "\x1b[67;300;200M", {mouse(K::Move, B::Left, 299, 199)}},
        {"urxvt wheel", "\x1b[97;1;1M", {mouse(K::WheelDown, B::Left, 0, 0)}},
        {"x10 press", x10(0, 10, 5), {mouse(K::Press, B::Left, 9, 4)}},
        {"x10 press right", x10(2, 1, 1), {mouse(K::Press, B::Right, 0, 0)}},
        {"x10 release", x10(3, 10, 5), {mouse(K::Release, B::Left, 9, 4)}},
        {"x10 drag middle", x10(33, 3, 3), {mouse(K::Drag, B::Middle, 2, 2)}},
        {"x10 wheel up", x10(64, 3, 3), {mouse(K::WheelUp, B::Left, 2, 2)}},
        {"x10 far corner", std::string("\x1b[M ") + char(0xff) + char(0xff), {mouse(K::Press, B::Left, 222, 222)}},
        {"x10 then key", x10(0, 1, 1) + "q", {mouse(K::Press, B::Left, 0, 0), ch('q')}},
    });
}

// Everything between the markers is text, escape sequences and control bytes included. Invalid
// UTF-8 becomes the replacement character's bytes, and an end marker with no open paste is
// swallowed.
TEST(Decoder, BracketedPaste) {
    check_table({
        {"one paste", "\x1b[200~hello\nworld\x1b[201~", {Paste{"hello\nworld"}}},
        {"empty paste", "\x1b[200~\x1b[201~", {Paste{""}}},
        {"sequences inside are raw text", "\x1b[200~a\x1b[Ab\x03\x1b[201~", {Paste{"a\x1b[Ab\x03"}}},
        {"invalid utf8 replaced", "\x1b[200~a\xff" "b\x1b[201~", {Paste{"a\xef\xbf\xbd" "b"}}},
        {"keys around", "x\x1b[200~p\x1b[201~y", {ch('x'), Paste{"p"}, ch('y')}},
        {"lone end marker dropped", "\x1b[201~z", {ch('z')}},
    });
}

// The markers and the text arrive split across reads. While the paste is open, timeout() has
// nothing pending, so the ten-second tick cannot turn the trailing ESC into a key; that ESC then
// begins the end marker.
TEST(Decoder, PasteSpansReadsAndNeverTimesOut) {
    Decoder d(kPasteLimit);
    d.feed("\x1b[20");
    d.feed("0~first li");
    d.feed("ne\r\nsecond\x1b");
    EXPECT_FALSE(d.timeout());
    d.tick(10s);
    EXPECT_FALSE(d.has_events());
    d.feed("[20");
    d.feed("1~!");
    EXPECT_EQ(drain(d), (std::vector<Event>{Paste{"first line\r\nsecond"}, ch('!')}));
}

// With a limit of 8, text up to 8 bytes is kept, and longer text comes out as an empty Paste with
// its byte count. An unfinished marker followed by another byte is plain text: 1234, four marker
// bytes and x make 9.
TEST(Decoder, APasteLongerThanTheLimitIsCountedNotHeld) {
    constexpr size_t limit = 8;
    const std::string start = "\x1b[200~", end = "\x1b[201~";
    struct PasteCase {
        const char* name;
        std::string text;
        Event want;
    };
    const std::vector<PasteCase> cases = {
        {"one below", "1234567", Paste{"1234567"}},
        {"at the limit", "12345678", Paste{"12345678"}},
        {"one above", "123456789", Paste{"", 9}},
        {"the marker's first bytes inside are text", "1234\x1b[20x", Paste{"", 9}},
        {"a marker's start fits at the limit", "1234\x1b[20", Paste{"1234\x1b[20"}},
        {"far above", std::string(1000, 'p'), Paste{"", 1000}},
    };
    // Chunks of 1, 2, 5, 7 and 4096 bytes cut the markers and the text at different points, and
    // each chunk size must give the same events.
    for (const auto& c : cases)
        for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            Decoder d(limit);
            const std::string bytes = start + c.text + end + "k";
            for (size_t i = 0; i < bytes.size(); i += chunk) d.feed(std::string_view(bytes).substr(i, chunk));
            EXPECT_EQ(drain(d), (std::vector<Event>{c.want, ch('k')}));
        }

    // A paste whose end never comes holds no more than the limit while it lasts.
    Decoder d(limit);
    d.feed(start);
    // Each feed adds 14 bytes ending in four that may begin the end marker, so at most 8 + 6 - 1 =
    // 13 bytes are held. After 1000 feeds, the final 1~ completes a marker from the last four
    // bytes, leaving 14000 - 4 = 13996 bytes of text.
    for (int i = 0; i < 1000; ++i) {
        d.feed("0123456789\x1b[20");
        ASSERT_LE(d.paste_held(), limit + end.size() - 1);
    }
    EXPECT_FALSE(d.has_events());
    d.feed("1~");
    // The last marker's start ended the paste; every other one was text.
    EXPECT_EQ(drain(d), (std::vector<Event>{Paste{"", 1000 * 14 - 4}}));
}

// Replies and sequences with no event, including strings ended by BEL or ESC backslash and
// 300-digit parameters, are consumed through their last byte.
TEST(Decoder, OtherSequencesAreSwallowedWhole) {
    // Each is followed by "q": only the q may come out.
    std::vector<Case> cases = {
        {"focus in", "\x1b[I", {}},
        {"focus out", "\x1b[O", {}},
        {"device attributes reply", "\x1b[?1;2c", {}},
        {"secondary attributes reply", "\x1b[>41;354;0c", {}},
        {"cursor position report", "\x1b[12;40R", {}},
        {"unknown tilde code", "\x1b[99~", {}},
        {"unknown final", "\x1b[1;5X", {}},
        {"with intermediate", "\x1b[0 q", {}},
        {"osc ended by bel", "\x1b]11;rgb:0000/0000/0000\x07", {}},
        {"osc ended by st", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {}},
        {"dcs", "\x1bP1$r0m\x1b\\", {}},
        {"apc", "\x1b_Gi=1;OK\x1b\\", {}},
        {"unknown ss3", "\x1bOz", {}},
        {"overlong parameters", "\x1b[" + std::string(300, '1') + "A", {}},
    };
    // The trailing q shows where each sequence ends: eating it, or leaking a byte before it,
    // changes the events.
    for (auto& c : cases) {
        c.bytes += "q";
        c.want.push_back(ch('q'));
    }
    check_table(cases);
}

// A bad UTF-8 sequence is dropped without eating the valid byte after it. A CSI or OSC broken off
// by ESC, CAN or a control byte is dropped, and the byte that broke it is decoded on its own.
TEST(Decoder, BrokenInputIsDropped) {
    check_table({
        {"stray continuation byte", "\x80" "a", {ch('a')}},
        {"invalid lead byte", "\xff" "a", {ch('a')}},
        {"truncated sequence then ascii", "\xc3(", {ch('(')}},
        {"truncated three-byte", "\xe2\x82" "a", {ch('a')}},
        {"overlong encoding", "\xc0\xaf" "a", {ch('a')}},
        {"surrogate", "\xed\xa0\x80" "a", {ch('a')}},
        {"above U+10FFFF", "\xf4\x90\x80\x80" "a", {ch('a')}},
        {"csi cut by a new escape", "\x1b[1;\x1b[A", {key(KeyCode::Up)}},
        {"csi cancelled by CAN", "\x1b[1\x18" "a", {ch('a')}},
        {"csi cut by a control byte", "\x1b[1\r", {key(KeyCode::Enter)}},
        {"osc cut by a new escape", "\x1b]0;title\x1b[B", {key(KeyCode::Down)}},
    });
}

// timeout() gives the quiet time still to wait, 50ms and then 30ms after a 20ms tick. Once the
// full 50ms has passed, the ESC comes out as Esc and nothing is pending.
TEST(Decoder, LoneEscapeNeedsQuietTime) {
    Decoder d(kPasteLimit, 50ms);
    EXPECT_FALSE(d.timeout());
    d.feed("\x1b");
    EXPECT_FALSE(d.has_events());
    ASSERT_TRUE(d.timeout());
    EXPECT_EQ(*d.timeout(), 50ms);
    d.tick(20ms);
    EXPECT_EQ(*d.timeout(), 30ms);
    EXPECT_FALSE(d.has_events());
    d.tick(30ms);
    EXPECT_EQ(drain(d), std::vector<Event>{key(KeyCode::Esc)});
    EXPECT_FALSE(d.timeout());
}

TEST(Decoder, EscapeTimeoutAgainstAlt) {
    // Bytes arriving before the timeout continue the sequence, however they
    // are split; the quiet time restarts with every read.
    Decoder d(kPasteLimit, 50ms);
    d.feed("\x1b");
    d.tick(40ms);
    d.feed("[");
    d.tick(40ms);
    d.feed("1;5");
    d.tick(40ms);
    d.feed("A");
    EXPECT_EQ(drain(d), std::vector<Event>{key(KeyCode::Up, C)});

    d.feed("\x1b");
    d.tick(40ms);
    d.feed("x");
    EXPECT_EQ(drain(d), std::vector<Event>{ch('x', A)});

    // Split across two reads and followed by quiet time, each ESC is a plain Esc. An introducer
    // left alone when the time runs out comes out as Alt with that byte.
    EXPECT_EQ(decode({"\x1b", "\x1b"}, true), (std::vector<Event>{key(KeyCode::Esc), key(KeyCode::Esc)}));
    EXPECT_EQ(decode({"\x1b["}, true), std::vector<Event>{ch('[', A)});
    EXPECT_EQ(decode({"\x1bO"}, true), std::vector<Event>{ch('O', A)});
    EXPECT_EQ(decode({"\x1bP"}, true), std::vector<Event>{ch('P', A)});
    EXPECT_EQ(decode({"\x1b]"}, true), std::vector<Event>{ch(']', A)});
}

// A sequence that is longer than its introducer but unfinished when the quiet time passes gives no
// event at all. The decoder then reads the next byte afresh.
TEST(Decoder, UnfinishedSequenceIsDroppedAfterQuietTime) {
    for (std::string partial : {"\x1b[1;5", "\x1b]0;unterminated title", "\x1b[M!", "\x1bO5", "\x1b\xe4\xb8"}) {
        SCOPED_TRACE(partial);
        Decoder d(kPasteLimit);
        d.feed(partial);
        d.tick(1s);
        EXPECT_FALSE(d.has_events());
        d.feed("a");
        EXPECT_EQ(drain(d), std::vector<Event>{ch('a')});
    }
}

// The stream holds eight events: a, Ctrl+Up, 中, a mouse move, a paste, Ctrl+F5, F1 and an X10
// press. Each pair i ≤ j cuts it into three reads, and the middle read is empty when i equals j.
TEST(Decoder, SequencesSplitAnywhere) {
    // Every split point of a mixed stream gives the same events.
    std::string stream = "a\x1b[1;5A\xe4\xb8\xad\x1b[<35;10;5M\x1b[200~p\xc3\xa9\x1b[201~\x1b[15;5~\x1bOP" + x10(0, 2, 2);
    auto whole = decode({stream});
    ASSERT_EQ(whole.size(), 8u);
    for (size_t i = 1; i < stream.size(); ++i)
        for (size_t j = i; j < stream.size(); ++j)
            ASSERT_EQ(decode({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), whole)
                << "split at " << i << "," << j;
}

}  // namespace
