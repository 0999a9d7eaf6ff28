// How the screens show findings: the severity labels and their styles. The
// order itself and the attention findings are the health unit's, since the
// update step works them out once per report.
#pragma once

#include <string_view>

#include "health/findings.h"
#include "tui/style.h"

namespace kv::screens {

using kv::attention_findings;
using kv::severity_rank;
using kv::sort_findings_by_severity;

// "CRITICAL", "WARNING " or "INFO    " (eight characters each) by rank.
std::string_view severity_label(int rank);
// Bold red, yellow or dark gray by rank.
tui::Style severity_style(int rank);

}  // namespace kv::screens
