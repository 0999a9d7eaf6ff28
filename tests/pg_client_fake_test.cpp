// The client against scripted servers on loopback: what a real server will not
// do (never answer, inject bytes, break SCRAM, send bad lengths, end a session
// while it is idle) and the exact messages the client sends.
#include "pg/client.h"
#include "pg/conninfo.h"
#include "pg/fakes/client_util.h"
#include "pg/fakes/fake_server.h"
#include "pg/inner.h"
#include "pg/proto.h"
#include "pg/scram.h"
#include "pg/tls.h"
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

using namespace kv::pg;
using namespace kvtest::pgfake;
using kvtest::pgclient::config;
using kvtest::pgclient::run_async;
using kvtest::pgclient::spawn_driver;
namespace asio = boost::asio;

// Builds a connection string for a fake server on loopback with a fixed user and database; `extra`
// is appended after them, so each test adds its own sslmode, password or other keys.
std::string conninfo(const FakeServer& s, const std::string& extra = "") {
    return "host=127.0.0.1 port=" + std::to_string(s.port()) + " user=alice dbname=db " + extra;
}

// Connects, returns only the outcome of start-up (the connection, if any, is
// released at once).
PgResult<void> try_connect(const std::string& text, const TlsConnector* tls = nullptr) {
    // The lambda captures `text` and `tls` by reference, which holds because the coroutine's
    // result is returned here, so it has finished before this function returns.
    return run_async([&]() -> asio::awaitable<PgResult<void>> {
        auto ex = co_await asio::this_coro::executor;
        auto c = co_await kv::pg::connect(ex, config(text), tls);
        if (!c) co_return pg_fail(c.error());
        // The driver is handed off before the coroutine ends, so dropping the client handle in `c`
        // lets the driver send Terminate and close. Servers that read to end of stream then
        // finish.
        spawn_driver(ex, std::move(c->driver));
        co_return PgResult<void>{};
    });
}

// The sentinel "<absent>" is returned for a missing key, so a failed EXPECT_EQ prints a readable
// value. The loop stops at the NUL that ends the pair list or at the end of the body. Example:
// version + "user\0alice\0\0" starts at pos 4, reads k "user" and moves to 9, reads v "alice" and
// moves to 15, where the closing NUL stops it.
std::string startup_param(const std::string& body, const std::string& key) {
    // body: protocol version, then key\0value\0 pairs.
    std::size_t pos = 4;
    while (pos < body.size() && body[pos] != '\0') {
        std::string k = body.c_str() + pos;
        pos += k.size() + 1;
        std::string v = body.c_str() + pos;
        pos += v.size() + 1;
        if (k == key) return v;
    }
    return "<absent>";
}

// Answers the start-up without TLS and without a password.
void trust_startup(FakeConn& c) {
    // Under sslmode=disable no TLS request comes first, so the first untagged message is the
    // start-up packet itself.
    c.read_untagged();
    c.accept_session();
}

// Checks the exact start-up packet, including client_encoding, which the client adds without its
// being in the connection string. It also checks that, once the last handle is gone, the server
// receives exactly one Terminate with an empty body and nothing else.
TEST(PgClientFake, StartupMessageAndTerminateWhenTheLastHandleGoes) {
    std::string startup, after;
    FakeServer server([&](FakeConn& c) {
        startup = c.read_untagged();
        c.accept_session();
        after = c.read_until_eof();
    });
    // Starts as a failure so that, if the driver never reports its end, the check at the bottom
    // fails instead of passing on a default success.
    auto ended = std::make_shared<PgResult<void>>(pg_fail(PgError::io("driver never ran")));
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable application_name=kv")), nullptr);
        EXPECT_TRUE(c) << (c ? "" : kv::shown(c.error().full()));
        if (!c) co_return;
        spawn_driver(ex, std::move(c->driver), ended);
        // These values are whatever the fake's accept_session sends; the test only checks that the
        // client records them.
        EXPECT_EQ(c->client.parameter("server_version"), "15.99");
        EXPECT_EQ(c->client.backend_key().process_id, 4242);
        EXPECT_FALSE(c->client.tls_in_use());
    });
    // Joins the server script, so `startup` and `after`, written on the server's thread, are
    // complete before they are read.
    server.wait();
    // The first four bytes of the untagged start-up body are the protocol version; the key/value
    // pairs follow.
    EXPECT_EQ(startup.substr(0, 4), std::string("\0\3\0\0", 4));
    EXPECT_EQ(startup_param(startup, "user"), "alice");
    EXPECT_EQ(startup_param(startup, "database"), "db");
    EXPECT_EQ(startup_param(startup, "client_encoding"), "UTF8");
    EXPECT_EQ(startup_param(startup, "application_name"), "kv");
    EXPECT_EQ(after, message('X', ""));
    EXPECT_TRUE(*ended) << kv::shown(ended->error().full());
    EXPECT_TRUE(server.errors().empty());
}

// The server reads the start-up packet and then stays silent, so only connect_timeout=1 can end
// the attempt. The script returns once the client gives up and closes its socket.
TEST(PgClientFake, ConnectTimeoutAgainstAServerThatNeverAnswers) {
    FakeServer server([](FakeConn& c) {
        c.read_untagged();
        c.read_until_eof();
    });
    auto r = try_connect(conninfo(server, "sslmode=disable connect_timeout=1"));
    ASSERT_FALSE(r);
    // The timeout message names the address that was tried, built from the fake's actual port.
    EXPECT_EQ(kv::shown(r.error().full()), "timeout waiting for server at 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// Each case answers the client's TLS request with one scripted reply. No case completes a real
// handshake, so a connector built from an empty DER list is enough to make the client ask for TLS
// at all.
TEST(PgClientFake, TlsNegotiationAnswers) {
    auto tls = TlsConnector::from_der({});
    ASSERT_TRUE(tls);
    struct Case {
        const char* name;
        std::string answer;
        std::string sslmode;
        std::string want;  // empty: connected
    };
    // The first case appends a full message to the 'S' byte in the same write; the client must
    // refuse bytes that arrive before any handshake. The last case shows that an answer other than
    // 'S' or 'N' is refused even under prefer.
    const Case cases[] = {
        {"bytes injected after S", "S" + message('R', be32(0)), "require",
         "error performing TLS handshake: the server sent unencrypted data after accepting TLS"},
        {"N refused under require", "N", "require", "error performing TLS handshake: server does not support TLS"},
        {"N accepted under prefer", "N", "prefer", ""},
        {"anything else", "E", "prefer", "unexpected message from server: invalid response to the TLS request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](FakeConn& conn) {
            auto req = conn.read_untagged();
            // The TLS request is an untagged 4-byte code, compared against the fixed value the
            // client must send.
            EXPECT_EQ(req, be32(80877103));
            conn.send(c.answer);
            // Only the successful case, 'N' under prefer, goes on to a plaintext start-up; the
            // others wait for the client to hang up.
            if (c.want.empty()) trust_startup(conn);
            conn.read_until_eof();
        });
        // `tls` lives for the whole test, so the raw pointer stays valid through each try_connect.
        auto r = try_connect(conninfo(server, "sslmode=" + c.sslmode), &*tls);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << kv::shown(r.error().full());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(kv::shown(r.error().full()), c.want);
        }
    }
}

// With sslmode=require and no TLS configuration, the client must fail before writing a single
// byte; the server sees only the end of the stream.
TEST(PgClientFake, RequireWithoutATlsConfigurationNeverSendsAnything) {
    FakeServer server([](FakeConn& c) { EXPECT_EQ(c.read_until_eof(), ""); });
    auto r = try_connect(conninfo(server, "sslmode=require"), nullptr);
    ASSERT_FALSE(r);
    // text() is compared rather than full(), so only the leading part of the error is pinned here.
    EXPECT_EQ(r.error().text(), "error performing TLS handshake");
}

// A SCRAM server that can misbehave at each step.
struct ScramScript {
    // Each value other than None makes the script depart from a sound exchange at one step, and
    // the script then stops answering.
    enum class Fault { None, BadNonce, BadSignature, OkBeforeFinal, TooManyIterations };
    Fault fault = Fault::None;
    int iterations = 4096;
    std::string password = "pencil";
    // The client's first SCRAM message, kept as received so the test can inspect it.
    std::string client_first;

    void operator()(FakeConn& c) {
        c.read_untagged();
        // Authentication request 10 lists the SASL mechanisms as NUL-terminated names, with an
        // extra NUL ending the list.
        c.send_message('R', be32(10) + cstr("SCRAM-SHA-256") + '\0');
        // The client's initial response must be a 'p' message carrying the mechanism name.
        auto init = c.read_message();
        ASSERT_EQ(init.tag, 'p');
        std::string mech = init.body.c_str();
        EXPECT_EQ(mech, "SCRAM-SHA-256");
        // The body is the mechanism name with its NUL, a 4-byte length, then the client-first
        // message; for "SCRAM-SHA-256", 13 characters, that message starts at offset 18.
        client_first = init.body.substr(mech.size() + 1 + 4);
        // The "n,," header means no channel binding and no authorization identity, as expected on
        // a connection without TLS.
        ASSERT_EQ(client_first.substr(0, 3), "n,,");
        std::string bare = client_first.substr(3);
        // The client nonce is everything after "r=" in the bare message; the server nonce must
        // extend it.
        std::string cnonce = bare.substr(bare.find("r=") + 2);
        // A sound server appends "srv" to the client nonce. The BadNonce case puts other text in
        // front, so the combined nonce no longer starts with the client's own.
        std::string nonce = fault == Fault::BadNonce ? "someoneelse" + cnonce : cnonce + "srv";
        // Two billion iterations exceeds the client's cap of 1000000, which the expected error in
        // the test names.
        int iters = fault == Fault::TooManyIterations ? 2'000'000'000 : iterations;
        std::string server_first = "r=" + nonce + ",s=c2FsdHNhbHQ=,i=" + std::to_string(iters);
        c.send_message('R', be32(11) + server_first);
        // In these two cases the client must hang up without sending its final message, so the
        // script just waits for the end of the stream.
        if (fault == Fault::BadNonce || fault == Fault::TooManyIterations) {
            c.read_until_eof();
            return;
        }
        auto fin = c.read_message();
        ASSERT_EQ(fin.tag, 'p');
        // Sends AuthenticationOk straight after the client's final message, with no SASLFinal
        // carrying the server signature.
        if (fault == Fault::OkBeforeFinal) {
            c.send_message('R', be32(0));
            c.read_until_eof();
            return;
        }
        // The auth message is client-first-bare, server-first and client-final without its proof,
        // joined by commas. The server signature is HMAC(ServerKey, auth), where ServerKey is
        // HMAC(SaltedPassword, "Server Key") and SaltedPassword is PBKDF2-SHA256 over the password
        // with the salt and iteration count.
        std::string without_proof = fin.body.substr(0, fin.body.find(",p="));
        std::string auth = bare + "," + server_first + "," + without_proof;
        unsigned char salted[32], server_key[32], sig[32];
        unsigned int len = 0;
        // The key is derived from this literal 8-byte salt, so the sound exchange only passes if
        // it matches the salt the server-first message advertises.
        const char salt[] = "saltsalt";
        PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt), 8, iters,
                          EVP_sha256(), 32, salted);
        HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Server Key"), 10, server_key, &len);
        HMAC(EVP_sha256(), server_key, 32, reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), sig, &len);
        // Flipping one bit leaves a well-formed signature that does not verify.
        if (fault == Fault::BadSignature) sig[0] ^= 1;
        // Request 12 is SASLFinal; its "v=" attribute carries the base64 signature.
        c.send_message('R', be32(12) + "v=" + kv::pg::base64_encode(sig, 32));
        // Only the sound exchange is followed by a session; after a bad signature the client must
        // fail on its own and close.
        if (fault == Fault::None) c.accept_session();
        c.read_until_eof();
    }
};

// Runs ScramScript once per case and checks either a connection or the exact authentication error.
TEST(PgClientFake, ScramExchangeChecks) {
    using F = ScramScript::Fault;
    struct Case {
        const char* name;
        F fault;
        std::string want;
        int iterations = 4096;
    };
    const Case cases[] = {
        {"a sound exchange", F::None, ""},
        // Above the inline limit the key derivation runs on another thread.
        {"a sound exchange with many iterations", F::None, "", 50'000},
        {"a nonce that does not extend ours", F::BadNonce, "authentication error: invalid SCRAM nonce"},
        {"a wrong server signature", F::BadSignature, "authentication error: invalid SCRAM server signature"},
        {"AuthenticationOk before SASLFinal", F::OkBeforeFinal,
         "authentication error: the server ended authentication before the SCRAM exchange was complete"},
        {"an iteration count over the cap", F::TooManyIterations,
         "authentication error: SCRAM iteration count 2000000000 is over the limit of 1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScramScript script;
        script.fault = c.fault;
        script.iterations = c.iterations;
        // The server thread calls the script through a reference, so `script` must outlive
        // `server`; both are locals of this loop iteration.
        FakeServer server([&](FakeConn& conn) { script(conn); });
        auto r = try_connect(conninfo(server, "sslmode=disable password=pencil"));
        if (c.want.empty()) {
            EXPECT_TRUE(r) << kv::shown(r.error().full());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(kv::shown(r.error().full()), c.want);
        }
        // The fake must have recorded no errors of its own, so the script's checks on what the
        // client sent also passed.
        EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    }
}

// Each case sends one authentication request the client must refuse. `rest` then checks that the
// client writes nothing further, not even a Terminate, before it closes.
TEST(PgClientFake, AuthenticationRefusals) {
    struct Case {
        const char* name;
        std::string request;  // the 'R' body
        std::string extra;
        std::string want;
    };
    // Under channel_binding=require, the client refuses a password request, trust authentication,
    // and SCRAM on a connection without TLS.
    const Case cases[] = {
        {"cleartext without a password", be32(3), "", "authentication error: password missing"},
        {"md5 without a password", be32(5) + "salt", "", "authentication error: password missing"},
        {"GSSAPI", be32(7), "password=x", "authentication error: unsupported authentication method: GSSAPI"},
        {"SSPI", be32(9), "password=x", "authentication error: unsupported authentication method: SSPI"},
        {"a password asked for under channel_binding=require", be32(3), "password=x channel_binding=require",
         "authentication error: channel binding required, but the server asked for a password without it"},
        {"trust under channel_binding=require", be32(0), "channel_binding=require",
         "authentication error: channel binding required, but the server authenticated the client without it"},
        {"SCRAM without TLS under channel_binding=require", be32(10) + cstr("SCRAM-SHA-256") + '\0',
         "password=x channel_binding=require",
         "authentication error: channel binding required, but the connection does not use TLS"},
        {"only an unknown SASL mechanism", be32(10) + cstr("SCRAM-SHA-1") + '\0', "password=x",
         "authentication error: no supported SASL mechanism offered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rest;
        FakeServer server([&](FakeConn& conn) {
            conn.read_untagged();
            conn.send_message('R', c.request);
            rest = conn.read_until_eof();
        });
        auto r = try_connect(conninfo(server, "sslmode=disable " + c.extra));
        // Waits for the script, so `rest` holds everything the client sent before closing.
        server.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(kv::shown(r.error().full()), c.want);
        // Nothing, the password least of all, follows a refusal.
        EXPECT_EQ(rest, "");
    }
}

// The server asks for a password and records the 'p' body. Cleartext must be the password with a
// NUL terminator. The md5 answer must equal md5_password for the user, the password and the 4-byte
// salt the request carried, also NUL-terminated.
TEST(PgClientFake, PasswordMessages) {
    struct Case {
        const char* name;
        std::string request;
        std::string want;
    };
    const Case cases[] = {
        {"cleartext", be32(3), cstr("s3cret")},
        {"md5", be32(5) + std::string("\1\2\3\4", 4), cstr(md5_password("alice", "s3cret",
                                                                         reinterpret_cast<const unsigned char*>("\1\2\3\4")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // After the password the script accepts the session, so the connect succeeds and `got` can
        // be compared.
        FakeServer server([&](FakeConn& conn) {
            conn.read_untagged();
            conn.send_message('R', c.request);
            auto m = conn.read_message();
            EXPECT_EQ(m.tag, 'p');
            got = m.body;
            conn.accept_session();
            conn.read_until_eof();
        });
        auto r = try_connect(conninfo(server, "sslmode=disable password=s3cret"));
        EXPECT_TRUE(r) << kv::shown(r.error().full());
        EXPECT_EQ(got, c.want);
    }
}

// A FATAL ErrorResponse during start-up must fail the connect with the message formatted as "db
// error: severity: message", and the parsed server error, including its SQLSTATE code, must stay
// attached.
TEST(PgClientFake, ServerErrorDuringStartupKeepsItsFields) {
    FakeServer server([](FakeConn& c) {
        c.read_untagged();
        c.send_message('E', error_body({{'S', "FATAL"}, {'V', "FATAL"}, {'C', "28P01"},
                                        {'M', "password authentication failed for user \"alice\""}}));
        c.read_until_eof();
    });
    auto r = try_connect(conninfo(server, "sslmode=disable"));
    ASSERT_FALSE(r);
    EXPECT_EQ(kv::shown(r.error().full()), "db error: FATAL: password authentication failed for user \"alice\"");
    ASSERT_NE(r.error().server_error(), nullptr);
    EXPECT_TRUE(r.error().server_error()->code.is("28P01"));
}

// The length field counts its own 4 bytes. So 2 is invalid, 64 << 20 = 67108864 is over the
// start-up cap, and 8 promises 4 body bytes of which only 2 arrive before the close.
TEST(PgClientFake, BadLengthsEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"length below four", std::string("R") + be32(2), "error communicating with the server: invalid message length 2"},
        {"a start-up message over the cap", std::string("R") + be32(64 << 20),
         "error communicating with the server: message of 67108864 bytes during start-up is over the limit"},
        {"end of stream in the middle of a message", std::string("R") + be32(8) + "\0\0",
         "connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](FakeConn& conn) {
            conn.read_untagged();
            conn.send(c.bytes);
            // Closing right after the bytes gives the client an end of stream in the middle of the
            // third case's message.
            conn.close();
        });
        auto r = try_connect(conninfo(server, "sslmode=disable"));
        ASSERT_FALSE(r);
        EXPECT_EQ(kv::shown(r.error().full()), c.want);
    }
}

// A session whose server answers each query with `reply`, then waits for the end.
struct OneQueryServer {
    // Sent verbatim, so a case can give any bytes, including malformed lengths.
    std::string reply;
    // Every message read for the one request, in order.
    std::vector<Message> received;
    void operator()(FakeConn& c) {
        trust_startup(c);
        auto m = c.read_message();
        received.push_back(m);
        // The extended protocol comes in two steps; collect the first.
        while (m.tag != 'Q' && m.tag != 'S') {
            m = c.read_message();
            received.push_back(m);
        }
        c.send(reply);
        c.read_until_eof();
    }
};

TEST(PgClientFake, MalformedRepliesBreakTheConnectionAndFailTheRequest) {
    // One column named "a", followed by its table, column number, type, size, type modifier and
    // format code. The final zero asks for the text format.
    std::string row_desc =
        be16(1) + cstr("a") + be32(0) + be16(0) + be32(23) + be16(4) + be32(-1) + be16(0);
    struct Case {
        const char* name;
        bool extended;
        std::string reply;
        std::string want;
    };
    // A large value takes the streaming path, because rows above the buffering size are read as
    // they arrive. Worked numbers: (1u << 30) + 100 is 1073741924 on the wire, minus its own 4
    // bytes, giving the reported 1073741920. Likewise (64 << 10) + 1 + 4 gives 65537 and (1 << 20)
    // + 1 + 4 gives 1048577, each one byte over its cap.
    const Case cases[] = {
        {"a data row longer than its message", false,
         message('T', row_desc) + message('D', be16(1) + be32(50) + "x"),
         "error communicating with the server: invalid 'D' message from the server"},
        {"a message the query does not expect", false, message('2', ""),
         "unexpected message from server: message '2'"},
        {"a data row over 1 GiB", false, std::string("D") + be32((1u << 30) + 100),
         "error communicating with the server: message 'D' of 1073741920 bytes is over the limit"},
        {"a data row before any description", true,
         message('1', "") + message('t', be16(0)) + message('n', "") + message('Z', "I") + message('2', "") +
             message('D', be16(0)),
         "unexpected message from server: message 'D'"},
        // Rows too large to buffer are read as they arrive, and checked the same.
        {"a large data row whose value runs past its message", false,
         message('T', row_desc) + message('D', be16(1) + be32(200000) + std::string(100000, 'x')),
         "error communicating with the server: invalid 'D' message from the server"},
        {"a large data row with bytes left over", false,
         message('T', row_desc) + message('D', be16(1) + be32(100000) + std::string(100000, 'x') + "zz"),
         "error communicating with the server: invalid 'D' message from the server"},
        {"a large data row with fewer values than described", true,
         message('1', "") + message('t', be16(0)) + message('T', be16(2) + row_desc.substr(2) + row_desc.substr(2)) +
             message('Z', "I") + message('2', "") + message('D', be16(1) + be32(100000) + std::string(100000, 'x')),
         "error communicating with the server: data row of 1 columns for 2 described"},
        // An error or notice is named by its own kind, buffered or, when
        // large, read as it arrives.
        {"an error whose last field has no terminator", false, message('E', cstr("SERROR") + "Mx"),
         "error communicating with the server: invalid 'E' message from the server"},
        {"a notice with bytes after its end", false, message('N', error_body({{'S', "NOTICE"}, {'M', "x"}}) + "zz"),
         "error communicating with the server: invalid 'N' message from the server"},
        {"a notice whose last field has no terminator", false, message('N', cstr("SNOTICE") + "Mx"),
         "error communicating with the server: invalid 'N' message from the server"},
        {"a large error whose last field has no terminator", false,
         message('E', cstr("SERROR") + "M" + std::string(100000, 'x')),
         "error communicating with the server: invalid 'E' message from the server"},
        {"a large error with bytes after its end", false,
         message('E', error_body({{'S', "ERROR"}, {'M', std::string(100000, 'x')}}) + "zz"),
         "error communicating with the server: invalid 'E' message from the server"},
        {"a large notice with bytes after its end", false,
         message('N', error_body({{'S', "NOTICE"}, {'M', std::string(100000, 'x')}}) + "zz"),
         "error communicating with the server: invalid 'N' message from the server"},
        {"a large notice whose last field has no terminator", false,
         message('N', cstr("SNOTICE") + "M" + std::string(100000, 'x')),
         "error communicating with the server: invalid 'N' message from the server"},
        {"a notice over 1 GiB", false, std::string("N") + be32((1u << 30) + 100),
         "error communicating with the server: message 'N' of 1073741920 bytes is over the limit"},
        {"a setting over its limit", false, std::string("S") + be32((64 << 10) + 1 + 4),
         "error communicating with the server: message 'S' of 65537 bytes is over the limit"},
        {"a notification over its limit", false, std::string("A") + be32((1 << 20) + 1 + 4),
         "error communicating with the server: message 'A' of 1048577 bytes is over the limit"},
    };
    // Each case runs one request against a fresh server and checks that the request and the driver
    // both end with the same error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneQueryServer script;
        script.reply = c.reply;
        FakeServer server([&](FakeConn& conn) { script(conn); });
        // Default-constructed to success, so the ASSERT_FALSE below proves that the driver itself
        // recorded the failure.
        auto ended = std::make_shared<PgResult<void>>();
        auto r = run_async([&]() -> asio::awaitable<PgResult<void>> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
            if (!conn) co_return pg_fail(conn.error());
            spawn_driver(ex, std::move(conn->driver), ended);
            PgResult<void> out;
            // Extended cases go through query(), which sends Parse/Describe and Sync first; the
            // others use a simple query.
            if (c.extended) {
                auto q = co_await conn->client.query("SELECT", QueryHandler());
                if (!q) out = pg_fail(q.error());
            } else {
                auto q = co_await conn->client.simple_query("SELECT");
                if (!q) out = pg_fail(q.error());
            }
            // A malformed reply must leave the handle closed, not merely fail the one request.
            EXPECT_TRUE(conn->client.is_closed());
            co_return out;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(kv::shown(r.error().full()), c.want);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(kv::shown(ended->error().full()), c.want);
    }
}

// Errors and notices too large to buffer are read as they arrive, between the
// rows of a result too; an error keeps the start of each field, and the
// session goes on.
TEST(PgClientFake, LargeNoticesAndErrorsAreReadAsTheyArriveAndTheSessionGoesOn) {
    // `k` is the number of bytes of each large error field the client keeps.
    const std::size_t k = proto::kErrorFieldWindow;
    const std::string big(200000, 'n');
    // Unlike the earlier description, this one ends with format code 1, so each row value arrives
    // as a 4-byte big-endian integer.
    const std::string row_desc = be16(1) + cstr("a") + be32(0) + be16(0) + be32(23) + be16(4) + be32(-1) + be16(1);
    // Builds a one-column row holding `v` as 4 big-endian bytes; the handler reads only byte 3, so
    // values must stay below 256. For example, row(2) carries 0,0,0,2, which is seen as 2.
    auto row = [](int v) { return message('D', be16(1) + be32(4) + be32(v)); };
    // One reply per request, in order: an extended query with a 200000-byte notice between its two
    // rows, a simple query refused with a large error, and a plain simple query that succeeds.
    const std::string replies[] = {
        message('1', "") + message('t', be16(0)) + message('T', row_desc) + message('Z', "I") + message('2', "") +
            row(1) + message('N', error_body({{'S', "NOTICE"}, {'M', big}})) + row(2) + message('C', cstr("SELECT 2")) +
            message('Z', "I"),
        message('E', error_body({{'S', "ERROR"}, {'C', "22P02"}, {'M', "bad: " + big}, {'H', "a hint"}})) +
            message('Z', "I"),
        message('C', cstr("SELECT 1")) + message('Z', "I"),
    };
    FakeServer server([&](FakeConn& c) {
        trust_startup(c);
        for (const auto& reply : replies) {
            // The extended query's first Sync, or a simple query; what else
            // the client sends is read past.
            for (auto m = c.read_message(); m.tag != 'S' && m.tag != 'Q';) m = c.read_message();
            // The first reply answers both batches of the extended query at once; the client reads
            // it as its messages come.
            c.send(reply);
            if (&reply == &replies[0]) {
                // The extended query's second batch also ends with a Sync; reading past it keeps
                // the next iteration aligned with the following simple query.
                for (auto m = c.read_message(); m.tag != 'S';) m = c.read_message();
            }
        }
        c.read_until_eof();
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        std::vector<std::int32_t> seen;
        QueryHandler h;
        h.on_row = [&](const Row& r) {
            auto v = r.value(0);
            // Records -1 for a null or wrongly sized value, so a bad row shows up in `seen`.
            seen.push_back(v && v->size() == 4 ? std::int32_t(std::uint8_t((*v)[3])) : -1);
        };
        auto rows = co_await conn->client.query("SELECT", std::move(h));
        EXPECT_TRUE(rows) << (rows ? "" : kv::shown(rows.error().full()));
        // Both rows must arrive although the large notice sits between them.
        EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2}));

        auto refused = co_await conn->client.simple_query("SELECT");
        EXPECT_FALSE(refused);
        if (!refused) {
            const ServerError* e = refused.error().server_error();
            EXPECT_TRUE(e);
            if (e) {
                // The kept prefix is exactly `k` bytes: "bad: " plus k - 5 'n's. The field's full
                // length, 5 + 200000 = 200005 bytes, is recorded alongside it.
                const std::string kept = "bad: " + std::string(k - 5, 'n');
                // The message must compare equal to an OutsideText built from the kept prefix, the
                // full length 200005 and proto::kErrorFieldBytes.
                EXPECT_TRUE(e->message == kv::OutsideText(kept, big.size() + 5, proto::kErrorFieldBytes))
                    << e->message.length() << " bytes";
                // Fields after the large message, the hint and the code, must still be parsed
                // whole.
                EXPECT_TRUE(e->hint && e->hint->is("a hint"));
                EXPECT_TRUE(e->code.is("22P02"));
                const std::string own = "db error: ERROR: ";
                // full() adds the "db error: ERROR: " prefix to the kept text, and its length
                // counts the prefix plus the field's full size.
                EXPECT_TRUE(refused.error().full() == kv::OutsideText(own + kept, own.size() + big.size() + 5, kv::kNoBound));
            }
        }
        // The large error must not close the session: a later query still gets its own
        // CommandComplete.
        auto next = co_await conn->client.simple_query("SELECT");
        EXPECT_TRUE(next && next->tag == "SELECT 1") << (next ? next->tag : kv::shown(next.error().full()));
        EXPECT_FALSE(conn->client.is_closed());
    });
    server.wait();
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// While the client is idle, the server sends a notice, a notification and a parameter change, then
// a FATAL, and closes. The client must absorb the first three, close the handle on the FATAL, and
// fail later requests with the FATAL's text.
TEST(PgClientFake, FatalWhileIdleClosesTheHandle) {
    FakeServer server([](FakeConn& c) {
        trust_startup(c);
        c.send_message('N', error_body({{'S', "NOTICE"}, {'M', "just saying"}}));
        c.send_message('A', be32(7) + cstr("chan") + cstr("payload"));
        c.send_message('S', cstr("TimeZone") + cstr("UTC"));
        c.send_message('E', error_body({{'S', "FATAL"}, {'V', "FATAL"}, {'C', "57P01"},
                                        {'M', "terminating connection due to administrator command"}}));
        c.close();
    });
    // Default success, so the checks at the end show that the driver recorded the FATAL as its
    // result.
    auto ended = std::make_shared<PgResult<void>>();
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver), ended);
        // Wait for the driver to see the FATAL (no time limit of our own: the
        // test's timeout bounds a client that never notices).
        asio::steady_timer t(ex);
        // Polls every 5 ms, because the client only notices the FATAL through its driver.
        while (!conn->client.is_closed()) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        // A parameter reported before the FATAL stays readable after the handle closes.
        EXPECT_EQ(conn->client.parameter("TimeZone"), "UTC");
        auto q = co_await conn->client.simple_query("SELECT 1");
        EXPECT_FALSE(q);
        if (!q) {
            EXPECT_EQ(kv::shown(q.error().full()), "db error: FATAL: terminating connection due to administrator command");
        }
    });
    // The driver's result keeps the server error, so its SQLSTATE can be checked.
    ASSERT_FALSE(*ended);
    EXPECT_TRUE(ended->error().server_error()->code.is("57P01"));
}

// During start-up the server sends server_version plus kMaxParameters + 50 other parameters. The
// table must stop at kMaxParameters and keep the earliest entries. After a query, a name already
// held can still change its value, while a new name is dropped.
TEST(PgClientFake, InventedParametersAreCappedWhileKnownOnesKeepChanging) {
    FakeServer server([](FakeConn& c) {
        c.read_untagged();
        // AuthenticationOk is sent by hand rather than through accept_session, so that the burst
        // of settings comes before ReadyForQuery.
        c.send_message('R', be32(0));
        std::string burst = message('S', cstr("server_version") + cstr("15.99"));
        for (std::size_t i = 0; i < kv::pg::detail::kMaxParameters + 50; ++i)
            burst += message('S', cstr("invented" + std::to_string(i)) + cstr("x"));
        c.send(burst + message('Z', "I"));
        auto q = c.read_message();
        EXPECT_EQ(q.tag, 'Q');
        c.send(message('S', cstr("server_version") + cstr("16.1")) + message('S', cstr("late") + cstr("x")) +
               message('C', cstr("SELECT 1")) + message('Z', "I"));
        c.read_until_eof();
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn) << (conn ? "" : kv::shown(conn.error().full()));
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        EXPECT_EQ(conn->client.parameters().size(), kv::pg::detail::kMaxParameters);
        EXPECT_TRUE(co_await conn->client.simple_query("SELECT 1"));
        EXPECT_EQ(conn->client.parameters().size(), kv::pg::detail::kMaxParameters);
        EXPECT_EQ(conn->client.parameter("server_version"), "16.1");
        // "invented0" arrived early enough to fit, so it stays in the table.
        EXPECT_EQ(conn->client.parameter("invented0"), "x");
        EXPECT_EQ(conn->client.parameter("late"), std::nullopt);
    });
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// The server records each simple query, strips its trailing NUL, and answers with a tag and a
// transaction status. ROLLBACK alone reports idle. A transaction guard dropped without commit must
// send ROLLBACK ahead of the next request, and a committed one must not.
TEST(PgClientFake, AbandonedTransactionSendsRollbackWithoutWaiting) {
    std::vector<std::string> queries;
    FakeServer server([&](FakeConn& c) {
        trust_startup(c);
        for (;;) {
            auto m = c.read_message();
            if (m.tag == 'X') break;
            ASSERT_EQ(m.tag, 'Q');
            queries.push_back(m.body.substr(0, m.body.size() - 1));
            // START TRANSACTION is answered with the tag "BEGIN"; every other statement echoes
            // itself as the tag.
            std::string tag = queries.back() == "START TRANSACTION" ? "BEGIN" : queries.back();
            char status = queries.back() == "ROLLBACK" ? 'I' : 'T';
            c.send(message('C', cstr(tag)) + message('Z', std::string(1, status)));
        }
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        {
            // Leaving this block drops the started guard without commit, which queues the
            // ROLLBACK.
            auto tx = conn->client.transaction();
            auto s = co_await tx.start();
            EXPECT_TRUE(s);
            EXPECT_EQ(conn->client.transaction_status(), TransactionStatus::InTransaction);
            auto set = co_await conn->client.simple_query("SET TRANSACTION READ ONLY");
            EXPECT_TRUE(set);
        }
        // The next request queues behind the ROLLBACK.
        auto next = co_await conn->client.simple_query("SELECT 1");
        EXPECT_TRUE(next);
        {
            auto tx = conn->client.transaction();
            co_await tx.start();
            // A committed guard adds nothing at destruction, so COMMIT is the last query before
            // Terminate.
            co_await tx.commit();
        }
    });
    EXPECT_EQ(queries, (std::vector<std::string>{"START TRANSACTION", "SET TRANSACTION READ ONLY", "ROLLBACK",
                                                 "SELECT 1", "START TRANSACTION", "COMMIT"}));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// A guarded statement goes out in two batches, the opening with the
// statement's Parse and Describe, Bind and Execute with COMMIT: the server
// reads each batch whole before it answers anything of it. When the opening
// fails, the statement is never bound, and the guard rolls back.
TEST(PgClientFake, GuardedStatementTravelsInTwoBatches) {
    // Same one-column text-format description as earlier, used to describe the guarded statement.
    const std::string desc = be16(1) + cstr("a") + be32(0) + be16(0) + be32(23) + be16(4) + be32(-1) + be16(0);
    // ParseComplete followed by BindComplete, the reply to one opening statement's Parse and Bind
    // before its CommandComplete.
    const std::string ran = message('1', "") + message('2', "");
    struct Case {
        const char* what;
        bool opens;
        std::string read;  // the tags the server reads after start-up, in order
    };
    const Case cases[] = {
        // Then the test's own query, and Terminate.
        {"the opening succeeds", true, "PBEPBEPDS" "BEPBES" "Q" "X"},
        // The guard's ROLLBACK comes before the test's query.
        {"the opening fails", false, "PBEPBEPDS" "Q" "Q" "X"},
    };
    for (const auto& c : cases) {
        std::string read;
        FakeServer server([&](FakeConn& conn) {
            trust_startup(conn);
            auto take = [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) read += conn.read_message().tag;
            };
            // Reads all 9 messages of the opening batch before answering anything, so the client
            // must send the batch whole.
            take(9);
            if (c.opens) {
                // Answers both opening statements, then the statement's ParseComplete, empty
                // parameter description and row description. The ReadyForQuery status 'T' shows
                // the transaction is open.
                conn.send(ran + message('C', cstr("BEGIN")) + ran + message('C', cstr("SET")) + message('1', "") +
                          message('t', be16(0)) + message('T', desc) + message('Z', "T"));
                // The second batch must likewise arrive whole before the server answers.
                take(6);
                // BindComplete, one row holding "7", then COMMIT's replies, ending idle.
                conn.send(message('2', "") + message('D', be16(1) + be32(1) + "7") + message('C', cstr("SELECT 1")) +
                          ran + message('C', cstr("COMMIT")) + message('Z', "I"));
            } else {
                // The error answers the first statement's Execute, so the server skips everything
                // else up to the Sync and reports idle.
                conn.send(ran + message('E', error_body({{'S', "ERROR"}, {'C', "XX000"}, {'M', "no"}})) +
                          message('Z', "I"));
            }
            // Each later Q is answered with a ROLLBACK tag, whatever it says; Terminate ends the
            // script.
            for (;;) {
                auto m = conn.read_message();
                read += m.tag;
                if (m.tag == 'X') break;
                conn.send(message('C', cstr("ROLLBACK")) + message('Z', "I"));
            }
        });
        run_async([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            spawn_driver(ex, std::move(conn->driver));
            std::vector<std::string> rows;
            GuardedQuery q;
            q.sql = "SELECT 7";
            q.handler.on_row = [&rows](const Row& r) { rows.emplace_back(r[0].text()); };
            {
                auto tx = conn->client.transaction();
                // Static, so the opening statements stay valid for as long as run() holds them
                // across suspension.
                static constexpr std::string_view opening[] = {"START TRANSACTION", "SET TRANSACTION READ ONLY"};
                GuardedOutcome out;
                auto r = co_await tx.run(opening, std::move(q), out);
                EXPECT_TRUE(r) << c.what;
                if (!r) co_return;
                // `out.opening` reports the opening's result; when it fails, the server error's
                // message is kept.
                EXPECT_EQ(bool(out.opening), c.opens) << c.what;
                if (!c.opens) {
                    EXPECT_TRUE(out.opening.error().server_error()->message.is("no")) << c.what;
                }
                // The statement and COMMIT results are filled only when the opening succeeded.
                EXPECT_EQ(out.statement.has_value() && *out.statement, c.opens) << c.what;
                EXPECT_EQ(out.commit.has_value() && *out.commit && (*out.commit)->tag == "COMMIT", c.opens) << c.what;
                // The guard stays armed only after a failed opening, so its destruction at the end
                // of this block sends the ROLLBACK.
                EXPECT_EQ(tx.armed(), !c.opens) << c.what;
            }
            EXPECT_EQ(rows, c.opens ? std::vector<std::string>{"7"} : std::vector<std::string>{}) << c.what;
            // The guard's ROLLBACK of a failed opening is answered before the handle goes.
            co_await conn->client.simple_query("SELECT 1");
        });
        server.wait();
        EXPECT_EQ(read, c.read) << c.what;
        EXPECT_TRUE(server.errors().empty()) << c.what;
    }
}

TEST(PgClientFake, HostsAreTriedInOrderAndReadOnlyOnesSkipped) {
    // A port nobody listens on: take one and free it again.
    int dead_port = 0;
    {
        // The probe server claims a port and frees it when the block ends, leaving a port that
        // refuses connections.
        FakeServer probe([](FakeConn&) {});
        dead_port = probe.port();
    }
    // Reports in_hot_standby=on during start-up, so the client can judge it read-only without
    // sending a query.
    FakeServer standby([](FakeConn& c) {
        c.read_untagged();
        c.send_message('R', be32(0));
        c.send_message('S', cstr("in_hot_standby") + cstr("on"));
        c.send_message('S', cstr("default_transaction_read_only") + cstr("off"));
        c.send_message('Z', "I");
        c.read_until_eof();
    });
    FakeServer primary([](FakeConn& c) {
        trust_startup(c);
        c.read_until_eof();
    });
    std::string ports = std::to_string(dead_port) + "," + std::to_string(standby.port()) + "," +
                        std::to_string(primary.port());
    // Hosts are tried left to right: the dead port, then the standby, then the primary.
    std::string base = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=" + ports + " user=alice sslmode=disable";

    // With read-write required, the dead port fails and the standby is connected to and rejected,
    // so each fake sees one connection.
    EXPECT_TRUE(try_connect(base + " target_session_attrs=read-write"));
    EXPECT_EQ(standby.connections(), 1);
    EXPECT_EQ(primary.connections(), 1);

    // Without the demand the standby is good enough.
    EXPECT_TRUE(try_connect(base));
    EXPECT_EQ(standby.connections(), 2);
    EXPECT_EQ(primary.connections(), 1);

    auto only_standby = try_connect("host=127.0.0.1 port=" + std::to_string(standby.port()) +
                                    " user=alice sslmode=disable target_session_attrs=read-write");
    ASSERT_FALSE(only_standby);
    // When the standby is the only host, its rejection reason is the whole error.
    EXPECT_EQ(kv::shown(only_standby.error().full()),
              "error connecting to server at 127.0.0.1:" + std::to_string(standby.port()) + ": session is read-only");

    auto nothing = try_connect("host=127.0.0.1 port=" + std::to_string(dead_port) + " user=alice sslmode=disable");
    ASSERT_FALSE(nothing);
    // text() is checked here, so the cause of the refused connection is not pinned.
    EXPECT_EQ(nothing.error().text(), "error connecting to server at 127.0.0.1:" + std::to_string(dead_port));
}

// The server reports neither standby setting during start-up. Under read-write the client must ask
// with SHOW transaction_read_only, and an answer of "on" rejects the host.
TEST(PgClientFake, ReadOnlyCheckAsksOlderServers) {
    std::string asked;
    FakeServer old_server([&](FakeConn& c) {
        c.read_untagged();
        c.send_message('R', be32(0));
        c.send_message('Z', "I");
        auto q = c.read_message();
        // The body is the query text with its NUL terminator, hence the cstr in the check below.
        asked = q.body;
        // One variable-length text-format column named transaction_read_only.
        std::string desc = be16(1) + cstr("transaction_read_only") + be32(0) + be16(0) + be32(25) + be16(-1) +
                           be32(-1) + be16(0);
        c.send(message('T', desc) + message('D', be16(1) + be32(2) + "on") + message('C', cstr("SHOW")) +
               message('Z', "I"));
        c.read_until_eof();
    });
    auto r = try_connect(conninfo(old_server, "sslmode=disable target_session_attrs=read-write"));
    ASSERT_FALSE(r);
    EXPECT_EQ(kv::shown(r.error().full()),
              "error connecting to server at 127.0.0.1:" + std::to_string(old_server.port()) + ": session is read-only");
    EXPECT_EQ(asked, cstr("SHOW transaction_read_only"));
}

// Without a host the configuration is refused before any connection is tried.
TEST(PgClientFake, ConfigurationWithoutAHost) {
    auto r = run_async([&]() -> asio::awaitable<PgResult<Connection>> {
        auto ex = co_await asio::this_coro::executor;
        co_return co_await kv::pg::connect(ex, config("user=alice dbname=x"), nullptr);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(kv::shown(r.error().full()), "invalid configuration: host missing");
}

// A cue a server script gives from its own thread once it has seen what it
// waited for; the client's coroutine races its operation against it, as a
// caller races one against a deadline, but the loser is known in advance.
class Cue {
public:
    // try_send never blocks; the channel's buffer of one holds the first cue until given() takes
    // it.
    void give() { channel_.try_send(boost::system::error_code{}); }
    // as_tuple delivers the error code as a value, so an awaiting coroutine does not throw on
    // cancellation.
    auto given() { return channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    // Thread-safe, and on the system's executor, which outlives every test's pool.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_{asio::system_executor(), 1};
};

// The server never answers the query. A copy of the client handle in another coroutine closes it
// once the server has read the request, and the pending query must then fail as closed without
// calling its row handler.
TEST(PgClientFake, CloseFailsThePendingRequestAtOnce) {
    Cue request_read;
    FakeServer server([&](FakeConn& c) {
        trust_startup(c);
        c.read_message();
        request_read.give();
        c.read_until_eof();  // never answers the query
    });
    // Starts as a failure, so the check at the end proves that the driver reported an orderly end.
    auto ended = std::make_shared<PgResult<void>>(pg_fail(PgError::io("not run")));
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver), ended);
        // Closed once the server has the request: while it is pending.
        asio::co_spawn(
            ex,
            [&request_read, client = conn->client]() mutable -> asio::awaitable<void> {
                co_await request_read.given();
                client.close();
            },
            asio::detached);
        bool called = false;
        QueryHandler h;
        h.on_row = [&](const Row&) { called = true; };
        auto q = co_await conn->client.query("SELECT pg_sleep(1000)", std::move(h));
        EXPECT_FALSE(q);
        if (!q) {
            EXPECT_TRUE(q.error().is_closed());
        }
        EXPECT_TRUE(conn->client.is_closed());
        EXPECT_FALSE(called);
    });
    // Closing on purpose is an orderly end.
    EXPECT_TRUE(*ended) << kv::shown(ended->error().full());
}

// A caller resumes with its reply on the connection's own strand; what it asks
// for next must still come after what it asked for before. A statement made
// after close() must never reach the server, where it could still run.
TEST(PgClientFake, RequestsAfterCloseAreNeverSent) {
    std::string first, rest;
    FakeServer server([&](FakeConn& c) {
        trust_startup(c);
        // The body of the first request, a simple Query, is kept to check that the statement sent
        // before close() is the only one that arrives.
        first = c.read_message().body;
        c.send(message('C', cstr("SELECT 1")) + message('Z', "I"));
        rest = c.read_until_eof();
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        EXPECT_TRUE(co_await conn->client.simple_query("SELECT 1"));
        conn->client.close();
        auto after = co_await conn->client.simple_query("DELETE FROM t");
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_TRUE(after.error().is_closed());
        }
    });
    server.wait();
    EXPECT_EQ(first, cstr("SELECT 1"));
    // Nothing follows the first query, not even Terminate: the request made after close() never
    // reaches the server.
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// Callers bound connecting and requests with their own deadlines by racing
// them against a timer; the loser must let go of everything it opened.
TEST(PgClientFake, CancelledAttemptsAndRequestsCloseTheirConnection) {
    using namespace asio::experimental::awaitable_operators;
    // Each cue is given by a server once it has read what the race waits for, so the cue always
    // wins and the client operation is the one cancelled.
    Cue startup_read, request_read;
    std::string startup_rest;
    Message request;
    FakeServer silent([&](FakeConn& c) {
        c.read_untagged();
        startup_read.give();
        startup_rest = c.read_until_eof();
    });
    FakeServer slow([&](FakeConn& c) {
        trust_startup(c);
        request = c.read_message();
        request_read.give();
        c.read_until_eof();
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The `||` operator resumes with whichever side finishes first and cancels the other;
        // index 1 means the cue won and the connect was cancelled.
        auto raced = co_await (kv::pg::connect(ex, config(conninfo(silent, "sslmode=disable")), nullptr) ||
                               startup_read.given());
        EXPECT_EQ(raced.index(), 1u);

        auto conn = co_await kv::pg::connect(ex, config(conninfo(slow, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        bool called = false;
        QueryHandler h;
        h.on_row = [&](const Row&) { called = true; };
        // The query is cancelled after the server has read the request, and cancellation must
        // close the handle rather than leave the reply unread.
        auto q = co_await (conn->client.query("SELECT pg_sleep(1000)", std::move(h)) || request_read.given());
        EXPECT_EQ(q.index(), 1u);
        EXPECT_TRUE(conn->client.is_closed());
        EXPECT_FALSE(called);
    });
    // Both servers saw their client go away; the request had been sent.
    silent.wait();
    slow.wait();
    // After the cancelled connect, the silent server sees only the end of the stream.
    EXPECT_EQ(startup_rest, "");
    // The extended query starts with Parse, so receiving 'P' shows the request had been sent
    // before the cancellation.
    EXPECT_EQ(request.tag, 'P');
    EXPECT_TRUE(silent.errors().empty()) << silent.errors().front();
    EXPECT_TRUE(slow.errors().empty()) << slow.errors().front();
}

TEST(PgClientFake, StatementsWithNulAreRefusedWithoutSending) {
    FakeServer server([](FakeConn& c) {
        trust_startup(c);
        EXPECT_EQ(c.read_until_eof(), message('X', ""));
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await kv::pg::connect(ex, config(conninfo(server, "sslmode=disable")), nullptr);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        spawn_driver(ex, std::move(conn->driver));
        // The explicit length of 24 keeps the embedded NUL and the text after it in the statement.
        auto q = co_await conn->client.simple_query(std::string("SELECT 1\0; DROP TABLE t", 24));
        EXPECT_FALSE(q);
        if (!q) {
            EXPECT_EQ(kv::shown(q.error().full()), "error communicating with the server: the statement contains a NUL character");
        }
        // The refusal happens before anything is written, so the connection stays open and the
        // server later sees only Terminate.
        EXPECT_FALSE(conn->client.is_closed());
    });
}

}  // namespace
