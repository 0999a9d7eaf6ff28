// The one order of findings every screen shows, most severe first, and the
// findings that need the user's attention. Pure, on references: findings are
// never copied or changed.
#pragma once

#include <span>
#include <vector>

#include "health/context.h"

namespace kv {

// 0 for exactly "critical", 1 for exactly "warn", 2 for anything else: other
// spellings ("Critical", "warning", "critical ") are informational.
int severity_rank(const OutsideKey& severity);
inline int severity_rank(const Finding& f) { return severity_rank(f.severity); }

// Sorts by rank, keeping the given order within a rank.
void sort_findings_by_severity(std::vector<const Finding*>& findings);

// The unsuppressed "critical" and "warn" findings, criticals first, each
// group in report order.
std::vector<const Finding*> attention_findings(std::span<const Finding> findings);

}  // namespace kv
