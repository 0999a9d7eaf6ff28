// The one order of findings every screen shows, most severe first, their
// severity labels, and the findings that need the user's attention.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "health/context.h"
#include "tui/style.h"

namespace kv::screens {

// 0 for exactly "critical", 1 for exactly "warn", 2 for anything else: other
// spellings ("Critical", "warning", "critical ") are informational.
int severity_rank(std::string_view severity);
inline int severity_rank(const Finding& f) { return severity_rank(f.severity); }

// "CRITICAL", "WARNING " or "INFO    " (eight characters each) by rank.
std::string_view severity_label(int rank);
// Bold red, yellow or dark gray by rank.
tui::Style severity_style(int rank);

// Sorts by rank, keeping the given order within a rank.
void sort_findings_by_severity(std::vector<const Finding*>& findings);

// The unsuppressed "critical" and "warn" findings, criticals first, each
// group in report order.
std::vector<const Finding*> attention_findings(std::span<const Finding> findings);

}  // namespace kv::screens
