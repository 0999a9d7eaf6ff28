// Redaction of secrets: every text shown to the user from a database, a
// companion tool, an ssh child or the configuration passes through here.
#pragma once

#include "util/outside_text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kv {

// Replaces, in this order: every occurrence of `secret` (when non-empty; one
// that is no connection string and no long, unusual word only where it
// stands as a password or as a whole value, never inside a word), the
// passwords that `secret` holds as a connection string (see
// connection_passwords, in every form Redactor names: one that is long and
// unusual wherever it occurs, another, or one equal to the string's own user
// name, database name or host, only where it stands as a password), the
// passwords of a text that
// is a whole connection string in URL form (user information and query), the
// password in the user information of every URL (white space included where
// a connection URL's first word cannot end its authority), and the value of
// every "password = value" assignment (key matched without ASCII case) with
// "REDACTED". Whatever the connection-string parser reads as a password is
// gone from the result. Pure and total.
std::string sanitize(std::string_view text, std::optional<std::string_view> secret = std::nullopt);

// The secrets of one connection string, worked out once: the string itself,
// its passwords (see connection_passwords) in each normalization form, and
// whether each stands out enough to be hidden wherever it occurs.
struct KnownString;
using KnownStrings = std::vector<std::shared_ptr<const KnownString>>;

// Every form of a set of known strings compiled into one matcher.
struct CompiledSecrets;

class Redactor;

// The connection strings the session has read, whichever thread read them:
// every outside text is redacted with all of them. Learning is rare (start,
// a branch list, a pasted string) and cheap; the matcher of every known
// string is compiled once per generation, when it is first asked for, and
// shared by every text and thread.
class SecretSet {
public:
    void learn(std::string_view connection_string);
    std::shared_ptr<const KnownStrings> known() const;
    // Changes whenever learn adds a string not known before.
    std::uint64_t generation() const;
    // The matcher of the current generation.
    std::shared_ptr<const Redactor> redactor() const;

private:
    friend class Redactor;
    std::shared_ptr<const Redactor> redactor_locked() const;

    mutable std::mutex mu_;
    KnownStrings known_;
    std::unordered_set<std::string_view> wholes_;  // views of known_'s strings
    std::uint64_t generation_ = 0;
    mutable std::shared_ptr<const Redactor> redactor_;  // of generation built_
    mutable std::uint64_t built_ = 0;
};

// The session's one set: the program is one session, and a text from any
// database, branch or tool must be redacted with the secrets of every other.
SecretSet& session_secrets();

// sanitize over many texts, the known secrets compiled once, not once per
// text. Besides the pattern rules, it hides each secret it was given in every
// form a text may quote it in: as written, percent-decoded, percent-encoded
// with either case of hex digits in any mix with plain characters, in NFC and
// NFD, and inside the doubled quotes and backslash escapes of SQL and JSON.
// The text is matched as bytes, valid UTF-8 or not. Copies share the
// compiled secrets.
class Redactor {
public:
    explicit Redactor(std::optional<std::string_view> secret);
    // Every secret of `set` as well as `secret`: the set's shared matcher,
    // and one of its own for `secret` alone when the set does not know it.
    Redactor(const SecretSet& set, std::optional<std::string_view> secret);
    std::string operator()(std::string_view text) const;

private:
    friend class SecretSet;
    Redactor(std::shared_ptr<const CompiledSecrets> shared, std::shared_ptr<const CompiledSecrets> own)
        : shared_(std::move(shared)), own_(std::move(own)) {}

    std::shared_ptr<const CompiledSecrets> shared_, own_;
};

// Redaction and cut of one window of outside text, the step shown() takes for
// each part of an OutsideText (texts not yet held as one still call it on
// arrival). `window` is the text's start as read, up to
// outside_window(bound) bytes (it may end inside a character), and `length`
// the whole text's length. The window is redacted; a result longer than
// `bound` bytes, or from a window that is not the whole text, is then cut on
// a character boundary and marked with "…", the mark within the bound. A window
// that is not the whole text and that redaction cannot judge alone (a
// connection URL as the whole text, a URL password that may run on past the
// window, or a text that redaction halves) keeps "REDACTED…" or only what
// stands before that URL. Linear in the window.
std::string outside_text(std::string_view window, std::size_t length, std::size_t bound, const Redactor& redact);
// The same for a text read whole, redacted with the session's secrets and
// `secret`.
std::string outside_text(std::string_view text, std::size_t bound, std::optional<std::string_view> secret = std::nullopt);

// The one way of an outside text to a screen or the console: each part
// through outside_text, redacted with every secret `set` knows at this moment
// (and the text's own, see OutsideText::hiding). What it makes is kept with
// the text for the set's generation, so showing it again while nothing new
// was learned redacts nothing.
std::string shown(const OutsideText& text, const SecretSet& set);
inline std::string shown(const OutsideText& text) { return shown(text, session_secrets()); }
// The bytes of `text` as they came, to hand back as an argument to the tool
// that sent them (a branch's name, to fetch that branch): never to be shown,
// redacted or not. Of a text cut where it entered, its kept start alone.
std::string bytes_to_hand_back(const OutsideText& text);
// How many times the way out has redacted a text since the program started:
// a frame in which nothing changed adds none.
std::uint64_t outside_redactions();

// The passwords of a connection string as the connection-string parser reads
// them (URL user information and query, or key=value text), each as written
// and decoded (percent-decoding, or the escapes of key=value text), and the
// password a laxer reader takes from a URL whose password holds '/' or '?'.
// Empty ones are left out; no error, whatever the text.
std::vector<std::string> connection_passwords(std::string_view connection_string);

}  // namespace kv
