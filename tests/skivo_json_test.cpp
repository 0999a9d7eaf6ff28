// Reading the branching tool's documents: the list, the envelope and the bare
// branch, and their errors.
#include "skivo/tool.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string slurp(const char* name) { return kvtest::fixture_text(name); }

}  // namespace

TEST(SkivoJson, BranchDocuments) {
    auto list = [](std::string_view doc) { return kv::parse_branch_list(doc); };
    EXPECT_EQ(list("{}").value(), std::vector<kv::Branch>{});
    EXPECT_EQ(list("[]").value(), std::vector<kv::Branch>{});
    EXPECT_EQ(list(R"({"branches": null})").value(), std::vector<kv::Branch>{});
    auto nested = list(R"([[{"name": "a", "future": {"x": 1}}, ["i", "b", "ready"]]])");
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->size(), 2u);
    EXPECT_EQ((*nested)[0].name, kv::OutsideText::read("a"));
    EXPECT_EQ((*nested)[1].id, kv::OutsideText::read("i"));
    EXPECT_EQ((*nested)[1].status, kv::OutsideText::read("ready"));
    EXPECT_FALSE((*nested)[1].is_base);

    struct Bad { std::string doc, detail; };
    const std::string tail = " (is skivo older than kavlin?)";
    const Bad bad[] = {
        {"null", "branch list: invalid type: null, expected struct BranchList at line 1 column 1" + tail},
        {"", "branch list: EOF while parsing a value at line 1 column 1" + tail},
        {R"({"branches": null, "branches": []})", "branch list: duplicate field `branches` at line 1 column 20" + tail},
        {R"({"branches": [{"name": null}]})",
         "branch list: invalid type: null, expected a string at line 1 column 24" + tail},
        {R"({"branches": {}})", "branch list: invalid type: object, expected an array at line 1 column 14" + tail},
        {R"({"branches": [{"is_base": "yes"}]})",
         "branch list: invalid type: string, expected a boolean at line 1 column 27" + tail},
    };
    for (const auto& b : bad) {
        auto r = list(b.doc);
        ASSERT_FALSE(r) << b.doc;
        EXPECT_EQ(r.error().kind, kv::TaskErrorKind::BranchToolFailed);
        EXPECT_EQ(kv::task_error_detail(r.error()), b.detail);
    }

    // The envelope first; a bare branch when it holds no named branch.
    auto answer = [](std::string_view doc) { return kv::parse_branch_answer(doc); };
    EXPECT_EQ(answer(R"({"branch": null})").value(), kv::Branch{});
    EXPECT_EQ(answer(R"({"branch": {"name": ""}})").value(), kv::Branch{});
    EXPECT_EQ(answer("{}").value(), kv::Branch{});
    EXPECT_EQ(answer("[]").value(), kv::Branch{});
    auto bare = answer(R"({"name": "b", "connection_url": null})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, kv::OutsideText::read("b"));
    EXPECT_FALSE(bare->connection_url);
    auto wrapped = answer(slurp("skivo-branch-get-envelope.json"));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->parent_branch_id, kv::OutsideText::read("br-main"));
    auto neither = answer("[1]");
    ASSERT_FALSE(neither);
    EXPECT_EQ(kv::task_error_detail(neither.error()), "branch: invalid type: number, expected a string at line 1 column 2" + tail);
    // A secret in the envelope's refused value is never quoted back.
    auto secret = answer(R"({"branch": 5, "connection_url": 7, "x": "postgresql://u:pw@h/db"})");
    ASSERT_FALSE(secret);
    EXPECT_EQ(kv::task_error_detail(secret.error()).find("pw"), std::string::npos);
}
