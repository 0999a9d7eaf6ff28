// A text that came from outside the program (a server, a companion tool, ssh,
// the system), held as it was read. It has no way to a string of its own:
// the redaction unit's shown() is the only way to a screen or the console, so
// a text that did not pass through it cannot be drawn by mistake.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// How far past its bound an outside text is read, so that a secret straddling
// the bound (one up to the bound's own length) is found whole before the cut.
// Texts are held at this length until they are shown, so it stays at twice the
// bound: a report of many long texts would otherwise hold four times what a
// screen can show of them.
constexpr std::size_t outside_window(std::size_t bound) { return 2 * bound; }

// No cut: a text of the program's own making that may quote outside text.
inline constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

namespace sanitize_detail {
struct RawAccess;
}

class OutsideText {
public:
    // Proof of being the way out: only the redaction unit can make one.
    class Key {
        Key() = default;
        friend struct sanitize_detail::RawAccess;
    };

    // One run of text as it was read: `window` its start, up to
    // outside_window(bound) bytes (it may end inside a character), `length`
    // the whole text's length, `bound` the most of it a screen may show.
    struct Part {
        std::string window;
        std::size_t length = 0;
        std::size_t bound = kNoBound;
        friend bool operator==(const Part&, const Part&) = default;
    };

    OutsideText() = default;
    // A text read as `window` of a text `length` bytes long.
    OutsideText(std::string_view window, std::size_t length, std::size_t bound);
    // A text read whole: of it is kept what outside_window(bound) allows.
    static OutsideText read(std::string_view text, std::size_t bound = kNoBound);

    // Another text shown after this one (a text of the program's own making
    // goes in as read(...)).
    OutsideText& append(const OutsideText& more);
    OutsideText& append(std::string_view own) { return append(read(own)); }
    friend OutsideText operator+(OutsideText a, const OutsideText& b) { return std::move(a.append(b)); }
    friend OutsideText operator+(OutsideText a, std::string_view b) { return std::move(a.append(b)); }
    friend OutsideText operator+(std::string_view a, const OutsideText& b) { return read(a).append(b); }

    // Hidden as well when shown: a secret the session may not know (the
    // connection string an attempt used).
    OutsideText& hiding(std::string_view secret);

    bool empty() const;
    // The whole text's length in bytes, as it was sent.
    std::size_t length() const;
    // Whether the text is exactly `word`, one of the program's own words.
    bool is(std::string_view word) const;

    // The raw bytes, for the way out alone.
    std::span<const Part> parts(Key) const;
    const std::optional<std::string>& secret(Key) const;

    // What the way out last made of the text and for which generation of
    // which secret set (none yet while `set` is null): showing an unchanged
    // text again redacts nothing. A text shown exactly as it was read, as
    // most are, keeps no second copy: `text` is then null.
    struct Shown {
        const void* set = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> text;
    };
    Shown memo(Key) const;
    void remember(Key, Shown shown) const;

    friend bool operator==(const OutsideText& a, const OutsideText& b);

private:
    // What few texts have: parts appended, a secret of their own.
    struct Extra {
        std::vector<Part> more;
        std::optional<std::string> secret;
    };
    // Kept small: a list of many branches holds several texts each. A text
    // read in one piece, as most are, holds it in `one`; once another part
    // is appended, every part is in `extra->more`. The memo's lock is one of
    // a few shared by every text.
    struct Body {
        Part one;
        std::unique_ptr<Extra> extra;
        mutable Shown shown;
        std::span<const Part> parts() const {
            if (extra && !extra->more.empty()) return extra->more;
            return one.length > 0 ? std::span<const Part>(&one, 1) : std::span<const Part>();
        }
    };
    // Shared by copies, so that a text held in several places is redacted
    // once per generation; changed only while it is being made.
    Body& own();
    std::shared_ptr<Body> body_;
};

// A key or word from outside the program that the logic matches, sorts and
// counts by, and that no screen or console ever shows (a finding's id and
// severity): it has no way out at all, not even through the redaction unit.
// Kept to its bound; one cut there is never one of the program's words.
class OutsideKey {
public:
    OutsideKey() = default;
    // A key read as `kept`, the start of one `length` bytes long.
    OutsideKey(std::string_view kept, std::size_t length) : bytes_(kept), length_(std::max(length, kept.size())) {}
    static OutsideKey read(std::string_view text, std::size_t bound = kNoBound) {
        return OutsideKey(text.substr(0, std::min(text.size(), bound)), text.size());
    }

    std::size_t length() const { return length_; }
    // Whether the key is exactly `word`, or begins with it: the program's own
    // words.
    bool is(std::string_view word) const { return length_ == bytes_.size() && bytes_ == word; }
    bool starts_with(std::string_view word) const { return bytes_.starts_with(word); }

    friend bool operator==(const OutsideKey&, const OutsideKey&) = default;
    friend auto operator<=>(const OutsideKey&, const OutsideKey&) = default;

private:
    std::string bytes_;
    std::size_t length_ = 0;
};

}  // namespace kv
