/*
 * Prepares outside text for the console. Each character that utf8::shown_as_replacement flags,
 * judged together with the one before it, becomes U+FFFD. console_text keeps newlines and tabs,
 * console_word runs sanitize first and keeps neither, and console_error redacts session secrets
 * before applying console_text.
 */
#include "cli/console.h"

#include "sanitize/sanitize.h"
#include "util/utf8.h"

namespace kv {
namespace {

std::string replace_hidden(std::string_view text, bool keep_breaks) {
    std::string out;
    out.reserve(text.size());
    char32_t prev = 0;
    for (char32_t c : utf8::chars(text)) {
        bool kept = keep_breaks && (c == '\n' || c == '\t');
        utf8::append(out, utf8::shown_as_replacement(prev, c) && !kept ? U'\uFFFD' : c);
        prev = c;
    }
    return out;
}

}  // namespace

std::string console_text(std::string_view text) { return replace_hidden(text, true); }

std::string console_word(std::string_view word) { return replace_hidden(sanitize(word), false); }

std::string console_error(std::string_view text) {
    return console_text(Redactor(session_secrets(), std::nullopt)(text));
}

}  // namespace kv
