/*
 * Joins the entries of `lines` into one text, with "\n" between consecutive entries.
 */
#include "editor/editor.h"

namespace kv {

std::string Editor::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace kv
