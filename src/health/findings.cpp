#include "health/findings.h"

#include <algorithm>

namespace kv {

int severity_rank(const OutsideKey& severity) {
    if (severity.is("critical")) return 0;
    if (severity.is("warn")) return 1;
    return 2;
}

void sort_findings_by_severity(std::vector<const Finding*>& findings) {
    auto less = [](const Finding* a, const Finding* b) { return severity_rank(*a) < severity_rank(*b); };
    // Reports hold a handful of findings: insertion sorts those in place,
    // and only a long list pays for a merge sort's scratch buffer.
    if (findings.size() > 20) {
        std::stable_sort(findings.begin(), findings.end(), less);
        return;
    }
    for (std::size_t i = 1; i < findings.size(); ++i) {
        const Finding* f = findings[i];
        std::size_t j = i;
        for (; j > 0 && less(f, findings[j - 1]); --j) findings[j] = findings[j - 1];
        findings[j] = f;
    }
}

std::vector<const Finding*> attention_findings(std::span<const Finding> findings) {
    std::vector<const Finding*> out;
    for (const auto& f : findings)
        if (!f.suppressed && severity_rank(f) < 2) out.push_back(&f);
    sort_findings_by_severity(out);
    return out;
}

}  // namespace kv
