#include "sanitize/sanitize.h"
#include "util/outside_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace {

// Drawing code cannot take the raw bytes by accident: the text is no string.
static_assert(!std::is_convertible_v<kv::OutsideText, std::string>);
static_assert(!std::is_convertible_v<kv::OutsideText, std::string_view>);
static_assert(!std::is_constructible_v<std::string, kv::OutsideText>);
static_assert(!std::is_constructible_v<std::string_view, kv::OutsideText>);

// A key from outside (a finding's id or severity) is matched, never shown: it
// is no string, and not even the way out takes it.
template <class T>
concept Showable = requires(const T& t) { kv::shown(t); };
static_assert(Showable<kv::OutsideText>);
static_assert(!Showable<kv::OutsideKey>);
static_assert(!std::is_convertible_v<kv::OutsideKey, std::string_view>);
static_assert(!std::is_constructible_v<std::string, kv::OutsideKey>);
static_assert(!std::is_constructible_v<std::string_view, kv::OutsideKey>);

// A text held before the session learns a secret shows it hidden at its next
// showing, with no fetch; a showing that finds nothing new redacts nothing,
// and copies of the text share what was made of it.
TEST(OutsideText, HiddenWithTheSecretsKnownWhenShown) {
    kv::SecretSet set;
    const kv::OutsideText held = kv::OutsideText::read("Locks pile up on branch login Late9pw-zz", 4096);
    const kv::OutsideText copy = held;
    EXPECT_EQ(kv::shown(held, set), "Locks pile up on branch login Late9pw-zz");

    std::uint64_t before = kv::outside_redactions();
    EXPECT_EQ(kv::shown(held, set), "Locks pile up on branch login Late9pw-zz");
    EXPECT_EQ(kv::shown(copy, set), "Locks pile up on branch login Late9pw-zz");
    EXPECT_EQ(kv::outside_redactions(), before) << "a frame with nothing new redacted again";

    set.learn("postgres://login:Late9pw-zz@branch.example/app");
    EXPECT_EQ(kv::shown(held, set), "Locks pile up on branch login REDACTED");
    EXPECT_EQ(kv::outside_redactions(), before + 1);
    EXPECT_EQ(kv::shown(copy, set), "Locks pile up on branch login REDACTED");
    EXPECT_EQ(kv::outside_redactions(), before + 1);

    // Learning what is already known is no new generation.
    set.learn("postgres://login:Late9pw-zz@branch.example/app");
    EXPECT_EQ(kv::shown(held, set), "Locks pile up on branch login REDACTED");
    EXPECT_EQ(kv::outside_redactions(), before + 1);
}

// Parts keep their own bounds; a text's own secret is hidden with the set's.
TEST(OutsideText, PartsAndOwnSecret) {
    kv::SecretSet set;
    kv::OutsideText t = kv::OutsideText::read("said: ");
    t.append(kv::OutsideText::read(std::string(40, 'x') + " sEcr3t-own-pw", 10));
    t.hiding("postgres://u:sEcr3t-own-pw@h/db");
    const std::string s = kv::shown(t, set);
    EXPECT_EQ(s, "said: xxxxxxx\u2026");
    kv::OutsideText u = kv::OutsideText::read("auth failed for sEcr3t-own-pw");
    u.hiding("postgres://u:sEcr3t-own-pw@h/db");
    EXPECT_EQ(kv::shown(u, set), "auth failed for REDACTED");
}

}  // namespace
