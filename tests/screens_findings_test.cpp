#include "screens/finding_looks.h"

#include <gtest/gtest.h>

#include "support/app_builder.h"

using kv::Finding;
using kvtest::finding;

namespace {

std::vector<kv::OutsideKey> ids(const std::vector<const Finding*>& fs) {
    std::vector<kv::OutsideKey> out;
    for (const auto* f : fs) out.push_back(f->id);
    return out;
}

std::vector<const Finding*> refs(const std::vector<Finding>& fs) {
    std::vector<const Finding*> out;
    for (const auto& f : fs) out.push_back(&f);
    return out;
}

}  // namespace

TEST(Findings, RankAndLabel) {
    struct Case { const char* severity; int rank; const char* label; };
    const Case cases[] = {
        {"critical", 0, "CRITICAL"}, {"warn", 1, "WARNING "},  {"info", 2, "INFO    "},
        {"Critical", 2, "INFO    "}, {"CRITICAL", 2, "INFO    "}, {"critical ", 2, "INFO    "},
        {"warning", 2, "INFO    "},  {"", 2, "INFO    "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::screens::severity_rank(kv::OutsideKey::read(c.severity)), c.rank) << c.severity;
        EXPECT_EQ(kv::screens::severity_label(c.rank), c.label);
    }
}

TEST(Findings, SortIsStableByRank) {
    const std::vector<Finding> fs = {finding("w1", "warn", ""), finding("c1", "critical", ""),
                                     finding("i1", "info", ""), finding("w2", "warn", ""),
                                     finding("c2", "critical", "", true)};
    auto sorted = refs(fs);
    kv::screens::sort_findings_by_severity(sorted);
    // The suppressed critical keeps its place among all findings.
    EXPECT_EQ(ids(sorted), kvtest::keys({"c1", "c2", "w1", "w2", "i1"}));
    EXPECT_EQ(ids(kv::screens::attention_findings(fs)), kvtest::keys({"c1", "w1", "w2"}));
    EXPECT_TRUE(kv::screens::attention_findings({}).empty());
}

TEST(Findings, LongListsSortLikeShortOnes) {
    // 21 and more findings take the other sorting method; the order must not change.
    const char* severities[] = {"info", "warn", "critical", "Critical", "warn", "info", "critical"};
    for (std::size_t n : {20u, 21u, 45u}) {
        std::vector<Finding> fs;
        for (std::size_t i = 0; i < n; ++i) fs.push_back(finding(std::to_string(i), severities[i % 7], ""));
        auto sorted = refs(fs);
        kv::screens::sort_findings_by_severity(sorted);
        std::vector<kv::OutsideKey> want;
        for (int rank = 0; rank < 3; ++rank)
            for (const auto& f : fs)
                if (kv::screens::severity_rank(f) == rank) want.push_back(f.id);
        EXPECT_EQ(ids(sorted), want) << n;
        // References, not copies.
        EXPECT_GE(sorted.front(), fs.data());
        EXPECT_LT(sorted.front(), fs.data() + fs.size());
    }
}
