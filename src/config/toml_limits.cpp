// A lexer just good enough to find keys, headers, arrays and inline tables:
// it knows TOML's four string forms and comments, so that dots and brackets
// inside them are never counted.
#include "config/toml_limits.h"

namespace kv {
namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::optional<std::string> run() {
        while (!fault_ && i_ < s_.size()) statement();
        return fault_;
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool triple(char q) const { return peek() == q && peek(1) == q && peek(2) == q; }

    void advance(std::size_t n = 1) {
        for (; n > 0 && i_ < s_.size(); --n) {
            if (s_[i_] == '\n') ++line_;
            ++i_;
        }
    }

    void refuse(std::string what) {
        if (!fault_) fault_ = "line " + std::to_string(line_) + ": " + std::move(what);
    }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
    }
    void skip_comment() {
        if (peek() == '#')
            while (!at_end() && peek() != '\n') advance();
    }
    // Blanks, comments and line breaks, as arrays allow between their values.
    void skip_blanks_and_lines() {
        for (;;) {
            skip_blanks();
            skip_comment();
            if (peek() != '\n') return;
            advance();
        }
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') {
            if (peek() == '"' || peek() == '\'') string();
            else advance();
        }
        advance();
    }

    // Any of the four string forms; an unterminated one runs to the end of its
    // line (or, multi-line, of the text), where the library stops too.
    void string() {
        char q = peek();
        bool multi = triple(q);
        advance(multi ? 3 : 1);
        while (!at_end()) {
            char c = peek();
            if (c == '\\' && q == '"') {
                advance(2);
            } else if (multi && triple(q)) {
                advance(3);
                // Up to two more quotes belong to the content: """a"""""
                for (int k = 0; k < 2 && peek() == q; ++k) advance();
                return;
            } else if (!multi && c == q) {
                advance();
                return;
            } else if (!multi && c == '\n') {
                return;
            } else {
                advance();
            }
        }
    }

    static bool bare_key_char(char c) {
        switch (c) {
            case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']':
            case '{': case '}': case ',': case '#': case '"': case '\'': case '\0':
                return false;
            default:
                return true;
        }
    }

    // A dotted key; returns its number of parts (0 when there is no key here).
    std::size_t key() {
        std::size_t parts = 0;
        for (;;) {
            skip_blanks();
            if (peek() == '"' || peek() == '\'') {
                string();
            } else if (bare_key_char(peek())) {
                while (bare_key_char(peek())) advance();
            } else {
                return parts;
            }
            ++parts;
            skip_blanks();
            if (peek() != '.') return parts;
            advance();
        }
    }

    void statement() {
        skip_blanks_and_lines();
        if (at_end()) return;
        if (peek() == '[') {
            advance(peek(1) == '[' ? 2 : 1);
            if (key() > kMaxKeyParts) refuse("table header has more than " + std::to_string(kMaxKeyParts) + " parts");
            skip_line();
            return;
        }
        std::size_t parts = key();
        if (parts > kMaxKeyParts) return refuse("key has more than " + std::to_string(kMaxKeyParts) + " parts");
        skip_blanks();
        if (parts == 0 || peek() != '=') return skip_line();
        advance();
        value(0);
        skip_line();
    }

    // `depth` counts the levels the value already sits below its statement.
    void value(std::size_t depth) {
        skip_blanks();
        char c = peek();
        if (c == '"' || c == '\'') return string();
        if (c == '[' || c == '{') {
            if (depth + 1 > kMaxValueNesting)
                return refuse("arrays and inline tables nested more than " + std::to_string(kMaxValueNesting) +
                              " levels deep");
            advance();
            return c == '[' ? array(depth + 1) : inline_table(depth + 1);
        }
        // Numbers, booleans and dates (which may hold a blank) end at a separator.
        while (!at_end() && peek() != ',' && peek() != ']' && peek() != '}' && peek() != '\n' && peek() != '#')
            advance();
    }

    void array(std::size_t depth) {
        for (;;) {
            skip_blanks_and_lines();
            if (fault_ || at_end()) return;
            if (peek() == ']') return advance();
            if (peek() == ',') {
                advance();
                continue;
            }
            std::size_t before = i_;
            value(depth);
            if (i_ == before) return;  // not a value: the library stops here
        }
    }

    void inline_table(std::size_t depth) {
        for (;;) {
            skip_blanks_and_lines();
            if (fault_ || at_end()) return;
            if (peek() == '}') return advance();
            if (peek() == ',') {
                advance();
                continue;
            }
            std::size_t parts = key();
            if (parts > kMaxKeyParts) return refuse("key has more than " + std::to_string(kMaxKeyParts) + " parts");
            if (depth + parts > kMaxValueNesting)
                return refuse("arrays and inline tables nested more than " + std::to_string(kMaxValueNesting) +
                              " levels deep");
            skip_blanks();
            if (parts == 0 || peek() != '=') return;
            advance();
            value(depth + parts);
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::optional<std::string> fault_;
};

}  // namespace

std::optional<std::string> toml_beyond_limits(std::string_view text) {
    if (text.size() > kMaxConfigBytes) return "file is larger than 1 MiB";
    return Scanner(text).run();
}

}  // namespace kv
