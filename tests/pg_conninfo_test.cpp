#include "pg/conninfo.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

namespace kv::pg {
// Test failures show the whole configuration, minus the password.
void PrintTo(const ConnConfig& c, std::ostream* os) { *os << c.describe(); }
}  // namespace kv::pg

namespace {

using namespace kv::pg;
using std::chrono::seconds;

std::string login_name() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

Host tcp_host(std::string name) { return Host{Host::Kind::Tcp, std::move(name)}; }
Host socket_host(std::string dir) { return Host{Host::Kind::Unix, std::move(dir)}; }

// The configuration an empty string gives, changed by `edit`.
ConnConfig expect(const std::function<void(ConnConfig&)>& edit) {
    ConnConfig c;
    c.user = login_name();
    c.dbname = c.user;
    edit(c);
    return c;
}

// Test names show the case's text with punctuation folded to '_'.
std::string name_of(std::string_view text) {
    if (text.empty()) return "empty";
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

struct ParseCase {
    const char* text;
    ConnConfig want;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << name_of(c.text); }
};

class ConnInfoParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ConnInfoParse, GivesConfiguration) {
    auto got = parse_conninfo(GetParam().text);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, GetParam().want);
    // The password is the one field PrintTo cannot show, so compare it apart.
    EXPECT_EQ(got->password, GetParam().want.password);
}

INSTANTIATE_TEST_SUITE_P(
    KeyValue, ConnInfoParse,
    testing::Values(
        ParseCase{"", expect([](ConnConfig&) {})},
        ParseCase{"   \t\n", expect([](ConnConfig&) {})},
        ParseCase{"host=localhost port=5433 user=alice dbname=app", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("localhost")};
                      c.ports = {5433};
                      c.user = "alice";
                      c.dbname = "app";
                  })},
        // Blanks around "=" are allowed; this is also how "sslmode = require"
        // still demands TLS from the client.
        ParseCase{"  host = db\tport= 5433 user =alice sslmode = require ", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.ports = {5433};
                      c.user = "alice";
                      c.dbname = "alice";
                      c.sslmode = SslMode::Require;
                  })},
        ParseCase{R"(user=bob password='it\'s a \\ secret=' application_name='a b')", expect([](ConnConfig& c) {
                      c.user = "bob";
                      c.dbname = "bob";
                      c.password = R"(it's a \ secret=)";
                      c.application_name = "a b";
                  })},
        ParseCase{"password='' dbname=''", expect([](ConnConfig& c) { c.password = ""; })},
        ParseCase{R"(password=a\ b options=-cgeqo=off)", expect([](ConnConfig& c) {
                      c.password = "a b";
                      c.options = "-cgeqo=off";
                  })},
        // A value may hold '=' and look like another setting.
        ParseCase{"application_name=sslmode=require", expect([](ConnConfig& c) { c.application_name = "sslmode=require"; })},
        ParseCase{"host=/tmp", expect([](ConnConfig& c) { c.hosts = {socket_host("/tmp")}; })},
        ParseCase{"host=a,/run/pg,b port=1,2,3", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("a"), socket_host("/run/pg"), tcp_host("b")};
                      c.ports = {1, 2, 3};
                  })},
        ParseCase{"host=a,b port=5433", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("a"), tcp_host("b")};
                      c.ports = {5433};
                  })},
        ParseCase{"host=a,b hostaddr=127.0.0.1,::1", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("a"), tcp_host("b")};
                      c.hostaddrs = {"127.0.0.1", "::1"};
                  })},
        ParseCase{"port=1 port=2 host=x host=''", expect([](ConnConfig& c) { c.ports = {2}; })},
        ParseCase{"sslmode=disable channel_binding=require connect_timeout=10 keepalives=0 keepalives_idle=30 "
                  "target_session_attrs=read-write",
                  expect([](ConnConfig& c) {
                      c.sslmode = SslMode::Disable;
                      c.channel_binding = ChannelBinding::Require;
                      c.connect_timeout = seconds(10);
                      c.keepalives = false;
                      c.keepalives_idle = seconds(30);
                      c.target_session_attrs = TargetSessionAttrs::ReadWrite;
                  })},
        ParseCase{"sslmode=prefer channel_binding=disable connect_timeout=0 keepalives=1 keepalives_idle=0 "
                  "target_session_attrs=any",
                  expect([](ConnConfig& c) { c.channel_binding = ChannelBinding::Disable; })}));

INSTANTIATE_TEST_SUITE_P(
    Url, ConnInfoParse,
    testing::Values(
        ParseCase{"postgresql://", expect([](ConnConfig&) {})},
        ParseCase{"postgres://alice:s%40cret@db.example.com:5433/app", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db.example.com")};
                      c.ports = {5433};
                      c.user = "alice";
                      c.password = "s@cret";
                      c.dbname = "app";
                  })},
        // An unencoded '@' in the password: the last one ends the user info.
        ParseCase{"postgresql://alice:p@ss@db/app", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.user = "alice";
                      c.password = "p@ss";
                      c.dbname = "app";
                  })},
        ParseCase{"postgresql://a%3Ab@db", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.user = "a:b";
                      c.dbname = "a:b";
                  })},
        ParseCase{"postgresql://h1:5433,[::1]:5434,h3/app", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("h1"), tcp_host("::1"), tcp_host("h3")};
                      c.ports = {5433, 5434, 5432};
                      c.dbname = "app";
                  })},
        ParseCase{"postgresql://[fe80::1%25eth0]/db", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("fe80::1%eth0")};
                      c.dbname = "db";
                  })},
        ParseCase{"postgresql://h1,h2", expect([](ConnConfig& c) { c.hosts = {tcp_host("h1"), tcp_host("h2")}; })},
        ParseCase{"postgresql://%2Ftmp%2Fpg/db", expect([](ConnConfig& c) {
                      c.hosts = {socket_host("/tmp/pg")};
                      c.dbname = "db";
                  })},
        ParseCase{"postgresql:///db?host=/var/run/postgresql&port=5433", expect([](ConnConfig& c) {
                      c.hosts = {socket_host("/var/run/postgresql")};
                      c.ports = {5433};
                      c.dbname = "db";
                  })},
        // Nothing after ':' is the default port, as libpq reads it.
        ParseCase{"postgres://db:/app", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.dbname = "app";
                  })},
        ParseCase{"postgres://a:,b:5433", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("a"), tcp_host("b")};
                      c.ports = {5432, 5433};
                  })},
        ParseCase{"postgresql://:5433/db", expect([](ConnConfig& c) {
                      c.ports = {5433};
                      c.dbname = "db";
                  })},
        ParseCase{"postgresql://db/my%2Fdb%20x", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.dbname = "my/db x";
                  })},
        ParseCase{"postgresql://db?&sslmode=disable&&application_name=a%26b+c&password=p%3Dq&", expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.sslmode = SslMode::Disable;
                      c.application_name = "a&b+c";
                      c.password = "p=q";
                  })},
        // Query parameters go through the same settings as key=value text.
        ParseCase{"postgresql://u@db/app?sslmode=require&connect_timeout=5&target_session_attrs=read-write&user=v",
                  expect([](ConnConfig& c) {
                      c.hosts = {tcp_host("db")};
                      c.user = "v";
                      c.dbname = "app";
                      c.sslmode = SslMode::Require;
                      c.connect_timeout = seconds(5);
                      c.target_session_attrs = TargetSessionAttrs::ReadWrite;
                  })}));

struct ErrorCase {
    const char* text;
    const char* cause;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << name_of(c.text); }
};

class ConnInfoRefused : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConnInfoRefused, IsRefusedWithCause) {
    auto got = parse_conninfo(GetParam().text);
    ASSERT_FALSE(got) << got->describe();
    EXPECT_EQ(got.error().full(), std::string("invalid connection string: ") + GetParam().cause);
}

// Only our own words: a documented key or value is named; anything else the
// string holds is not, whatever shape it has.
INSTANTIATE_TEST_SUITE_P(
    KeyValue, ConnInfoRefused,
    testing::Values(
        ErrorCase{"sslmode=verify-full", R"(invalid sslmode "verify-full" (takes disable, prefer or require))"},
        ErrorCase{"sslmode=verify-ca", R"(invalid sslmode "verify-ca" (takes disable, prefer or require))"},
        ErrorCase{"sslmode=allow", R"(invalid sslmode "allow" (takes disable, prefer or require))"},
        ErrorCase{"sslmode=Require", "invalid sslmode (takes disable, prefer or require)"},
        ErrorCase{"sslmode=Qz9Secret", "invalid sslmode (takes disable, prefer or require)"},
        // A value that is no documented one may be another setting shifted over.
        ErrorCase{"sslmode= password=x", "invalid sslmode (takes disable, prefer or require)"},
        ErrorCase{"sslmode='re quire'", "invalid sslmode (takes disable, prefer or require)"},
        ErrorCase{"sslmode='require '", "invalid sslmode: blanks around the value (takes disable, prefer or require)"},
        // A blank in an unquoted password ends it: its tail is a key, not named.
        ErrorCase{"password=ab Qz9Secret=1", "unknown key"},
        ErrorCase{"password=ab Qz9Secret", "expected key=value"},
        // A URL with a blank before it is key=value text, and not valid as such.
        ErrorCase{" postgresql://db/app", "expected key=value"},
        ErrorCase{"host", "expected key=value"}, ErrorCase{"=x", "expected key=value"},
        ErrorCase{"host=a b", "expected key=value"},
        ErrorCase{"port=0", "invalid port (takes a number from 1 to 65535)"},
        ErrorCase{"port=65536", "invalid port (takes a number from 1 to 65535)"},
        ErrorCase{"port=+1", "invalid port (takes a number from 1 to 65535)"},
        ErrorCase{"port=54x", "invalid port (takes a number from 1 to 65535)"},
        ErrorCase{"port=1,,2", "invalid port (takes a number from 1 to 65535)"},
        ErrorCase{"port='5432 '", "invalid port: blanks around the value (takes a number from 1 to 65535)"},
        ErrorCase{"port=", "missing value"},
        ErrorCase{"foo=bar", "unknown key"}, ErrorCase{"Host=x", "unknown key"},
        ErrorCase{"host=h gssencmode=disable", "gssencmode is not supported"},
        ErrorCase{"client_encoding=UTF8", "client_encoding is not supported"},
        ErrorCase{"fallback_application_name=app", "fallback_application_name is not supported"},
        ErrorCase{"Qz9Secret=1", "unknown key"}, ErrorCase{"ssl-mode=require", "unknown key"},
        ErrorCase{"x.y=1", "unknown key"},
        ErrorCase{"password='abc", "unterminated quoted value"},
        ErrorCase{R"(password='abc\)", "unterminated quoted value"},
        ErrorCase{"password='a'b=1", "expected blank after quoted value"},
        ErrorCase{"host=a,b,c port=1,2", "number of ports does not match number of hosts"},
        ErrorCase{"host=a port=1,2", "number of ports does not match number of hosts"},
        ErrorCase{"hostaddr=127.0.0.1,127.0.0.2 host=a", "number of hostaddrs does not match number of hosts"},
        ErrorCase{"hostaddr=localhost", "invalid hostaddr (takes numeric IP addresses)"},
        ErrorCase{"host=a,,b", "empty host in host list"},
        ErrorCase{"connect_timeout=-1", "invalid connect_timeout (takes whole seconds from 0 to 2147483647)"},
        ErrorCase{"connect_timeout=99999999999", "invalid connect_timeout (takes whole seconds from 0 to 2147483647)"},
        ErrorCase{"connect_timeout=5s", "invalid connect_timeout (takes whole seconds from 0 to 2147483647)"},
        ErrorCase{"keepalives=2", "invalid keepalives (takes 0 or 1)"},
        ErrorCase{"keepalives_idle=x", "invalid keepalives_idle (takes whole seconds from 0 to 2147483647)"},
        ErrorCase{"channel_binding=allow", "invalid channel_binding (takes disable, prefer or require)"},
        ErrorCase{"target_session_attrs=read-only",
                  R"(invalid target_session_attrs "read-only" (takes any or read-write))"},
        ErrorCase{"target_session_attrs=Qz9Secret", "invalid target_session_attrs (takes any or read-write)"}));

INSTANTIATE_TEST_SUITE_P(
    Url, ConnInfoRefused,
    testing::Values(ErrorCase{"postgresql://db:x/app", "invalid port (takes a number from 1 to 65535)"},
                    ErrorCase{"postgresql://db:99999/app", "invalid port (takes a number from 1 to 65535)"},
                    ErrorCase{"postgresql://db/app?sslmode=verify-full",
                              R"(invalid sslmode "verify-full" (takes disable, prefer or require))"},
                    ErrorCase{"postgresql://db/app?sslmode=allo%77",
                              R"(invalid sslmode "allow" (takes disable, prefer or require))"},
                    ErrorCase{"postgresql://db/app?sslmode=a%26b",
                              "invalid sslmode (takes disable, prefer or require)"},
                    // libpq refuses the trailing blank too; it is the fault, not the word.
                    ErrorCase{"postgresql://db/app?sslmode=disable ",
                              "invalid sslmode: blanks around the value (takes disable, prefer or require)"},
                    ErrorCase{"postgresql://db/app?sslmode=%20disable",
                              "invalid sslmode: blanks around the value (takes disable, prefer or require)"},
                    // An unencoded '&' ends the password: its tail is a key.
                    ErrorCase{"postgresql://u@db/app?password=ab&Qz9Secret=1", "unknown key"},
                    ErrorCase{"postgresql://u@db/app?password=ab&sslmode=Qz9Secret",
                              "invalid sslmode (takes disable, prefer or require)"},
                    ErrorCase{"postgresql://db/app?foo=1", "unknown key"},
                    ErrorCase{"postgresql://db/app?gss%65ncmode=disable", "gssencmode is not supported"},
                    // Query keys keep their case, as libpq reads them.
                    ErrorCase{"postgresql://db/app?SSLMODE=disable", "unknown key"},
                    ErrorCase{"postgresql://db/app?a%20b=1", "unknown key"},
                    ErrorCase{"postgresql://db/app?%20sslmode=disable", R"(blanks around the query key "sslmode")"},
                    ErrorCase{"postgresql://db/app?sslmode =disable", R"(blanks around the query key "sslmode")"},
                    ErrorCase{"postgresql://db/app?%20Qz9Secret=1", "unknown key"},
                    ErrorCase{"postgresql://db/app?sslmode", "expected key=value in query"},
                    ErrorCase{"postgresql://db/a%zz", "invalid percent-encoding"},
                    ErrorCase{"postgresql://db/a%2", "invalid percent-encoding"},
                    ErrorCase{"postgresql://u:pw%@db", "invalid percent-encoding"},
                    ErrorCase{"postgresql://[::1/db", R"(missing "]" after an IPv6 host)"},
                    ErrorCase{"postgresql://[::1]x/db", R"(unexpected text after the "]" of an IPv6 host)"},
                    ErrorCase{"postgres://[::1]z", R"(unexpected text after the "]" of an IPv6 host)"},
                    ErrorCase{"postgresql://[]:5432/db", "empty IPv6 host"},
                    ErrorCase{"postgresql://a,,b/db", "empty host in host list"},
                    ErrorCase{"postgresql://a,:5433/db", "empty host in host list"},
                    ErrorCase{"postgresql://a,b/db?port=1,2,3", "number of ports does not match number of hosts"},
                    ErrorCase{"postgresql://db%00.example.com/app", "encoded NUL byte (%00) in the URL"},
                    ErrorCase{"postgresql://a%00b", "encoded NUL byte (%00) in the URL"},
                    ErrorCase{"postgresql://u:pw%00x@db/app", "encoded NUL byte (%00) in the URL"},
                    ErrorCase{"postgresql:///app?host=%2Ftmp%00x", "encoded NUL byte (%00) in the URL"},
                    ErrorCase{"postgresql://db/app?hostaddr=127.0.0.1%00x", "encoded NUL byte (%00) in the URL"}));

// The string may hold a password anywhere, also where a key or a value was
// expected, so no error repeats any of it.
TEST(ConnInfoErrors, NeverRepeatTheInput) {
    const char* texts[] = {
        "password=S3CR3T foo=bar", "S3CR3T!=1",         "password='S3CR3T",      "password='S3CR3T'x",
        "postgresql://u:S3CR3T@h:bad/db", "postgresql://u:S3CR3T@h/db?S3CR3T%21=1", "S3CR3T",
        "postgresql://u:S3CR3T%@h/db", "host=S3CR3T,,x", "sslmode= password=S3CR3T", "sslmode='S3CR3T x'",
        "postgresql://h/db?sslmode=S3CR3T%3D", "postgresql://h/db?password=ab&S3CR3T=1", "password=ab S3CR3T=1",
        "sslmode=S3CR3T", "postgresql://h/db?%20S3CR3T=1", "target_session_attrs=S3CR3T",
    };
    for (const char* t : texts) {
        auto got = parse_conninfo(t);
        ASSERT_FALSE(got) << t;
        EXPECT_EQ(got.error().full().find("S3CR3T"), std::string::npos) << got.error().full();
    }
}

TEST(ConnInfoDescribe, HidesPasswordShowsTheRest) {
    auto cfg = parse_conninfo("postgresql://alice:S3CR3T@db:5433/app?sslmode=require");
    ASSERT_TRUE(cfg);
    auto text = cfg->describe();
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
    EXPECT_NE(text.find("password=<set>"), std::string::npos) << text;
    EXPECT_NE(text.find("host=db port=5433 user=alice"), std::string::npos) << text;
    EXPECT_NE(text.find("sslmode=require"), std::string::npos) << text;

    auto none = parse_conninfo("host=db");
    ASSERT_TRUE(none);
    EXPECT_NE(none->describe().find("password=<none>"), std::string::npos);
}

struct SpecsCase {
    const char* text;
    std::vector<HostSpec> want;
    friend void PrintTo(const SpecsCase& c, std::ostream* os) { *os << name_of(c.text); }
};

class ConnInfoHostSpecs : public testing::TestWithParam<SpecsCase> {};

TEST_P(ConnInfoHostSpecs, LineUpHostsAddressesAndPorts) {
    auto cfg = parse_conninfo(GetParam().text);
    ASSERT_TRUE(cfg) << cfg.error().full();
    EXPECT_EQ(cfg->host_specs(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    All, ConnInfoHostSpecs,
    testing::Values(
        SpecsCase{"user=u", {}},
        SpecsCase{"host=a,/tmp port=5433",
                  {{Host::Kind::Tcp, "a", "", 5433}, {Host::Kind::Unix, "/tmp", "", 5433}}},
        SpecsCase{"host=a,b port=1,2", {{Host::Kind::Tcp, "a", "", 1}, {Host::Kind::Tcp, "b", "", 2}}},
        SpecsCase{"hostaddr=127.0.0.1", {{Host::Kind::Tcp, "", "127.0.0.1", 5432}}},
        SpecsCase{"host=db.example.com hostaddr=::1 port=6000", {{Host::Kind::Tcp, "db.example.com", "::1", 6000}}},
        SpecsCase{"postgresql://h1:5433,h2/db", {{Host::Kind::Tcp, "h1", "", 5433}, {Host::Kind::Tcp, "h2", "", 5432}}}));

TEST(ConnInfoConnectable, HostMissingIsAConfigurationError) {
    auto none = parse_conninfo("user=u dbname=d");
    ASSERT_TRUE(none);
    auto check = none->check_connectable();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().full(), "invalid configuration: host missing");

    for (const char* ok : {"host=db", "hostaddr=127.0.0.1", "postgresql://%2Ftmp"}) {
        auto cfg = parse_conninfo(ok);
        ASSERT_TRUE(cfg) << ok;
        EXPECT_TRUE(cfg->check_connectable()) << ok;
    }
}

}  // namespace
