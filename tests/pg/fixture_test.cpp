// The promises other tests build on: each cluster is what its name says, roles land
// in the right pg_hba group, and attempts are counted from the server log.
#include "pg/fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

TEST(PgFixture, ClustersAreWhatTheirNamesSay) {
    struct Case {
        const char* name;
        const char* ssl;
        const char* recovery;
    };
    for (auto c : {Case{"main", "on", "f"}, Case{"badca", "on", "f"}, Case{"badname", "on", "f"},
                   Case{"nossl", "off", "f"}, Case{"standby", "on", "t"}}) {
        SCOPED_TRACE(c.name);
        const auto& pg = kvtest::cluster(c.name);
        EXPECT_EQ(pg.sql("SHOW ssl; SELECT pg_is_in_recovery();"), std::string(c.ssl) + "\n" + c.recovery);
        EXPECT_EQ(pg.ssl, std::string(c.ssl) == "on");
        EXPECT_EQ(pg.read_only, std::string(c.recovery) == "t");
    }
}

TEST(PgFixture, StandbyRefusesReadWriteTransactions) {
    auto r = kvtest::cluster("standby").psql("START TRANSACTION; SET TRANSACTION READ WRITE;");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot set transaction read-write mode during recovery"), std::string::npos) << r.err;
}

TEST(PgFixture, CreatedUsersJoinTheGroupOfTheirMethod) {
    const auto& pg = kvtest::cluster("main");
    struct Case {
        kvtest::Auth auth;
        const char* group;
        const char* stored;  // how the password is kept
    };
    for (auto c : {Case{kvtest::Auth::Trust, "kv_g_trust", ""},
                   Case{kvtest::Auth::Password, "kv_g_password", "SCRAM-SHA-256$"},
                   Case{kvtest::Auth::Md5, "kv_g_md5", "md5"},
                   Case{kvtest::Auth::Scram, "kv_g_scram", "SCRAM-SHA-256$"},
                   Case{kvtest::Auth::TlsOnly, "kv_g_tlsonly", "SCRAM-SHA-256$"}}) {
        SCOPED_TRACE(c.group);
        auto u = pg.create_user(c.auth, "fx");
        EXPECT_EQ(u.password.empty(), c.auth == kvtest::Auth::Trust);
        EXPECT_EQ(pg.sql("SELECT pg_has_role('" + u.name + "', '" + c.group + "', 'MEMBER')"), "t");
        auto stored = pg.sql("SELECT coalesce(rolpassword, '') FROM pg_authid WHERE rolname = '" + u.name + "'");
        EXPECT_EQ(stored.rfind(c.stored, 0), 0u) << stored;
    }
    auto a = pg.create_user(kvtest::Auth::Scram, "fx");
    auto b = pg.create_user(kvtest::Auth::Scram, "fx");
    EXPECT_NE(a.name, b.name);
}

TEST(PgFixture, UrlsEncodeUserAndPassword) {
    kvtest::PgCluster pg;
    pg.port = 5433;
    EXPECT_EQ(pg.url({"u", "p@ss/w:rd"}, "sslmode=require"),
              "postgres://u:p%40ss%2Fw%3Ard@127.0.0.1:5433/postgres?sslmode=require");
    EXPECT_EQ(pg.url({"u", ""}), "postgres://u@127.0.0.1:5433/postgres");
}

TEST(PgFixture, CountsAttemptsFromTheLog) {
    char path[] = "/tmp/kvtest-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream log(path);
        // A plain login that ends normally, a failed password (FATAL + DETAIL), a TLS
        // login ended by a FATAL of its own session, a user whose name extends ours,
        // and lines from before start-up that name nobody.
        log << "2026-01-01 00:00:00.000 UTC [10] user= db= LOG:  connection received: host=127.0.0.1 port=1\n"
               "2026-01-01 00:00:00.001 UTC [10] user=kv_a db=postgres LOG:  connection authorized: user=kv_a "
               "database=postgres\n"
               "2026-01-01 00:00:00.002 UTC [10] user=kv_a db=postgres LOG:  disconnection: session time: 0:00:00.001\n"
               "2026-01-01 00:00:00.003 UTC [11] user=kv_a db=postgres FATAL:  password authentication failed for "
               "user \"kv_a\"\n"
               "2026-01-01 00:00:00.003 UTC [11] user=kv_a db=postgres DETAIL:  Password does not match\n"
               "2026-01-01 00:00:00.004 UTC [12] user=kv_a db=postgres LOG:  connection authorized: user=kv_a "
               "database=postgres SSL enabled (protocol=TLSv1.3)\n"
               "2026-01-01 00:00:00.005 UTC [12] user=kv_a db=postgres FATAL:  terminating connection due to "
               "idle-in-transaction timeout\n"
               "2026-01-01 00:00:00.005 UTC [12] user=kv_a db=postgres LOG:  disconnection: session time: 0:00:01\n"
               "2026-01-01 00:00:00.006 UTC [10] user=kv_ab db=postgres FATAL:  password authentication failed\n"
               "2026-01-01 00:00:00.007 UTC [13] user= db= LOG:  could not accept SSL connection: EOF\n";
    }
    kvtest::PgCluster pg;
    pg.log_path = path;
    EXPECT_EQ(pg.count_attempts("kv_a"), 3u);
    EXPECT_EQ(pg.count_tls_logins("kv_a"), 1u);
    EXPECT_EQ(pg.count_plain_logins("kv_a"), 1u);
    EXPECT_EQ(pg.count_attempts("kv_ab"), 1u);
    EXPECT_EQ(pg.count_log("kv_a", "FATAL"), 2u);
    EXPECT_EQ(pg.count_attempts("nobody"), 0u);
    std::remove(path);
}

}  // namespace
