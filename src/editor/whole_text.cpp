/*
 * Copies the text from both sides of the gap into one string, then cuts that copy at each line
 * break to give the lines.
 */
#include "editor/editor.h"

namespace kv {

std::string Editor::text() const {
    std::string out;
    out.reserve(size());
    out += before();
    out += after();
    return out;
}

std::vector<std::string> Editor::lines() const {
    const std::string whole = text();
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = whole.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(whole.substr(from, nl - from));
    // The piece after the last break is kept even when empty, so "a\n" gives two lines and an
    // empty text gives one.
    out.push_back(whole.substr(from));
    return out;
}

}  // namespace kv
