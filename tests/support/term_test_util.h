// Printing of terminal events for test failure messages.
#pragma once

#include <ostream>
#include <variant>

#include "term/event.h"

namespace kv::term {

// Googletest finds these PrintTo overloads by argument-dependent lookup in kv::term, so failing
// comparisons of events show their fields.
inline void PrintTo(const Key& k, std::ostream* os) {
    *os << "Key{code=" << int(k.code);
    // The character prints as a hex code point, and std::dec puts the stream back for the numbers
    // after it.
    if (k.code == KeyCode::Char) *os << " ch=U+" << std::hex << std::uint32_t(k.ch) << std::dec;
    if (k.code == KeyCode::Function) *os << " F" << int(k.number);
    *os << " mods=" << int(k.mods.bits) << "}";
}
inline void PrintTo(const Mouse& m, std::ostream* os) {
    *os << "Mouse{kind=" << int(m.kind) << " button=" << int(m.button) << " col=" << m.column << " row=" << m.row
        << " mods=" << int(m.mods.bits) << "}";
}
inline void PrintTo(const Resize& r, std::ostream* os) { *os << "Resize{" << r.width << "x" << r.height << "}"; }
inline void PrintTo(const Paste& p, std::ostream* os) {
    *os << "Paste{" << p.text.size() << " bytes";
    if (p.dropped) *os << ", " << p.dropped << " dropped";
    *os << "}";
}
// Event is a variant; visit picks the overload for whichever alternative it holds.
inline void PrintTo(const Event& e, std::ostream* os) {
    std::visit([os](const auto& v) { PrintTo(v, os); }, e);
}

}  // namespace kv::term
