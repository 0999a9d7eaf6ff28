#include "cli/console.h"

#include "sanitize/sanitize.h"
#include "util/utf8.h"

namespace kv {
namespace {

std::string replace_controls(std::string_view text, bool keep_breaks) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8::chars(text)) {
        bool kept = keep_breaks && (c == '\n' || c == '\t');
        bool control = utf8::is_terminal_control(c);
        utf8::append(out, control && !kept ? U'\uFFFD' : c);
    }
    return out;
}

}  // namespace

std::string console_text(std::string_view text) { return replace_controls(text, true); }

std::string console_word(std::string_view word) { return replace_controls(sanitize(word), false); }

std::string console_error(std::string_view text) { return console_text(sanitize(text)); }

}  // namespace kv
