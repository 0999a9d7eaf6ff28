// Every source of outside text reaches the screen or the console redacted with
// every secret the session knows, whichever database, branch or tool the text
// came from, and cut where it is bounded without losing what hides nothing.
#include "cli/console.h"
#include "db/open_session.h"
#include "db/server_text.h"
#include "db/via_ssh.h"
#include "health/report.h"
#include "pg/pg_error.h"
#include "pg/proto.h"
#include "sanitize/sanitize.h"
#include "skivo/tool.h"
#include "ssh/tunnel.h"
#include "task_error/task_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Two branches' connection strings, the database the text comes from, and a
// configured database's whose password is its own user name: the session has
// read them all.
const std::string kOwn = "postgres://gamma:Gamma9own@gamma.example/shop";
const std::string kAlpha = "postgres://alpha:BrAlpha7pw@alpha.example/shop";
const std::string kBeta = "postgres://beta:BrBeta8pw%21@beta.example/shop";  // BrBeta8pw!
const std::string kSameName = "host=db.example user=app_user password=app_user";

void learn_the_session() {
    for (const auto& s : {kOwn, kAlpha, kBeta, kSameName}) kv::session_secrets().learn(s);
}

// A field of a server's error as the client reads it.
kv::OutsideText field(std::string_view text) { return kv::OutsideText::read(text, kv::pg::proto::kErrorFieldBytes); }

kv::pg::PgError server_error(char code, const std::string& text) {
    kv::pg::ServerError e;
    e.severity = field("ERROR");
    e.message = field("m");
    switch (code) {
        case 'M': e.message = field(text); break;
        case 'H': e.hint = field(text); break;
        case 'q': e.position = kv::pg::ErrorPosition{kv::pg::ErrorPosition::Kind::Internal, 1, field(text)}; break;
        default: break;
    }
    return kv::pg::PgError::server(std::move(e));
}

struct Source {
    const char* name;
    // What the path shows of an outside text `t` from this source; the text
    // comes from a database, branch or tool other than alpha and beta.
    std::function<std::string(const std::string& t)> shown;
};

const Source kSources[] = {
    {"a server's error message", [](const std::string& t) { return kv::shown(kv::db::describe_query_error(server_error('M', t))); }},
    {"a server's hint", [](const std::string& t) { return kv::shown(kv::db::describe_query_error(server_error('H', t))); }},
    {"a server's internal query", [](const std::string& t) { return kv::shown(kv::db::describe_query_error(server_error('q', t))); }},
    {"a failed connection", [](const std::string& t) {
         kv::pg::ServerError e;
         e.severity = field("FATAL");
         e.message = field(t);
         return kv::task_error_detail(kv::db::connect_error(kv::pg::PgError::server(std::move(e)), kOwn));
     }},
    {"ssh's standard error", [](const std::string& t) {
         kv::ssh::SshErrorText said;
         said.text = t;
         said.length = t.size();
         return kv::task_error_detail(kv::db::append_ssh_stderr(kv::pg::PgError::closed(), kOwn, said));
     }},
    {"a health report's text", [](const std::string& t) {
         std::string escaped;
         for (char c : t) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
         auto r = kv::read_tool_report(kv::HealthCommand::Inspect{},
                                       R"({"findings":[{"id":"f","severity":"warn","title":"t","detail":")" + escaped +
                                           R"("}]})",
                                       kOwn);
         return r ? kv::shown(r->get<kv::ToolReport::Inspect>()->context->findings.at(0).detail) : "unread";
     }},
    {"the health tool's answer", [](const std::string& t) {
         auto r = kv::read_tool_report(kv::HealthCommand::Ask{"q"}, t, kOwn);
         return r ? kv::shown(r->get<kv::ToolReport::Ask>()->answer) : "unread";
     }},
    {"a branch's text", [](const std::string& t) {
         std::string escaped;
         for (char c : t) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
         auto b = kv::parse_branch_answer(R"({"name": "gamma", "parent_branch_id": ")" + escaped +
                                          R"(", "connection_url": ")" + kOwn + R"("})");
         return b && b->parent_branch_id ? kv::shown(*b->parent_branch_id) : "unread";
     }},
    {"the branching tool's error", [](const std::string& t) {
         return kv::task_error_detail(kv::task_error(kv::TaskErrorKind::BranchToolFailed, kv::branch_tool_error_detail("skivo: " + t)));
     }},
    {"a tool's failure, as the dialog's test shows it", [](const std::string& t) {
         return kv::fmt_task_error(kv::task_error(kv::TaskErrorKind::UnexpectedOutput, t, kOwn));
     }},
    {"kavlin add's console report", [](const std::string& t) { return kv::console_error(t); }},
};

TEST(OutsideTextSources, EverySecretOfTheSessionIsHiddenWhateverTheSource) {
    learn_the_session();
    // Alpha's and beta's passwords bare, decoded and encoded (lower-case hex),
    // the text's own string's, and the role whose password is its name.
    const std::string text = "auth failed with BrAlpha7pw, then Br%42eta8pw%21 and BrBeta8pw! for Gamma9own; "
                             "role app_user owns 3 tables";
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        const std::string shown = source.shown(text);
        for (const char* secret : {"BrAlpha7pw", "Br%42eta8pw", "BrBeta8pw", "Gamma9own"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in: " << shown;
        EXPECT_NE(shown.find("role app_user owns 3 tables"), std::string::npos) << shown;
    }
}

// A server field longer than its bound: what the screen keeps never shows
// what redaction of the whole field hides, and a field with nothing to hide
// keeps its whole bound.
TEST(OutsideTextSources, AServerFieldKeepsItsWholeBoundAndNoSecretAcrossTheCut) {
    learn_the_session();
    kv::session_secrets().learn("postgres://u:s3cret!x@h/db");
    constexpr std::size_t k = kv::pg::proto::kErrorFieldBytes;
    constexpr std::size_t n = k - 3;  // what a cut field keeps before "…"
    const std::string ell = "\u2026";
    std::string urls = "see ";
    while (urls.size() < k + 100) urls += "postgres://u:x ";
    std::string glass = std::string(n - 20, 'w') + "error in class glass";
    glass += " and more" + std::string(200, '.');
    struct Case {
        const char* name;
        std::string text;
        std::string want_start;  // what is kept, when it is known
        std::string hidden;      // what must not show
    };
    auto around = [&](std::size_t at, const std::string& piece) {
        std::string t = std::string(at - 1, 'w') + ' ' + piece;
        return t + std::string(k + 100 - std::min(t.size(), k), ' ') + "tail";
    };
    const Case cases[] = {
        {"many URLs without a password", urls, urls.substr(0, n), ""},
        {"a word that begins a known password", glass, glass.substr(0, n), ""},
        {"a URL straddling the cut", around(n - 19, "postgres://user:secretQ@h/db"), "", "sec"},
        {"a URL starting right at the cut", around(n, "postgres://u:secretQ@h/db"), "", "sec"},
        {"a long URL straddling the cut", around(n - 6000, "postgres://u:" + std::string(8000, 's') + "@h/db"), "",
         "sss"},
        {"a password with a blank straddling the cut", around(n - 20, "postgres://u:my password@h/db"), "", "my pass"},
        {"a known password straddling the cut", around(n - 5, "BrAlpha7pw and"), "", "BrAl"},
        {"a known password ending right at the cut", around(n - 17, "password: app_user given"), "", "app_user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = kv::shown(field(c.text));
        EXPECT_LE(shown.size(), k);
        if (!c.want_start.empty()) {
            EXPECT_TRUE(shown == c.want_start + ell) << shown.size() << " bytes";
        }
        if (!c.hidden.empty()) {
            EXPECT_EQ(shown.find(c.hidden), std::string::npos) << shown.substr(shown.size() - 80);
        }
    }
}

}  // namespace
