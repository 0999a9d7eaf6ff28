/*
 * Maps a severity rank to its fixed-width label and its style; ranks 0 and 1 have their own, and
 * every other rank falls to the informational pair.
 */
#include "screens/finding_looks.h"

namespace kv::screens {

std::string_view severity_label(int rank) {
    switch (rank) {
        case 0: return "CRITICAL";
        case 1: return "WARNING ";
        default: return "INFO    ";
    }
}

tui::Style severity_style(int rank) {
    switch (rank) {
        case 0: return tui::role::error.add(tui::Modifier::Bold);
        case 1: return tui::role::warn;
        default: return tui::role::hint;
    }
}

}  // namespace kv::screens
