// The client against the real PostgreSQL 15 clusters of the test fixture:
// authentication × transport × sslmode, certificate checks, channel binding,
// and the queries the program runs.
#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/fakes/client_util.h"
#include "pg/fixture.h"
#include "pg/tls.h"
#include "pg/transport.h"
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <limits>

namespace {

using namespace kv::pg;
using kvtest::Auth;
using kvtest::pgclient::config;
using kvtest::pgclient::load_connector;
using kvtest::pgclient::run_async;
using kvtest::pgclient::spawn_driver;
namespace asio = boost::asio;

// Function-local static: the connector is loaded from the fixture's CA file on the first call and
// the same object is handed to every later caller, so each test shares one connector instead of
// reloading the file.
const TlsConnector& test_ca() {
    static TlsConnector tls = load_connector(kvtest::fixture().ca_file);
    return tls;
}

// Builds a keyword=value connection string, with `extra` appended last. For example, port 5433,
// user u with password p, database d, host localhost and extra "sslmode=require" give
// "host=localhost port=5433 user=u password=p dbname=d sslmode=require". An empty password leaves
// the password key out entirely, which is how WrongAndMissingPasswords connects with no password
// at all.
std::string kv_string(const kvtest::PgCluster& pg, const kvtest::PgUser& user, const std::string& host,
                      const std::string& extra) {
    std::string s = "host=" + host + " port=" + std::to_string(pg.port) + " user=" + user.name;
    if (!user.password.empty()) s += " password=" + user.password;
    return s + " dbname=" + pg.database + " " + extra;
}

using Body = std::function<asio::awaitable<void>(Client&)>;

// Connects with `text`, runs `body` on the session, then lets the handle go.
PgResult<void> with_session(const std::string& text, const TlsConnector* tls, Body body) {
    // The lambda captures text, tls and body by reference. with_session returns the PgResult
    // produced by run_async, so the coroutine has already run to completion before those
    // references go out of scope.
    return run_async([&]() -> asio::awaitable<PgResult<void>> {
        auto ex = co_await asio::this_coro::executor;
        // A failed connect is returned as the session's error before body runs. In that case the
        // driver is never spawned and the client is never used.
        auto c = co_await kv::pg::connect(ex, config(text), tls);
        if (!c) co_return pg_fail(c.error());
        // The driver is handed to spawn_driver on the same executor before the body sends anything
        // over the session.
        spawn_driver(ex, std::move(c->driver));
        co_await body(c->client);
        co_return PgResult<void>{};
    });
}

asio::awaitable<std::string> scalar(Client& c, const std::string& sql) {
    std::string value = "<none>";
    QueryHandler h;
    // Every column is requested in text format, so text() gives readable values rather than binary
    // encodings.
    h.format = [](std::uint32_t) { return Format::Text; };
    h.on_row = [&](const Row& r) { value = r[0].is_null() ? "<null>" : std::string(r[0].text()); };
    auto q = co_await c.query(sql, std::move(h));
    if (!q) co_return "<error: " + kv::shown(q.error().full()) + ">";
    co_return value;
}

// Runs 5 users × 2 transports × 3 sslmodes, which is 30 connections. Each connection either
// succeeds and reports the expected TLS and binding state, or fails with the expected error
// prefix.
TEST(PgClient, AuthenticationTransportAndSslmodeMatrix) {
    const auto& fx = kvtest::fixture();
    const auto& pg = kvtest::cluster("main");
    struct User {
        const char* name;
        const kvtest::PgUser* user;
        bool tls_only;
    };
    const User users[] = {{"trust", &fx.trust, false},
                          {"password", &fx.password, false},
                          {"md5", &fx.md5, false},
                          {"scram", &fx.scram, false},
                          {"tls-only", &fx.tlsonly, true}};
    struct Transport {
        const char* name;
        std::string host;
        bool unix_socket;
    };
    // For the Unix transport the host is the socket directory, so no TLS is possible on that path.
    const Transport transports[] = {{"tcp", pg.host, false}, {"unix", pg.socket_dir, true}};
    for (const auto& u : users) {
        for (const auto& t : transports) {
            for (std::string mode : {"disable", "prefer", "require"}) {
                SCOPED_TRACE(std::string(u.name) + " over " + t.name + " with sslmode=" + mode);
                // TLS is only ever up over TCP, and only when asked for.
                bool tls_up = !t.unix_socket && mode != "disable";
                // The Unix-plus-require case is checked first. So a TLS-only user over a Unix
                // socket with sslmode=require gets the handshake error rather than the pg_hba
                // rejection. With prefer or disable over Unix, that same user hits the pg_hba
                // rejection instead.
                std::string want_error;
                if (t.unix_socket && mode == "require") want_error = "error performing TLS handshake: server does not support TLS";
                else if (u.tls_only && !tls_up) want_error = "db error: FATAL: pg_hba.conf rejects connection";

                bool tls_seen = false, bound = false;
                std::string ssl_row;
                // The CA connector is passed even for sslmode=disable; in that mode it simply goes
                // unused.
                auto r = with_session(kv_string(pg, *u.user, t.host, "sslmode=" + mode), &test_ca(),
                                      [&](Client& c) -> asio::awaitable<void> {
                                          tls_seen = c.tls_in_use();
                                          bound = c.channel_bound();
                                          // The server's own view of the connection is read back,
                                          // so the client's tls_in_use flag is checked against
                                          // what the backend reports ("t" or "f").
                                          ssl_row = co_await scalar(
                                              c, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
                                      });
                if (want_error.empty()) {
                    ASSERT_TRUE(r) << kv::shown(r.error().full());
                    EXPECT_EQ(tls_seen, tls_up);
                    EXPECT_EQ(ssl_row, tls_up ? "t" : "f");
                    // SCRAM binds to the TLS channel whenever TLS is up.
                    EXPECT_EQ(bound, tls_up && (u.user == &fx.scram || u.tls_only));
                } else {
                    ASSERT_FALSE(r);
                    // Only the expected prefix is compared, so any detail the error carries after
                    // it does not affect the result.
                    EXPECT_EQ(kv::shown(r.error().full()).substr(0, want_error.size()), want_error) << kv::shown(r.error().full());
                }
            }
        }
    }
}

// Uses the trust user against clusters whose certificates differ. Each case either connects (over
// TLS or plain) or fails with an expected handshake error prefix.
TEST(PgClient, CertificateChecks) {
    const auto& fx = kvtest::fixture();
    struct Case {
        const char* name;
        const char* cluster;
        std::string host;
        std::string mode;
        std::string want;  // empty: connected over TLS; "plain": connected without TLS
    };
    // The unknown-CA message ends at "failed: ", so whatever verification detail follows is not
    // compared. The "prefer" case against the non-TLS server shows fallback to a plain connection,
    // while "require" against the same server fails.
    const Case cases[] = {
        {"a name the certificate carries", "main", "localhost", "require", ""},
        {"an address the certificate carries", "main", "127.0.0.1", "require", ""},
        {"a certificate from an unknown CA", "badca", "127.0.0.1", "require",
         "error performing TLS handshake: certificate verify failed: "},
        {"a certificate for other names", "badname", "localhost", "require",
         "error performing TLS handshake: certificate verify failed: hostname mismatch"},
        {"a certificate for other addresses", "badname", "127.0.0.1", "require",
         "error performing TLS handshake: certificate verify failed: IP address mismatch"},
        {"a server without TLS under require", "nossl", "127.0.0.1", "require",
         "error performing TLS handshake: server does not support TLS"},
        {"a server without TLS under prefer", "nossl", "127.0.0.1", "prefer", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& pg = kvtest::cluster(c.cluster);
        bool tls = false;
        auto r = with_session(kv_string(pg, fx.trust, c.host, "sslmode=" + c.mode), &test_ca(),
                              [&](Client& cl) -> asio::awaitable<void> {
                                  tls = cl.tls_in_use();
                                  co_return;
                              });
        // Both "" and "plain" mean the connection must succeed; the string then decides whether
        // tls_in_use is expected to be true.
        if (c.want.empty() || c.want == "plain") {
            ASSERT_TRUE(r) << kv::shown(r.error().full());
            EXPECT_EQ(tls, c.want.empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(kv::shown(r.error().full()).substr(0, c.want.size()), c.want) << kv::shown(r.error().full());
        }
    }
}

// Combines users and channel_binding settings. Each case either connects bound, connects unbound,
// or fails with an exact authentication error message.
TEST(PgClient, ChannelBindingSettings) {
    const auto& fx = kvtest::fixture();
    const auto& pg = kvtest::cluster("main");
    struct Case {
        const char* name;
        const kvtest::PgUser* user;
        std::string extra;
        std::string want;  // empty: bound; "unbound": connected without binding
    };
    // With channel_binding=require, the error names the step that made binding impossible: no TLS,
    // a password request (md5), or the server authenticating the client without a password
    // (trust).
    const Case cases[] = {
        {"scram over TLS with require", &fx.scram, "sslmode=require channel_binding=require", ""},
        {"scram over TLS with disable", &fx.scram, "sslmode=require channel_binding=disable", "unbound"},
        {"scram without TLS with require", &fx.scram, "sslmode=disable channel_binding=require",
         "authentication error: channel binding required, but the connection does not use TLS"},
        {"md5 over TLS with require", &fx.md5, "sslmode=require channel_binding=require",
         "authentication error: channel binding required, but the server asked for a password without it"},
        {"trust over TLS with require", &fx.trust, "sslmode=require channel_binding=require",
         "authentication error: channel binding required, but the server authenticated the client without it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool bound = false;
        auto r = with_session(kv_string(pg, *c.user, pg.host, c.extra), &test_ca(),
                              [&](Client& cl) -> asio::awaitable<void> {
                                  bound = cl.channel_bound();
                                  co_return;
                              });
        if (c.want.empty() || c.want == "unbound") {
            ASSERT_TRUE(r) << kv::shown(r.error().full());
            EXPECT_EQ(bound, c.want.empty());
        } else {
            ASSERT_FALSE(r);
            // Unlike the other tables, this compares the whole message, so any extra detail in the
            // error would fail the case.
            EXPECT_EQ(kv::shown(r.error().full()), c.want);
        }
    }
}

// Each password-based user is tried twice: once with a wrong password, rejected by the server, and
// once with no password, refused by the client.
TEST(PgClient, WrongAndMissingPasswords) {
    const auto& fx = kvtest::fixture();
    const auto& pg = kvtest::cluster("main");
    for (const auto* user : {&fx.password, &fx.md5, &fx.scram}) {
        SCOPED_TRACE(user->name);
        // A copy of the fixture user is changed, so the shared fixture keeps its real password.
        auto wrong = *user;
        // Prefixing "not-" guarantees the password differs from the real one, even if the real one
        // were empty.
        wrong.password = "not-" + user->password;
        auto r = with_session(kv_string(pg, wrong, pg.host, "sslmode=disable"), nullptr,
                              [](Client&) -> asio::awaitable<void> { co_return; });
        ASSERT_FALSE(r);
        EXPECT_EQ(kv::shown(r.error().full()), "db error: FATAL: password authentication failed for user \"" + user->name + "\"");
        // The password never appears in what the client reports.
        EXPECT_EQ(kv::shown(r.error().full()).find(wrong.password), std::string::npos);

        // With the password cleared, kv_string sends no password key. The failure then comes from
        // the client ("password missing") rather than from the server.
        auto none = *user;
        none.password.clear();
        auto m = with_session(kv_string(pg, none, pg.host, "sslmode=disable"), nullptr,
                              [](Client&) -> asio::awaitable<void> { co_return; });
        ASSERT_FALSE(m);
        EXPECT_EQ(kv::shown(m.error().full()), "authentication error: password missing");
    }
}

TEST(PgClient, SimpleAndExtendedQueries) {
    const auto& pg = kvtest::cluster("main");
    auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=disable"), nullptr,
                          [](Client& c) -> asio::awaitable<void> {
        // Both statements return one row each, so the expected tag "SELECT 1" holds whichever
        // statement's tag is reported.
        auto s = co_await c.simple_query("SELECT 1; SELECT 2");
        EXPECT_TRUE(s);
        EXPECT_EQ(s ? s->tag : "<error>", "SELECT 1");
        auto empty = co_await c.simple_query("");
        EXPECT_TRUE(empty && empty->empty_query);
        EXPECT_EQ(c.transaction_status(), TransactionStatus::Idle);
        EXPECT_TRUE(c.parameter("server_version").value_or("").starts_with("15"));
        EXPECT_EQ(c.parameter("client_encoding"), "UTF8");
        // Cross-checks the backend key received at connect against the process id the server
        // reports for this session.
        EXPECT_EQ(co_await scalar(c, "SELECT pg_backend_pid()"), std::to_string(c.backend_key().process_id));

        // Binary for the integers and text, text for what the caller cannot decode.
        std::vector<Column> described;
        std::vector<std::vector<std::optional<std::string>>> rows;
        QueryHandler h;
        // The format is chosen per column from its type OID. The OID the test later expects for
        // the numeric column d gets text; every other column, including text and int8, gets
        // binary.
        h.format = [](std::uint32_t oid) { return oid == 1700 ? Format::Text : Format::Binary; };
        h.on_columns = [&](std::span<const Column> cols) { described.assign(cols.begin(), cols.end()); };
        // NULL becomes nullopt; any other value is kept as its raw bytes, so binary values can be
        // compared byte for byte.
        h.on_row = [&](const Row& row) {
            auto& out = rows.emplace_back();
            for (std::size_t i = 0; i < row.size(); ++i)
                out.push_back(row[i].is_null() ? std::nullopt : std::optional<std::string>(row[i].text()));
        };
        auto q = co_await c.query(
            "SELECT 1::int4 AS a, 'héllo'::text AS b, NULL::int8 AS c, 2.50::numeric AS d "
            "UNION ALL SELECT -2, '', 7, NULL",
            std::move(h));
        EXPECT_TRUE(q) << (q ? "" : kv::shown(q.error().full()));
        if (!q) co_return;
        EXPECT_TRUE(q->returns_rows);
        EXPECT_EQ(q->rows, 2u);
        EXPECT_EQ(q->status.tag, "SELECT 2");
        EXPECT_EQ(described.size(), 4u);
        if (described.size() == 4) {
            EXPECT_EQ(described[0].name, "a");
            EXPECT_EQ(described[0].type_oid, 23u);
            EXPECT_EQ(described[0].format, Format::Binary);
            EXPECT_EQ(described[3].type_oid, 1700u);
            EXPECT_EQ(described[3].format, Format::Text);
        }
        using V = std::vector<std::optional<std::string>>;
        // Binary integers are big-endian. The int4 value 1 is 00 00 00 01; the int4 value -2 is ff
        // ff ff fe in two's complement; the int8 value 7 is eight bytes ending in 07. Binary text
        // is the raw UTF-8, so 'héllo' matches as written, and numeric 2.50 arrives as text
        // "2.50".
        EXPECT_EQ(rows, (std::vector<V>{
                            V{std::string("\0\0\0\1", 4), "héllo", std::nullopt, "2.50"},
                            V{std::string("\xff\xff\xff\xfe", 4), "", std::string("\0\0\0\0\0\0\0\7", 8), std::nullopt},
                        }));

        // Statements without a result set, and an empty one.
        QueryHandler none;
        bool columns_called = false;
        none.on_columns = [&](std::span<const Column>) { columns_called = true; };
        // A statement without a result set must not call on_columns and must report returns_rows
        // false.
        auto ddl = co_await c.query("CREATE TEMP TABLE kv_t (x int)", std::move(none));
        EXPECT_TRUE(ddl && !ddl->returns_rows && ddl->status.tag == "CREATE TABLE");
        EXPECT_FALSE(columns_called);
        auto ins = co_await c.query("INSERT INTO kv_t VALUES (1), (2)", QueryHandler());
        EXPECT_TRUE(ins && ins->status.tag == "INSERT 0 2");
        // A query of only whitespace counts as empty: it reports empty_query and no rows.
        auto blank = co_await c.query("  ", QueryHandler());
        EXPECT_TRUE(blank && blank->status.empty_query && !blank->returns_rows);
        // A select whose WHERE is always false still describes its columns.
        auto nothing = co_await c.query("SELECT x FROM kv_t WHERE false", QueryHandler());
        EXPECT_TRUE(nothing && nothing->returns_rows && nothing->rows == 0 && nothing->columns.size() == 1);
    });
    EXPECT_TRUE(r) << kv::shown(r.error().full());
}

// A request is written at once when the socket takes all of it; one far bigger
// than the socket's buffer must still go out whole, in order, and leave the
// session usable, with and without TLS.
TEST(PgClient, StatementsBiggerThanTheSocketBufferGoOutWhole) {
    const auto& pg = kvtest::cluster("main");
    // 16 << 20 is 16,777,216 'x' characters. All are single-byte ASCII, so length() returns
    // 16777216, which matches literal.size().
    const std::string literal(16 << 20, 'x');
    const std::string sql = "SELECT length('" + literal + "')";
    for (const char* mode : {"disable", "require"}) {
        SCOPED_TRACE(mode);
        auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, std::string("sslmode=") + mode),
                              &test_ca(), [&](Client& c) -> asio::awaitable<void> {
            // The same oversized statement is sent through scalar (extended), then simple_query,
            // then a small query. This shows the session stays usable after each large write, both
            // without and with TLS.
            EXPECT_EQ(c.tls_in_use(), std::string(mode) == "require");
            EXPECT_EQ(co_await scalar(c, sql), std::to_string(literal.size()));
            auto s = co_await c.simple_query(sql);
            EXPECT_TRUE(s && s->tag == "SELECT 1") << (s ? s->tag : kv::shown(s.error().full()));
            EXPECT_EQ(co_await scalar(c, "SELECT 41 + 1"), "42");
            EXPECT_FALSE(c.is_closed());
        });
        EXPECT_TRUE(r) << kv::shown(r.error().full());
    }
}

// Server errors must keep their structured fields, including message, code, position and hint, and
// must leave the session usable.
TEST(PgClient, ServerErrorsKeepPositionHintAndTheSession) {
    const auto& pg = kvtest::cluster("main");
    auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=disable"), nullptr,
                          [](Client& c) -> asio::awaitable<void> {
        auto syntax = co_await c.query("SELECT * FROM", QueryHandler());
        EXPECT_FALSE(syntax);
        if (!syntax) {
            const auto* e = syntax.error().server_error();
            // text() carries only the category "db error"; the server's own message and code are
            // read from server_error().
            EXPECT_EQ(syntax.error().text(), "db error");
            EXPECT_TRUE(e && e->message.is("syntax error at end of input"));
            EXPECT_TRUE(e && e->code.is("42601"));
            // "SELECT * FROM" is 13 characters, so the end of input sits at 1-based position 14.
            // That is the position the error should point at, marked as a position in the original
            // query.
            EXPECT_TRUE(e && e->position && e->position->kind == ErrorPosition::Kind::Original &&
                        e->position->position == 14);
        }
        auto hint = co_await c.query("SELECT kv_no_such_function(1)", QueryHandler());
        EXPECT_FALSE(hint);
        if (!hint) {
            const auto* e = hint.error().server_error();
            EXPECT_TRUE(e && e->hint && kv::shown(*e->hint).starts_with("No function matches"));
        }
        // The error comes from a statement run inside a DO block. Its position must therefore be
        // of the Internal kind, carrying the inner query text rather than pointing into the outer
        // statement.
        auto internal = co_await c.simple_query("DO $$ BEGIN EXECUTE 'SELECT 1 +'; END $$");
        EXPECT_FALSE(internal);
        if (!internal) {
            const auto* e = internal.error().server_error();
            EXPECT_TRUE(e && e->position && e->position->kind == ErrorPosition::Kind::Internal &&
                        e->position->query.is("SELECT 1 +"))
                << kv::shown(internal.error().full());
        }
        // Each failure left the session ready for the next statement.
        EXPECT_EQ(co_await scalar(c, "SELECT 41 + 1"), "42");
        EXPECT_EQ(c.transaction_status(), TransactionStatus::Idle);
        EXPECT_FALSE(c.is_closed());
    });
    EXPECT_TRUE(r) << kv::shown(r.error().full());
}

// COPY in either direction is refused through both query paths, the table gets no rows, and a
// burst of notices passes without a handler while the session continues.
TEST(PgClient, CopyIsRefusedCleanlyAndNoticesIgnored) {
    const auto& pg = kvtest::cluster("main");
    auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=disable"), nullptr,
                          [](Client& c) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await c.simple_query("CREATE TEMP TABLE kv_copy (x int)"));
        struct Case {
            const char* name;
            bool extended;
            const char* sql;
            const char* want;
        };
        // COPY TO STDOUT is refused on the client side as an unexpected message. For COPY FROM
        // STDIN, the client's refusal text comes back wrapped in the server's "COPY from stdin
        // failed" error.
        const Case cases[] = {
            {"copy out, extended", true, "COPY (SELECT g FROM generate_series(1, 5000) g) TO STDOUT",
             "unexpected message from server: COPY TO STDOUT is not supported"},
            {"copy out, simple", false, "COPY (SELECT 1) TO STDOUT",
             "unexpected message from server: COPY TO STDOUT is not supported"},
            {"copy in, extended", true, "COPY kv_copy FROM STDIN",
             "db error: ERROR: COPY from stdin failed: COPY FROM STDIN is not supported"},
            {"copy in, simple", false, "COPY kv_copy FROM STDIN",
             "db error: ERROR: COPY from stdin failed: COPY FROM STDIN is not supported"},
        };
        for (const auto& k : cases) {
            // (no SCOPED_TRACE: the coroutine may resume on another thread)
            std::string got;
            if (k.extended) {
                auto q = co_await c.query(k.sql, QueryHandler());
                got = q ? "ok" : kv::shown(q.error().full());
            } else {
                auto q = co_await c.simple_query(k.sql);
                got = q ? "ok" : kv::shown(q.error().full());
            }
            EXPECT_EQ(got, k.want) << k.name;
            // A count of 0 after each case shows that a refused COPY FROM STDIN inserted nothing
            // and that the session still answers queries.
            EXPECT_EQ(co_await scalar(c, "SELECT count(*) FROM kv_copy"), "0") << k.name;
        }
        // Fifty notices are raised with no notice handler attached. The query must still succeed,
        // and the following scalar call shows the session went on.
        auto notice = co_await c.simple_query(
            "DO $$ BEGIN FOR i IN 1..50 LOOP RAISE NOTICE 'notice %', i; END LOOP; END $$");
        EXPECT_TRUE(notice);
        EXPECT_EQ(co_await scalar(c, "SELECT 'still here'"), "still here");
    });
    EXPECT_TRUE(r) << kv::shown(r.error().full());
}

namespace {

// A stream that passes everything on and notes the largest buffer the client
// offered to read into: what it holds of a message it has not handled yet.
class ReadSizeNoted final : public ByteStream {
public:
    // The shared size_t lets the test read the largest read size after the stream has been moved
    // into the client and the coroutine has finished.
    ReadSizeNoted(ByteStreamPtr inner, std::shared_ptr<std::size_t> largest)
        : inner_(std::move(inner)), largest_(std::move(largest)) {}
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    // Records the size of each buffer offered before passing the read on. After the test, largest_
    // holds the biggest read the client ever asked for.
    asio::awaitable<IoResult> read_some(std::span<std::byte> buf) override {
        *largest_ = std::max(*largest_, buf.size());
        return inner_->read_some(buf);
    }
    asio::awaitable<IoResult> write_some(std::span<const std::byte> buf) override { return inner_->write_some(buf); }
    // Every other operation is forwarded unchanged, so the wrapper affects nothing except the
    // recorded read size.
    std::size_t try_write_some(std::span<const std::byte> buf) override { return inner_->try_write_some(buf); }
    bool write_pending() const override { return inner_->write_pending(); }
    void close() override { inner_->close(); }

private:
    ByteStreamPtr inner_;
    std::shared_ptr<std::size_t> largest_;
};

}  // namespace

// The data of a COPY TO STDOUT is read past as it arrives, however large one
// message of it is: the client holds no more of it than a read, refuses the
// COPY as for a small one, and the session goes on.
TEST(PgClient, LargeCopyDataIsReadPastAsItArrives) {
    const auto& pg = kvtest::cluster("main");
    const std::string want = "unexpected message from server: COPY TO STDOUT is not supported";
    // Held by shared_ptr because both the wrapping stream and the test body, after run_async
    // returns, read the same counter.
    auto largest = std::make_shared<std::size_t>(0);
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const ConnConfig cfg = config(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=disable"));
        // The transport for the first host in the configuration is opened directly, so it can be
        // wrapped in ReadSizeNoted before the protocol handshake starts.
        auto stream = co_await open_transport(ex, cfg.host_specs().front());
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto c = co_await connect_stream(std::make_unique<ReadSizeNoted>(std::move(*stream), largest), cfg,
                                         TlsOnDemand(), pg.host);
        EXPECT_TRUE(c) << (c ? "" : kv::shown(c.error().full()));
        if (!c) co_return;
        spawn_driver(ex, std::move(c->driver));
        // Each of the two rows is a 50,000,000-character value, so each COPY data message is far
        // bigger than the 1 MiB read limit checked at the end.
        const std::string copy = "COPY (SELECT repeat('x', 50000000) FROM generate_series(1, 2)) TO STDOUT";
        auto simple = co_await c->client.simple_query(copy);
        EXPECT_EQ(simple ? "ok" : kv::shown(simple.error().full()), want);
        auto extended = co_await c->client.query(copy, QueryHandler());
        EXPECT_EQ(extended ? "ok" : kv::shown(extended.error().full()), want);
        EXPECT_EQ(co_await scalar(c->client, "SELECT 41 + 1"), "42");
        EXPECT_FALSE(c->client.is_closed());
    });
    // 1 << 20 is 1,048,576 bytes. Every read buffer stayed below that, even though single messages
    // were about 50 MB.
    EXPECT_LT(*largest, std::size_t{1} << 20);
}

TEST(PgClient, AMillionRowsStreamThroughTheCallback) {
    const auto& pg = kvtest::cluster("main");
    std::uint64_t seen = 0, sum = 0;
    // Runs over SCRAM with TLS required, so the million rows stream through the encrypted path.
    auto r = with_session(kv_string(pg, kvtest::fixture().scram, pg.host, "sslmode=require"), &test_ca(),
                          [&](Client& c) -> asio::awaitable<void> {
        QueryHandler h;
        h.on_row = [&](const Row& row) {
            ++seen;
            auto b = row[0].bytes();
            std::uint32_t v = 0;
            // Decodes the 4-byte big-endian binary int4 one byte at a time. For example, bytes 00
            // 00 00 07 give 7.
            for (auto x : b) v = (v << 8) | std::to_integer<std::uint32_t>(x);
            sum += v;
        };
        auto q = co_await c.query("SELECT g::int4, repeat('x', 20) FROM generate_series(1, 1000000) g", std::move(h));
        EXPECT_TRUE(q) << (q ? "" : kv::shown(q.error().full()));
        EXPECT_EQ(q ? q->rows : 0, 1000000u);
    });
    EXPECT_TRUE(r) << kv::shown(r.error().full());
    EXPECT_EQ(seen, 1000000u);
    // The sum of 1 through 1,000,000 is 1000000 × 1000001 / 2 = 500000500000. That only holds if
    // every row arrived exactly once, in full.
    EXPECT_EQ(sum, 1000000ull * 1000001ull / 2);
}

// Rows far larger than a read are read as they arrive: whole for a query
// that keeps everything, cut to its first bytes for one that keeps less,
// with every value's length and the rows around them intact.
TEST(PgClient, LargeRowsArriveWholeOrCutAsTheQueryAsks) {
    const auto& pg = kvtest::cluster("main");
    const std::string sql =
        "SELECT repeat('ab', 300000), NULL::text, 7::int4, 'yyyyy'::text, repeat('z', 200000)::bytea "
        "FROM generate_series(1, 3) UNION ALL SELECT 'small', NULL, 8, '', ''::bytea";
    for (const char* mode : {"disable", "require"}) {
        SCOPED_TRACE(mode);
        auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, std::string("sslmode=") + mode),
                              &test_ca(), [&](Client& c) -> asio::awaitable<void> {
            // A value's length and the bytes of it that arrived.
            using Seen = std::pair<std::int32_t, std::optional<std::string>>;
            // No SCOPED_TRACE in here: the coroutine may resume on another thread.
            for (std::size_t keep : {std::numeric_limits<std::size_t>::max(), std::size_t{4}}) {
                std::vector<std::vector<Seen>> rows;
                QueryHandler h;
                // max_value_bytes caps how many bytes of each value are kept. row[i].len still
                // reports the value's full length, so cut values can be told apart from short
                // ones.
                h.max_value_bytes = keep;
                h.on_row = [&](const Row& row) {
                    auto& out = rows.emplace_back();
                    for (std::size_t i = 0; i < row.size(); ++i)
                        out.push_back({row[i].len, row[i].is_null() ? std::nullopt
                                                                     : std::optional<std::string>(row[i].text())});
                };
                auto q = co_await c.query(sql, std::move(h));
                EXPECT_TRUE(q) << mode << ", keep " << keep << ": " << (q ? "" : kv::shown(q.error().full()));
                // substr(0, keep) with the largest limit keeps the whole string; with keep 4,
                // "yyyyy" becomes "yyyy" and a 600,000-byte value becomes "abab".
                auto cut = [&](std::string v) { return v.substr(0, keep); };
                std::string ab;
                for (int i = 0; i < 300000; ++i) ab += "ab";
                // In each big row the lengths stay 600000, -1 for NULL, 4 for the int4, 5 and
                // 200000 whatever the limit; only the kept bytes shrink. The bytea value arrives
                // binary, so its bytes are the 200,000 'z' characters themselves.
                const std::vector<Seen> big = {{600000, cut(ab)},
                                               {-1, std::nullopt},
                                               {4, cut(std::string("\0\0\0\7", 4))},
                                               {5, cut("yyyyy")},
                                               {200000, cut(std::string(200000, 'z'))}};
                // The final small row checks that reading past the large values left the rows
                // around them correctly aligned: 8 arrives as 00 00 00 08, and the empty text and
                // bytea values have length 0.
                const std::vector<Seen> small = {{5, cut("small")}, {-1, std::nullopt}, {4, cut(std::string("\0\0\0\x08", 4))},
                                                 {0, ""}, {0, ""}};
                EXPECT_TRUE(rows == (std::vector<std::vector<Seen>>{big, big, big, small})) << mode << ", keep " << keep;
            }
            // Rows a simple query drops are read past the same way.
            auto s = co_await c.simple_query("SELECT repeat('x', 1000000)");
            EXPECT_TRUE(s && s->tag == "SELECT 1") << (s ? s->tag : kv::shown(s.error().full()));
            EXPECT_EQ(co_await scalar(c, "SELECT 41 + 1"), "42");
            EXPECT_FALSE(c.is_closed());
        });
        EXPECT_TRUE(r) << kv::shown(r.error().full());
    }
}

TEST(PgClient, TerminatedBackendClosesTheIdleHandle) {
    const auto& pg = kvtest::cluster("main");
    // Shared with spawn_driver, which fills it with the driver's outcome. After run_async returns,
    // it shows why the connection ended.
    auto ended = std::make_shared<PgResult<void>>();
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = co_await kv::pg::connect(ex, config(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=require")),
                                          &test_ca());
        EXPECT_TRUE(c);
        if (!c) co_return;
        spawn_driver(ex, std::move(c->driver), ended);
        // The backend is terminated from a separate fixture connection while this session sits
        // idle, with no request outstanding.
        pg.sql("SELECT pg_terminate_backend(" + std::to_string(c->client.backend_key().process_id) + ")");
        asio::steady_timer t(ex);
        // Polls every 10 ms until the client notices on its own that the connection closed; no
        // query is sent to trigger the check.
        while (!c->client.is_closed()) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
        auto q = co_await c->client.simple_query("SELECT 1");
        EXPECT_FALSE(q);
    });
    // The driver must have ended with a failure that carries a server error, and that error's code
    // must be the one the test expects after the termination.
    ASSERT_FALSE(*ended);
    ASSERT_NE(ended->error().server_error(), nullptr) << kv::shown(ended->error().full());
    EXPECT_TRUE(ended->error().server_error()->code.is("57P01"));
}

TEST(PgClient, AbandonedTransactionIsRolledBack) {
    const auto& pg = kvtest::cluster("main");
    auto r = with_session(kv_string(pg, kvtest::fixture().trust, pg.host, "sslmode=disable"), nullptr,
                          [](Client& c) -> asio::awaitable<void> {
        auto before = co_await scalar(c, "SHOW statement_timeout");
        {
            auto tx = c.transaction();
            EXPECT_TRUE(co_await tx.start());
            // SET LOCAL lasts only until the transaction ends, so its value can only persist if
            // the transaction was committed.
            EXPECT_TRUE(co_await c.simple_query("SET LOCAL statement_timeout = '31s'"));
            EXPECT_EQ(co_await scalar(c, "SHOW statement_timeout"), "31s");
        }
        EXPECT_EQ(co_await scalar(c, "SHOW statement_timeout"), before);
        EXPECT_EQ(c.transaction_status(), TransactionStatus::Idle);

        // A COMMIT the server turns into a rollback says so in its tag.
        auto tx = c.transaction();
        EXPECT_TRUE(co_await tx.start());
        // Division by zero puts the open transaction into the failed state. The later commit still
        // succeeds as a call but reports the tag "ROLLBACK".
        EXPECT_FALSE(co_await c.simple_query("SELECT 1/0"));
        EXPECT_EQ(c.transaction_status(), TransactionStatus::Failed);
        auto commit = co_await tx.commit();
        EXPECT_TRUE(commit && commit->tag == "ROLLBACK");
    });
    EXPECT_TRUE(r) << kv::shown(r.error().full());
}

TEST(PgClient, ReadWriteSessionsSkipTheStandby) {
    const auto& main = kvtest::cluster("main");
    const auto& standby = kvtest::cluster("standby");
    const auto& user = kvtest::fixture().trust;
    // Both hosts share one address and differ only by port. The standby is listed first, so plain
    // host order would pick it.
    std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(standby.port) + "," +
                       std::to_string(main.port) + " user=" + user.name + " dbname=postgres sslmode=disable";
    std::string port;
    // With target_session_attrs=read-write, the standby is passed over and the session lands on
    // main's port, as reported by inet_server_port().
    auto r = with_session(both + " target_session_attrs=read-write", nullptr, [&](Client& c) -> asio::awaitable<void> {
        port = co_await scalar(c, "SELECT inet_server_port()");
    });
    ASSERT_TRUE(r) << kv::shown(r.error().full());
    EXPECT_EQ(port, std::to_string(main.port));

    // Without the attribute, the first host listed, the standby, is accepted.
    auto any = with_session(both, nullptr, [&](Client& c) -> asio::awaitable<void> {
        port = co_await scalar(c, "SELECT inet_server_port()");
    });
    ASSERT_TRUE(any) << kv::shown(any.error().full());
    EXPECT_EQ(port, std::to_string(standby.port));
}

// The connector is made when a server answers the TLS request with 'S', once
// for all hosts; when it cannot be made, the connection ends there.
TEST(PgClient, TlsConnectorIsMadeOnlyWhenAServerAgrees) {
    const auto& fx = kvtest::fixture();
    auto port = [](const char* cluster) { return std::to_string(kvtest::cluster(cluster).port); };
    auto on = [&](const std::string& ports, const std::string& extra) {
        return "host=" + std::string(ports.find(',') == std::string::npos ? "127.0.0.1" : "127.0.0.1,127.0.0.1") +
               " port=" + ports + " user=" + fx.trust.name + " dbname=postgres " + extra;
    };
    struct Case {
        const char* name;
        std::string conn;
        bool makes;     // whether the connector can be made
        int calls;      // how often it was asked to be made
        std::string want;  // "tls", "plain", or the start of the error
    };
    // With sslmode=disable, a server that declines TLS, or a Unix socket, the factory is never
    // called. badca followed by main needs only one call, because the connector made for the first
    // host is reused for the second. When the factory returns nothing, the attempt stops there and
    // the nossl host is never tried.
    const Case cases[] = {
        {"sslmode=disable", on(port("main"), "sslmode=disable"), true, 0, "plain"},
        {"a server without TLS", on(port("nossl"), ""), true, 0, "plain"},
        {"a Unix socket", "host=" + kvtest::cluster("main").socket_dir + " port=" + port("main") + " user=" +
                              fx.trust.name + " dbname=postgres", true, 0, "plain"},
        {"a server that agrees", on(port("main"), ""), true, 1, "tls"},
        {"two servers that agree, the first one failing verification", on(port("badca") + "," + port("main"), ""),
         true, 1, "tls"},
        {"no connector: the next host is not tried", on(port("main") + "," + port("nossl"), ""), false, 1,
         "error performing TLS handshake: no TLS configuration could be made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The factory counts its calls and either fails by returning nullopt or returns a copy of
        // the shared test connector.
        TlsOnDemand tls([&]() -> std::optional<TlsConnector> {
            ++calls;
            if (!c.makes) return std::nullopt;
            return test_ca();
        });
        bool in_tls = false;
        auto r = run_async([&]() -> asio::awaitable<PgResult<void>> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = co_await kv::pg::connect(ex, config(c.conn), tls);
            if (!conn) co_return pg_fail(conn.error());
            in_tls = conn->client.tls_in_use();
            co_return PgResult<void>{};
        });
        EXPECT_EQ(calls, c.calls);
        // failed() is expected only in the case where the factory was called and produced nothing.
        EXPECT_EQ(tls.failed(), !c.makes && c.calls > 0);
        if (c.want == "tls" || c.want == "plain") {
            ASSERT_TRUE(r) << kv::shown(r.error().full());
            EXPECT_EQ(in_tls, c.want == "tls");
        } else {
            ASSERT_FALSE(r);
            // rfind(want, 0) == 0 is a prefix test: the message must start with the expected text.
            EXPECT_EQ(kv::shown(r.error().full()).rfind(c.want, 0), 0u) << kv::shown(r.error().full());
        }
    }
}

}  // namespace
