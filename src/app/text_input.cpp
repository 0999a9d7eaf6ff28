/*
 * Implements the input cap, backspace by whole character, the refusal message and end-fitting for
 * display.
 */
#include "app/text_input.h"

#include "util/utf8.h"

#include <algorithm>

namespace kv {

bool TextInput::append(std::string_view text) {
    // min keeps the subtraction from wrapping; a full input leaves room 0, refusing any non-empty
    // text.
    if (text.size() > kTextInputCap - std::min(text_.size(), kTextInputCap)) return false;
    text_.append(text);
    return true;
}

void TextInput::backspace() {
    if (!text_.empty()) text_.resize(utf8::char_start_before(text_, text_.size()));
}

std::string TextInput::refusal(std::string_view what, std::size_t cap) {
    const bool mib = cap % (std::size_t(1) << 20) == 0;
    return "not taken: " + std::string(what) + " would hold more than " + std::to_string(mib ? cap >> 20 : cap >> 10) +
           (mib ? " MiB" : " KiB");
}

std::string TextInput::fit_end(std::string shown, std::size_t room) {
    const std::size_t chars = utf8::count(shown);
    if (chars <= room) return shown;
    if (room == 0) return {};
    // For 10 characters in room 4, seven are skipped: "…" plus the last 3.
    return "…" + std::string(utf8::skip(shown, chars - (room - 1)));
}

}  // namespace kv
