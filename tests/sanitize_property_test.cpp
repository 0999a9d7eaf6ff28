// The redaction agrees with the connection-string parser: whatever the parser
// reads as a password is gone from the redacted text, in every form the parser
// accepts, and with the connection string known, from any text that states it.
// Checked over generated connection strings, and by a few examples of the forms
// a simpler reading missed.
#include "pg/conninfo.h"
#include "sanitize/sanitize.h"
#include "support/url_encode.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Example {
    std::string text, want;
};

TEST(SanitizeAgreesWithTheParser, Examples) {
    const Example examples[] = {
        {"host=h password\t=\ts3cr user=u", "host=h password\t=\tREDACTED user=u"},
        {"host=h password=\ns3cr", "host=h password=\nREDACTED"},
        {"password='a\\' b' host=h", "password=REDACTED host=h"},
        {"password=a\\ b host=h", "password=REDACTED host=h"},
        {"password=\"a\"b host=h", "password=REDACTED host=h"},
        {"password=a\xC2\xA0" "b host=h", "password=REDACTED host=h"},
        {"postgres://u@h/db?pass%77ord=s3cr&sslmode=disable", "postgres://u@h/db?pass%77ord=REDACTED&sslmode=disable"},
        {"postgres://u:pa ss@h/db", "postgres://u:REDACTED@h/db"},
        {"postgresql://u:pa\xE3\x80\x80ss@h/db", "postgresql://u:REDACTED@h/db"},
        // The parser reads host "u" and port "p", a laxer one the password "p/w?d".
        {"postgres://u:p/w?d@h/db", "postgres://u:REDACTED@h/db"},
    };
    for (const auto& e : examples) EXPECT_EQ(kv::sanitize(e.text), e.want) << e.text;
}

// Connection strings in every form the parser accepts. A password is built of
// pieces that each hold the letter 'Q', and nothing else in a string ever
// does, so any 'Q' left after redaction is part of a password shown.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    struct Case {
        std::string text;
        std::string password;              // what the parser must read
        std::vector<std::string> written;  // every password value as the text writes it
    };

    Case key_value() {
        std::vector<std::pair<std::string, std::string>> pairs;
        size_t others = pick(4);
        for (size_t i = 0; i < others; ++i) pairs.push_back(other_setting());
        std::string password = secret();
        pairs.insert(pairs.begin() + static_cast<long>(pick(pairs.size() + 1)), {"password", password});
        if (chance(4)) {  // a second one: the parser keeps the last
            password = secret();
            pairs.push_back({"password", password});
        }
        std::string text = blanks(0, 2);
        std::vector<std::string> written;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i > 0) text += blanks(1, 3);
            std::string value = kv_value(pairs[i].second);
            text += pairs[i].first + blanks(0, 2) + "=" + blanks(0, 2) + value;
            if (pairs[i].first != "password") continue;
            if (value.starts_with('\'')) value = value.substr(1, value.size() - 2);
            written.push_back(value);
        }
        return {text + blanks(0, 2), password, written};
    }

    Case url() {
        std::string text = chance(2) ? "postgres://" : "postgresql://";
        std::string password;
        std::vector<std::string> written;
        bool in_userinfo = !chance(3);
        if (in_userinfo || chance(2)) {
            text += encoded(word(), ":@/?%#");
            if (in_userinfo) {
                password = secret();
                written.push_back(encoded(password, "/?%"));
                text += ":" + written.back();
            }
            text += "@";
        }
        const char* hosts[] = {"db.example", "h1,h2:5433", "[::1]:5432", "127.0.0.1", ""};
        text += hosts[pick(std::size(hosts))];
        if (chance(2)) text += "/" + encoded(word(), "?%");
        std::vector<std::string> query;
        if (chance(2)) query.push_back(encoded_key("application_name") + "=" + encoded(word(), "&%"));
        if (!in_userinfo || chance(3)) {
            password = secret();
            written.push_back(encoded(password, "&%"));
            query.insert(query.begin() + static_cast<long>(pick(query.size() + 1)),
                         encoded_key("password") + "=" + written.back());
        }
        if (chance(3)) query.push_back("sslmode=disable");
        if (!query.empty()) {
            text += "?";
            for (size_t i = 0; i < query.size(); ++i) text += (i ? (chance(5) ? "&&" : "&") : "") + query[i];
        }
        return {text, password, written};
    }

    // A URL whose password holds '/', '?' or '#' unencoded: our parser refuses
    // it, a laxer one reads the password up to the last '@'. Standing alone or
    // inside a line of text, never with white space in the password.
    Case raw_url() {
        std::string password;
        for (size_t i = 1 + pick(4); i > 0; --i) {
            password += "Q" + std::to_string(pick(1000));
            static const char* const raw[] = {"/", "?", "#", "/?#", "@", ":", "//", "a", "=", "&"};
            if (!chance(3)) password += raw[pick(std::size(raw))];
        }
        const char* users[] = {"app", "u", "a%40b", "\xC3\xA9", ""};
        const char* hosts[] = {"db.example", "h1,h2:5433", "[::1]:5432", "127.0.0.1"};
        std::string url = std::string(chance(2) ? "postgres://" : "postgresql://") + users[pick(std::size(users))] + ":" +
                          password + "@" + hosts[pick(std::size(hosts))];
        if (chance(2)) url += "/" + encoded(word(), "?%@ ");
        if (chance(2)) url += "?sslmode=disable";
        if (chance(2)) url = "could not connect to " + url + (chance(2) ? ": refused" : "");
        return {url, password, {}};
    }

private:
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(size_t one_in) { return pick(one_in) == 0; }

    // Pieces that trip up a redaction reading the text its own way.
    std::string piece() {
        static const char* const pieces[] = {
            " ", "\t", "\n", "\r", "'", "\"", "\\", "=", "@", ":", "/", "?", "&", "%", "#", ",", "\xC2\xA0",
            "\xE3\x80\x80", "password", "password=", "PassWord =", "://", "x://u:", "a", "b", "z", "7", "é"};
        return pieces[pick(std::size(pieces))];
    }
    std::string word() {
        std::string w;
        for (size_t i = 1 + pick(6); i > 0; --i) w += piece();
        return w;
    }
    std::string secret() {
        std::string s;
        for (size_t i = 1 + pick(4); i > 0; --i) {
            s += "Q" + std::to_string(pick(1000));
            if (chance(2)) s += piece();
        }
        return s;
    }

    std::pair<std::string, std::string> other_setting() {
        switch (pick(5)) {
            case 0: return {"host", chance(2) ? "db.example" : "/tmp/pg dir"};
            case 1: return {"port", "5432"};
            case 2: return {"sslmode", chance(2) ? "disable" : "require"};
            case 3: return {"user", word()};
            default: return {chance(2) ? "application_name" : "options", word()};
        }
    }

    std::string blanks(size_t min, size_t max) {
        static const char kBlanks[] = " \t\n\r\f\v";
        std::string b;
        for (size_t n = min + pick(max - min + 1); n > 0; --n) b += kBlanks[pick(6)];
        return b;
    }

    // A value as key=value text holds it: quoted, or bare with its blanks
    // escaped; either way some other characters escaped for no reason.
    std::string kv_value(const std::string& v) {
        auto blank = [](char c) { return std::string(" \t\n\r\f\v").find(c) != std::string::npos; };
        bool quoted = v.empty() || chance(2);
        std::string out = quoted ? "'" : "";
        for (size_t i = 0; i < v.size(); ++i) {
            char c = v[i];
            bool must = c == '\\' || (quoted && c == '\'') || (!quoted && (blank(c) || (i == 0 && c == '\'')));
            if (must || (c != 'Q' && chance(8))) out += '\\';
            out += c;
        }
        return quoted ? out + "'" : out;
    }

    // Percent-encodes the characters in `must`, and now and then others
    // (never 'Q', so that a leak stays visible).
    std::string encoded(const std::string& v, std::string_view must) {
        static const char hex[] = "0123456789ABCDEFabcdef";
        std::string out;
        for (unsigned char c : v) {
            if (must.find(static_cast<char>(c)) != std::string_view::npos || (c != 'Q' && chance(6))) {
                out += '%';
                out += hex[c >> 4];
                out += (c & 15) >= 10 && chance(2) ? hex[(c & 15) + 6] : hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }
    std::string encoded_key(const std::string& key) { return encoded(key, ""); }

    std::mt19937 rng_;
};

void check(const Generator::Case& c) {
    auto parsed = kv::pg::parse_conninfo(c.text);
    ASSERT_TRUE(parsed.has_value()) << "the generator made an unreadable string: " << c.text;
    ASSERT_EQ(parsed->password, c.password) << c.text;
    std::string shown = kv::sanitize(c.text);
    EXPECT_EQ(shown.find(*parsed->password), std::string::npos) << c.text << "\n -> " << shown;
    EXPECT_EQ(shown.find('Q'), std::string::npos) << "part of a password shown: " << c.text << "\n -> " << shown;

    // With the string known, a text that states its password, decoded or as
    // written, bare or as a password is written, shows none of it.
    const auto known = kv::connection_passwords(c.text);
    std::vector<std::string> forms = c.written;
    forms.push_back(c.password);
    for (const auto& form : forms) {
        EXPECT_NE(std::find(known.begin(), known.end(), form), known.end()) << form << " of " << c.text;
        std::vector<std::string> texts = {":" + form + "@h", "password: " + form,
                                          "{\"password\": \"" + form + "\"}"};
        if (kv::utf8::count(form) >= 8 && form.find_first_of("0123456789") != std::string::npos) texts.push_back(form);
        for (const auto& text : texts) {
            std::string out = kv::sanitize("x " + text + " y", c.text);
            EXPECT_EQ(out.find('Q'), std::string::npos) << "shown: " << text << "\n -> " << out << "\n of " << c.text;
        }
    }
}

TEST(SanitizeAgreesWithTheParser, KeyValueForm) {
    Generator g(1);
    for (int i = 0; i < 5000 && !HasFailure(); ++i) check(g.key_value());
}

TEST(SanitizeAgreesWithTheParser, UrlForm) {
    Generator g(2);
    for (int i = 0; i < 5000 && !HasFailure(); ++i) check(g.url());
}

TEST(SanitizeAgreesWithTheParser, UrlWithUnencodedPasswordCharacters) {
    Generator g(3);
    for (int i = 0; i < 5000 && !HasFailure(); ++i) {
        auto c = g.raw_url();
        std::string shown = kv::sanitize(c.text);
        EXPECT_EQ(shown.find('Q'), std::string::npos) << "part of a password shown: " << c.text << "\n -> " << shown;
    }
}

// What the one path for outside text shows of a text it reads only a window
// of shows no part of a password that the whole text, redacted, hides:
// wherever the window ends, with the bound as far before it as the longest
// known secret the text holds.
void check_windows(const std::string& text, std::optional<std::string_view> secret, size_t longest) {
    const kv::Redactor redact(secret);
    if (redact(text).find('Q') != std::string::npos) return;  // nothing hidden to hold a cut to
    for (size_t c = longest + 4; c <= text.size(); ++c) {
        const std::string_view window = std::string_view(text).substr(0, c);
        std::string shown = kv::outside_text(window, text.size(), c - longest, redact);
        ASSERT_EQ(shown.find('Q'), std::string::npos)
            << "window of " << c << " of: " << text << "\n -> " << shown << (secret ? "\n known: " : "")
            << secret.value_or("");
    }
}

TEST(SanitizeAgreesWithTheParser, AWindowNeverShowsWhatTheWholeHides) {
    Generator g(4);
    for (int i = 0; i < 600 && !HasFailure(); ++i) {
        Generator::Case c = i % 3 == 0 ? g.key_value() : i % 3 == 1 ? g.url() : g.raw_url();
        // The connection string alone, or quoted inside a message.
        // Unknown, its password is found by the pattern rules alone, however
        // close to the window's end the bound is.
        for (const auto& text : {c.text, "could not use " + c.text + " at all"}) check_windows(text, std::nullopt, 0);
        // With it known, a message that states a password the way it is
        // written, or as the parser reads it.
        std::vector<std::string> forms = c.written;
        if (!c.password.empty()) forms.push_back(c.password);
        for (const auto& form : forms)
            for (const auto& text : {"a :" + form + "@h b", "see password: " + form + " there", "x " + form + " y"})
                check_windows(text, c.text, form.size() + 2);
    }
}

// Every known secret, in every form a text may quote it in, is gone from
// whatever the one path returns, whichever of the session's connection
// strings it came from. Passwords hold 'Q', which no form changes and nothing
// else in a text holds.
class FormGenerator {
public:
    explicit FormGenerator(uint32_t seed) : rng_(seed) {}

    // A password that stands out: letters, a digit, 'Q', and characters that
    // the forms write differently.
    std::string password() {
        static const std::vector<std::string> pieces = {"a", "b", "z", "7", "'", "\"", "\\", "%", "/", "@",
                                                        " ", "\u00e4", "\u00f6", "\u00c5", "&", "+", "x"};
        // Bytes that are no UTF-8: a stray byte, a lone lead byte, a
        // character cut short.
        static const std::vector<std::string> invalid = {"\xFF", "\xC3", "\xE2\x82"};
        std::string p = "Q7";
        for (size_t n = 6 + pick(8); n > 0; --n)
            p += chance(12) ? invalid[pick(invalid.size())] : pieces[pick(pieces.size())];
        return p;
    }

    // `p` in a random form: NFC or NFD, characters percent-encoded at random
    // (either case of hex digits), then written as SQL or JSON may write it.
    std::string form(const std::string& p) {
        // As a tool that replaced the bytes that are no UTF-8 prints it.
        if (!kv::utf8::valid(p) && chance(4)) return kv::utf8::lossy(chance(2) ? nfd(p) : p);
        std::string t = chance(2) ? nfd(p) : p;
        std::string mixed;
        static const char hex[] = "0123456789abcdef0123456789ABCDEF";
        // A plain '%' among encoded characters would read as the start of
        // one: an encoder that encodes anything encodes it.
        const bool encoding = chance(2);
        for (unsigned char ch : t) {
            if (encoding && ch != 'Q' && (ch == '%' || chance(3))) {
                const int up = chance(2) ? 16 : 0;
                mixed += '%';
                mixed += hex[up + (ch >> 4)];
                mixed += hex[up + (ch & 15)];
            } else {
                mixed += static_cast<char>(ch);
            }
        }
        std::string out;
        switch (pick(6)) {
            case 0: return mixed;
            case 1:  // SQL string: quote doubled
                for (char ch : mixed) out += ch == '\'' ? std::string("''") : std::string(1, ch);
                return out;
            case 2:  // SQL identifier
                for (char ch : mixed) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
                return out;
            case 3:  // SQL escape string
                for (char ch : mixed) {
                    if (ch == '\\' || ch == '\'') out += '\\';
                    out += ch;
                }
                return out;
            case 4:  // SQL escape string, quote doubled
                for (char ch : mixed) out += ch == '\\' ? std::string("\\\\") : ch == '\'' ? std::string("''") : std::string(1, ch);
                return out;
            default: {  // JSON, non-ASCII as \uXXXX now and then
                if (!kv::utf8::valid(mixed)) {  // a character's bytes encoded in part
                    for (char ch : mixed) {
                        if (ch == '"' || ch == '\\') out += '\\';
                        out += ch;
                    }
                    return out;
                }
                for (char32_t c : kv::utf8::chars(mixed)) {
                    if (c == '"' || c == '\\') {
                        out += '\\';
                        out += static_cast<char>(c);
                    } else if (c >= 0x80 && chance(2)) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, chance(2) ? "\\u%04x" : "\\u%04X", unsigned(c));
                        out += buf;
                    } else {
                        kv::utf8::append(out, c);
                    }
                }
                return out;
            }
        }
    }

    // Words around the form, some of which look like where a password stands.
    std::string filler() {
        static const std::vector<std::string> words = {"error", "password:", "user", "=", "'", "\"", ":", "@",
                                                       "\\", "%", "%4", "host", "\u00e4", "a\u0308", "\n", "x",
                                                       "\xFF", "\xC3", "table", "zero", "t0", "e1", "0x"};
        std::string out;
        for (size_t n = pick(5); n > 0; --n) out += words[pick(words.size())] + (chance(2) ? " " : "");
        return out;
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(size_t n) { return pick(n) == 0; }

private:
    // NFD of each run of valid UTF-8, the other bytes as they are.
    static std::string nfd(const std::string& p) {
        std::string out;
        size_t run = 0;
        for (size_t i = 0; i < p.size();) {
            size_t next = i;
            if (kv::utf8::decode(p, next)) {
                i = next;
                continue;
            }
            out += kv::utf8::nfd(p.substr(run, i - run)) + p.substr(i, next - i);
            i = run = next;
        }
        return out + kv::utf8::nfd(p.substr(run));
    }

    std::mt19937 rng_;
};

// From one connection string known to thousands, some of them no
// connection string at all ("e", "0"): every form of every password is
// hidden, and nothing else is touched.
TEST(OutsideText, NoFormOfAKnownSecretIsEverShown) {
    FormGenerator g(5);
    for (int round = 0; round < 48 && !HasFailure(); ++round) {
        const size_t known = round % 4 == 3 ? 1000 + g.pick(2000) : 1 + g.pick(round % 4 == 2 ? 100 : 5);
        kv::SecretSet set;
        if (round % 2 == 1) {
            set.learn("e");
            set.learn("0");
        }
        std::vector<std::string> passwords;
        for (size_t k = 0; k < known; ++k) {
            passwords.push_back(g.password());
            const std::string& p = passwords.back();
            if (k % 3 == 2) {
                std::string quoted;
                for (char ch : p) {
                    if (ch == '\'' || ch == '\\') quoted += '\\';
                    quoted += ch;
                }
                set.learn("host=h" + std::to_string(k) + " password='" + quoted + "'");
            } else {
                set.learn("postgres://u" + std::to_string(k) + ":" + kvtest::url_encode(p) + "@h/db");
            }
        }
        // The session's shared matcher, or it and one more connection string.
        std::optional<kv::Redactor> redact;
        if (g.chance(2)) {
            redact = *set.redactor();
        } else {
            passwords.push_back(g.password());
            const std::string extra = "postgres://x:" + kvtest::url_encode(passwords.back()) + "@h/db";
            redact.emplace(set, extra);
        }
        for (int t = 0; t < 20 && !HasFailure(); ++t) {
            std::string text = g.filler();
            const std::string plain = text;
            ASSERT_EQ(kv::outside_text(plain, plain.size(), 1 << 16, *redact), plain)
                << testing::PrintToString(plain);
            for (size_t n = 1 + g.pick(3); n > 0; --n) text += g.form(passwords[g.pick(passwords.size())]) + g.filler();
            const std::string shown = kv::outside_text(text, text.size(), 1 << 16, *redact);
            ASSERT_EQ(shown.find('Q'), std::string::npos)
                << testing::PrintToString(text) << "\n -> " << testing::PrintToString(shown) << "\n known: " << known;
        }
    }
}

}  // namespace
