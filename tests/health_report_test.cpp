// Reading the health tool's documents: the record forms, the absent and
// null rules, strict syntax and types, and errors with line and column.
#include "health/report.h"
#include "sanitize/sanitize.h"
#include "support/fixtures.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string kTail = " (is ruvok older than the terminal?)";

// The detail of a failed inspect read, or "ok".
std::string inspect_error(std::string_view doc) {
    auto r = kv::parse_inspect_context(doc);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind, kv::TaskErrorKind::UnexpectedOutput);
    return kv::task_error_detail(r.error());
}

kv::Context inspect(std::string_view doc) {
    auto r = kv::parse_inspect_context(doc);
    EXPECT_TRUE(r) << doc << " -> " << (r ? "" : kv::task_error_detail(r.error()));
    return r ? std::move(*r) : kv::Context{};
}

std::string slurp(const char* name) { return kvtest::fixture_text(name); }

}  // namespace

TEST(ToolJson, ReaderErrorsCarryLineAndColumn) {
    struct Case { std::string doc, detail; };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {" \n\t", "EOF while parsing a value at line 2 column 2"},
        {"null", "invalid type: null, expected struct Context at line 1 column 1"},
        {"\"postgresql://u:pw@h/db\"", "invalid type: string, expected struct Context at line 1 column 1"},
        {"{}\nlog line", "trailing characters at line 2 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\n  \"server\": {\n    \"version_num\": 2.0\n  }\n}",
         "invalid type: number with a fraction or exponent, expected a 64-bit integer at line 3 column 20"},
        {"{\"server\": {\"version_num\": 1e3}}",
         "invalid type: number with a fraction or exponent, expected a 64-bit integer at line 1 column 28"},
        {"{\"server\": {\"version_num\": 9223372036854775808}}",
         "number out of range, expected a 64-bit integer at line 1 column 28"},
        {"{\"server\": null}", "invalid type: null, expected struct Server at line 1 column 12"},
        {"{\"server\": \"postgresql://u:pw@h/db\"}",
         "invalid type: string, expected struct Server at line 1 column 12"},
        {"{\"findings\": [{\"id\": \"a\", \"id\": \"b\"}]}", "duplicate field `id` at line 1 column 27"},
        {"{\"window\": null, \"window\": {}}", "duplicate field `window` at line 1 column 18"},
        {"{\"findings\": [{\"evidence\": [null]}]}", "invalid type: null, expected a string at line 1 column 29"},
        {"{\"queries\": {\"top\": {}}}", "invalid type: object, expected an array at line 1 column 21"},
        {"{\"health\": {\"cache_hit_ratio\": 1e400}}", "number out of range, expected a 64-bit float at line 1 column 32"},
        {"{\"server\": {\"has_pg_monitor\": 1}}", "invalid type: number, expected a boolean at line 1 column 31"},
        {"{\"server\": {\"has_pg_monitor\": \"true\"}}", "invalid type: string, expected a boolean at line 1 column 31"},
        {"{\"schema_version\": nul}", "expected value at line 1 column 23"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "invalid type: number, expected a string at line 1 column 2"},
        {"[\"\", null, {}, null, null, null, null, null, null, null, null, null, [], null]",
         "too many elements for struct Context (it has 13 fields) at line 1 column 74"},
        {"{\"limits\": [7, 8, 9]}", "too many elements for struct Limits (it has 2 fields) at line 1 column 19"},
        // A list left open reads the same whether its field is known or skipped.
        {"{\"findings\": [", "EOF while parsing a list at line 1 column 15"},
        {"{\"zzz\": [1,", "EOF while parsing a list at line 1 column 12"},
        {"{\"zzz\": {\"a\": [", "EOF while parsing a list at line 1 column 16"},
        // Columns count characters, not bytes.
        {"{\"x\": \"\xC3\xA9\xC3\xA9\", \"server\": 5}", "invalid type: number, expected struct Server at line 1 column 23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inspect_error(c.doc), "inspect context: " + c.detail + kTail) << c.doc;
}

TEST(ToolJson, StrictSyntaxEvenInSkippedValues) {
    const std::string bad[] = {
        "{/* c */}", "{\"a\": 1,}", "{'a': 1}", "{\"a\": True}", "{\"a\": NaN}", "{\"a\": 01}", "{\"a\": +1}",
        "{\"a\": .5}", "{\"a\": 1.}", "{\"a\": 1e}", "{\"a\": \"tab\there\"}", "{\"a\": \"\\x41\"}",
        "{\"a\": \"\\ud800\"}", "{\"a\": \"\\udc00\\ud800\"}", "{\"a\": [1,]}", "{\"a\": [1 2]}", "{\"a\": {\"b\" 1}}",
        "{\"a\": {1: 2}}", "{\"a\": [}", "{\"a\": {]}", "{\"a\": \"unterminated}", "{\"a\": [[[", "{a: 1}", "{\"a\" 1}",
        "[,]", "{,}", "{\"schema_version\": \"x\",}",
    };
    for (const auto& doc : bad) {
        std::string e = inspect_error(doc);
        EXPECT_TRUE(e.starts_with("inspect context: ") && e.find(" at line 1 column ") != std::string::npos) << doc << " -> " << e;
    }
}

TEST(ToolJson, ContextDefaultsAndNulls) {
    EXPECT_EQ(inspect("{}"), kv::Context{});
    EXPECT_EQ(inspect("[]"), kv::Context{});
    EXPECT_EQ(inspect(" \r\n\t{} \n\n"), kv::Context{});
    // Unknown keys of any shape, at any depth, are skipped.
    EXPECT_EQ(inspect(R"({"zzz": {"a": [1, {"b": null}, [[]], "s\"\\"]}, "zzz": 1, "server": {"x": [[{}]]}})"),
              kv::Context{});

    auto c = inspect(R"({"findings": null, "window": null, "limits": {}, "health": {"cache_hit_ratio": 1},
                        "server": {"version_num": -9223372036854775808},
                        "sch\u0065ma_version": "\ud83d\ude00 \u00e9\n"})");
    EXPECT_TRUE(c.findings.empty());
    EXPECT_FALSE(c.window);
    ASSERT_TRUE(c.limits);
    EXPECT_EQ(c.limits->connections_used, 0);
    EXPECT_EQ(c.health->cache_hit_ratio, 1.0);
    EXPECT_FALSE(c.health->cache_blocks_sampled);
    EXPECT_EQ(c.server.version_num, INT64_MIN);
    EXPECT_EQ(c.schema_version, kv::OutsideText::read("\xF0\x9F\x98\x80 \xC3\xA9\n"));

    c = inspect(R"({"limits": [7], "health": {"cache_hit_ratio": 1e-400}})");
    EXPECT_EQ(c.limits->connections_used, 7);
    EXPECT_EQ(c.limits->connections_max, 0);
    EXPECT_EQ(c.health->cache_hit_ratio, 0.0);
    EXPECT_FALSE(inspect(R"({"limits": null})").limits);
    EXPECT_TRUE(inspect(R"({"findings": [{"evidence": null}]})").findings[0].evidence.empty());
}

TEST(ToolJson, PositionalAndKeyedFormsAgree) {
    auto keyed = inspect(R"({"findings": [{"id": "blocking_chains", "severity": "critical", "title": "t",
        "detail": "d", "object": "o", "evidence": ["e"], "remediation": null, "confidence": 0.5,
        "caveats": ["c"], "suppressed": true, "suppression_reason": "r"}]})");
    auto positional = inspect(R"(["", null, {}, null, null, null, null, null, null, null, null, null,
        [["blocking_chains", "critical", "t", "d", "o", ["e"], null, 0.5, ["c"], true, "r"]]])");
    EXPECT_EQ(keyed, positional);
    EXPECT_EQ(keyed.findings.at(0).confidence, 0.5);
    EXPECT_NE(inspect_error(R"({"findings": [["a", "b", "c", "d", null, [], null, 0, [], false, null, 12]]})"), "ok");
}

TEST(ToolJson, DeepUnknownValuesCostNoStack) {
    const std::size_t depth = 200000;
    std::string deep = "{\"unknown\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(inspect(deep), kv::Context{});
    std::string open = "{\"unknown\": " + std::string(depth, '{');
    EXPECT_NE(inspect_error(open), "ok");
}

TEST(ToolJson, Reports) {
    using kv::HealthCommand;
    auto indexes = [](std::string_view doc) { return kv::parse_tool_report(HealthCommand::Indexes{}, doc); };
    auto why = [](std::string_view doc) { return kv::parse_tool_report(HealthCommand::Why{}, doc); };

    for (const char* doc : {"{}", "[]"}) {
        auto r = indexes(doc);
        ASSERT_TRUE(r && r->get<kv::ToolReport::Indexes>());
        EXPECT_EQ(*r->get<kv::ToolReport::Indexes>()->report, kv::IndexesReport{});
    }
    // An inspect document without an "indexes" key shares no key with the
    // indexes report; with one, its object is refused where a list belongs.
    auto cross = indexes(R"({"schema_version": "3", "server": {"version_num": 160000}, "findings": []})");
    ASSERT_TRUE(cross);
    EXPECT_EQ(*cross->get<kv::ToolReport::Indexes>()->report, kv::IndexesReport{});
    EXPECT_FALSE(indexes(slurp("ruvok-inspect.json")));

    auto full = indexes(slurp("ruvok-indexes.json"));
    ASSERT_TRUE(full) << kv::task_error_detail(full.error());
    const auto& rep = *full->get<kv::ToolReport::Indexes>()->report;
    ASSERT_EQ(rep.indexes.size(), 2u);
    EXPECT_EQ(rep.indexes[1].index, kv::OutsideText::read("stock_old_idx"));
    EXPECT_TRUE(rep.indexes[1].confidence.is("needs_code_check"));
    EXPECT_TRUE(rep.indexes[1].do_not_drop);
    EXPECT_EQ(rep.indexes[1].if_not_found, kv::OutsideText::read("drop it"));
    EXPECT_EQ(rep.indexes[1].search_terms,
              (std::vector<kv::OutsideText>{kv::OutsideText::read("stock_old_idx"), kv::OutsideText::read("stock")}));
    EXPECT_FALSE(rep.note);

    auto w = why(slurp("ruvok-why.json"));
    ASSERT_TRUE(w) << kv::task_error_detail(w.error());
    const auto& chain = w->get<kv::ToolReport::Why>()->report->chains.at(0);
    EXPECT_EQ(chain.symptom.after, 80.0);
    ASSERT_EQ(chain.hops.size(), 2u);
    EXPECT_EQ(chain.hops[0].text, kv::OutsideText::read("seq scan on orders"));
    EXPECT_FALSE(chain.hops[0].before);
    EXPECT_EQ(chain.hops[0].after, 3.0);

    auto no_symptom = why(R"({"chains": [{"hops": null}]})");
    ASSERT_TRUE(no_symptom);
    EXPECT_EQ(no_symptom->get<kv::ToolReport::Why>()->report->chains.at(0), kv::WhyChain{});
    auto positional = why(R"(["1", "db", 1, 2, 3, [[["r", "t", 1, null], [], 0.5]], ["n"]])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->get<kv::ToolReport::Why>()->report->chains.at(0).symptom.before, 1.0);

    struct Bad { bool is_why; std::string doc, detail; };
    const Bad bad[] = {
        {false, "", "indexes report: EOF while parsing a value at line 1 column 1" + kTail},
        {false, R"({"indexes": [{"confidence": 0.9}]})",
         "indexes report: invalid type: number, expected a string at line 1 column 29" + kTail},
        {false, R"({"indexes": [["i","t","s",1,2,"c","r",false,null,null,null,[],13]]})",
         "indexes report: too many elements for struct IndexVerdict (it has 12 fields) at line 1 column 63" + kTail},
        {true, R"({"chains": [{"confidence": "high"}]})",
         "why report: invalid type: string, expected a number at line 1 column 28" + kTail},
        {true, R"({"chains": [{"symptom": null}]})",
         "why report: invalid type: null, expected struct WhyHop at line 1 column 25" + kTail},
    };
    for (const auto& b : bad) {
        auto r = b.is_why ? why(b.doc) : indexes(b.doc);
        ASSERT_FALSE(r) << b.doc;
        EXPECT_EQ(r.error().kind, kv::TaskErrorKind::UnexpectedOutput);
        EXPECT_EQ(kv::task_error_detail(r.error()), b.detail);
    }

    auto empty_ask = kv::parse_tool_report(HealthCommand::Ask{"q"}, "");
    ASSERT_TRUE(empty_ask);
    EXPECT_TRUE(empty_ask->get<kv::ToolReport::Ask>()->answer.empty());
    auto ask = kv::parse_tool_report(HealthCommand::Ask{"q"}, "line one  \nline two \n\n");
    EXPECT_EQ(ask->get<kv::ToolReport::Ask>()->answer, kv::OutsideText::read("line one  \nline two \n\n"));

    auto bad_inspect = kv::parse_tool_report(HealthCommand::MonitorInspect{}, "nope");
    ASSERT_FALSE(bad_inspect);
    EXPECT_TRUE(kv::task_error_detail(bad_inspect.error()).starts_with("inspect context: expected value at line 1 column 2"));
}

TEST(ToolJson, InspectFixtureReadsWhole) {
    auto c = inspect(slurp("ruvok-inspect.json"));
    EXPECT_EQ(c.server.version_num, 160002);
    EXPECT_TRUE(c.server.has_pg_monitor);
    EXPECT_EQ(c.findings.size(), 9u);
    EXPECT_TRUE(c.findings[6].id.is("replica_lag"));  // positional finding
    ASSERT_TRUE(c.queries);
    EXPECT_EQ(c.queries->top.at(0).queryid, -4611686018427387904LL);
    EXPECT_EQ(c.queries->top.at(1).query, kv::OutsideText::read("update stock set n = n - 1"));
    EXPECT_EQ(c.replication->replicas.at(1).replay_lag_sec, std::nullopt);
}

namespace {

// What a stored report shows of the detail written as `detail` (JSON string
// content) in an inspect report the tool given `secret` printed.
std::string shown_detail(const std::string& detail, const std::string& secret) {
    const std::string doc = R"({"findings":[{"id":"f","severity":"warn","title":"t","detail":")" + detail + R"("}]})";
    auto r = kv::read_tool_report(kv::HealthCommand::Inspect{}, doc, secret);
    EXPECT_TRUE(r) << kv::task_error_detail(r.error());
    if (!r) return "unread";
    const auto& findings = r->get<kv::ToolReport::Inspect>()->context->findings;
    EXPECT_EQ(findings.size(), 1u);
    if (findings.size() != 1) return "unread";
    EXPECT_EQ(findings[0].title, kv::OutsideText::read("t"));
    return kv::shown(findings[0].detail);
}

}  // namespace

// What a stored report shows of each text: redacted first, then cut to
// kReportTextCap bytes, the mark included, on a character boundary.
TEST(StoredReport, TextsAreCutAfterRedaction) {
    constexpr std::size_t cap = kv::kReportTextCap;
    const std::string secret = "postgresql://app:hunter2secret@db.example/shop";
    const std::string mark = "\u2026";
    const std::string euro = "\u20AC";  // three bytes
    struct Case { std::string name, text, kept; };
    const Case cases[] = {
        {"one below the cap", std::string(cap - 1, 'a'), std::string(cap - 1, 'a')},
        {"at the cap", std::string(cap, 'a'), std::string(cap, 'a')},
        {"one above the cap", std::string(cap + 1, 'a'), std::string(cap - 3, 'a') + mark},
        {"a character straddling the cut", std::string(cap - 4, 'a') + euro + "bb", std::string(cap - 4, 'a') + mark},
        // Cut first, the secret's head with its password would stay, no longer
        // recognisable as a connection string.
        {"a secret straddling the cap", std::string(cap - 20, 'a') + secret + std::string(cap / 2, 'b'),
         std::string(cap - 20, 'a') + "REDACTED" + std::string(9, 'b') + mark},
    };
    for (const auto& c : cases) {
        const std::string kept = shown_detail(c.text, secret);
        EXPECT_EQ(kept.size(), c.kept.size()) << c.name;
        EXPECT_TRUE(kept == c.kept) << c.name;
        EXPECT_EQ(kept.find("hunt"), std::string::npos) << c.name;
    }
}

// A text longer than the window is only read as far as the window; a prefix
// that redaction cannot judge alone is shown as the mark only.
TEST(StoredReport, TextsPastTheWindow) {
    constexpr std::size_t cap = kv::kReportTextCap, window = kv::outside_window(cap);
    const std::string secret = "postgresql://app:hunter2secret@db.example/shop";
    struct Case { std::string name, detail, kept; };
    const Case cases[] = {
        {"plain", std::string(window + 1, 'a'), std::string(cap - 3, 'a') + "\u2026"},
        {"escaped", "\\n" + std::string(window, 'a'), "\n" + std::string(cap - 4, 'a') + "\u2026"},
        {"a connection string as the whole text", "postgresql://app:pw/" + std::string(window, 'x') + "@h/db",
         "REDACTED\u2026"},
        {"shrunk by redaction", [&] {
             std::string t;
             while (t.size() <= window) t += secret + " ";
             return t;
         }(), "REDACTED\u2026"},
    };
    for (const auto& c : cases) {
        const std::string kept = shown_detail(c.detail, secret);
        EXPECT_TRUE(kept == c.kept) << c.name << ": " << kept.size() << " bytes";
    }
    // The ask answer is the whole output, shown the same way.
    auto ask = kv::read_tool_report(kv::HealthCommand::Ask{"q"}, std::string(cap + 1, 'a'), secret);
    ASSERT_TRUE(ask);
    EXPECT_TRUE(kv::shown(ask->get<kv::ToolReport::Ask>()->answer) == std::string(cap - 3, 'a') + "\u2026");
    auto echoed = kv::read_tool_report(kv::HealthCommand::Ask{"q"}, "see " + secret, secret);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(kv::shown(echoed->get<kv::ToolReport::Ask>()->answer), "see REDACTED");
}

// A report is held as the tool sent it: a secret the session learns after it
// arrived (a branch's connection string, with the branch list) is hidden the
// next time its texts are shown, with no new run of the tool, and showing
// them again while nothing new was learned redacts nothing.
TEST(StoredReport, HiddenWithTheSecretsKnownWhenShown) {
    const std::string doc = R"({"findings":[{"id":"blocking_chains","severity":"warn",)"
                            R"("title":"Locks pile up on branch login Late9pw-zz","detail":"d",)"
                            R"("evidence":["Late9pw-zz holds 3 locks"]}]})";
    auto r = kv::read_tool_report(kv::HealthCommand::Inspect{}, doc, "postgres://app:Own5pw-qq@db.example/shop");
    ASSERT_TRUE(r) << kv::task_error_detail(r.error());
    const kv::Finding& f = r->get<kv::ToolReport::Inspect>()->context->findings.at(0);
    EXPECT_EQ(kv::shown(f.title), "Locks pile up on branch login Late9pw-zz");

    kv::session_secrets().learn("postgres://login:Late9pw-zz@branch.example/app");
    EXPECT_EQ(kv::shown(f.title), "Locks pile up on branch login REDACTED");
    EXPECT_EQ(kv::shown(f.evidence.at(0)), "REDACTED holds 3 locks");

    const std::uint64_t before = kv::outside_redactions();
    EXPECT_EQ(kv::shown(f.title), "Locks pile up on branch login REDACTED");
    EXPECT_EQ(kv::shown(f.evidence.at(0)), "REDACTED holds 3 locks");
    EXPECT_EQ(kv::outside_redactions(), before) << "a showing with nothing new learned redacted again";
}
