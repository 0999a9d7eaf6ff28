// Typed access to the throwaway PostgreSQL clusters that tests/pg/cluster.sh starts
// as the CTest fixture `pg` (tests opt in with `kv_test(... FIXTURES pg)`).
//
//   auto& pg = kvtest::cluster("main");
//   auto user = pg.create_user(kvtest::Auth::Scram);   // fresh role, only this test uses it
//   std::string url = pg.url(user);                    // postgres://...@127.0.0.1:port/postgres
//   EXPECT_EQ(pg.count_attempts(user.name), 2u);       // start-up packets the server saw
//
// Clusters: "main" (certificate from the test CA, names localhost/127.0.0.1/::1),
// "badca" (certificate from a CA nobody trusts), "badname" (test CA, wrong names),
// "nossl" (ssl=off) and "standby" (in recovery: read-only, roles cannot be created).
// Failures of the helpers throw std::runtime_error, which GoogleTest reports as a
// failure of the test that called them.
#pragma once

#include "support/url_encode.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

// One pg_hba group per method; TlsOnly is scram-sha-256 over TLS and rejected in plain.
enum class Auth { Trust, Password, Md5, Scram, TlsOnly };

struct PgUser {
    std::string name;
    std::string password;  // empty for Auth::Trust
};

struct PsqlResult {
    int status = -1;  // psql's exit status
    std::string out;  // unaligned, tuples only: one row a line, columns split by '|'
    std::string err;
};

class PgCluster {
public:
    std::string name;
    std::string host = "127.0.0.1";
    std::string host6 = "::1";
    bool ipv6 = false;  // whether the server also listens on ::1
    int port = 0;
    std::string socket_dir;  // the Unix socket is socket_dir + "/.s.PGSQL." + port
    std::string log_path;
    std::string data_dir;
    std::string database = "postgres";
    bool ssl = true;
    bool read_only = false;
    std::string bin_dir;    // the server's binaries (psql, pg_ctl, ...)
    std::string superuser;  // logs in over the Unix socket without a password

    // postgres://user:password@127.0.0.1:port/postgres?params (user and password
    // percent-encoded; params appended as given).
    std::string url(const PgUser& user, std::string_view params = "") const;
    // host=127.0.0.1 port=N user=... password=... dbname=postgres, then `extra`.
    std::string keyvalue(const PgUser& user, std::string_view extra = "") const;

    // Runs `sql` as the superuser through psql over the Unix socket.
    PsqlResult psql(std::string_view sql) const;
    // As psql(), but throws unless it succeeded; returns the output without the last newline.
    std::string sql(std::string_view sql) const;

    // Creates a login role in the group of `auth`, named after `prefix`, the process id
    // and a counter so parallel tests never share one. The password is random unless
    // given (ignored for Trust). Md5 roles get an md5-stored password.
    PgUser create_user(Auth auth, std::string_view prefix = "t", std::string password = "") const;

    // Lines of the server log whose user field is exactly `user` and that contain `needle`.
    std::size_t count_log(std::string_view user, std::string_view needle = "") const;
    // Connection attempts for `user` that reached the server's start-up (each ends in
    // "connection authorized" or a FATAL). A TLS handshake that fails before the
    // start-up packet never names a user, so it is not counted.
    std::size_t count_attempts(std::string_view user) const;
    // Successful logins of `user` over TLS, and without it.
    std::size_t count_tls_logins(std::string_view user) const;
    std::size_t count_plain_logins(std::string_view user) const;

    // The log lines of `user`, for failure messages.
    std::string log_of(std::string_view user) const;
};

// A psql session the test keeps open (as the superuser, on the cluster's
// database) for what must hold while the code under test runs: a lock, an
// open transaction. Ending it, or dropping it, ends what it held.
class HeldSession {
public:
    explicit HeldSession(const PgCluster& pg);
    ~HeldSession();
    HeldSession(const HeldSession&) = delete;
    HeldSession& operator=(const HeldSession&) = delete;

    // Runs the statements (each ending in ';') and returns once psql has done
    // them; throws when one failed or the session is gone.
    void run(std::string_view sql);
    // Ends the session and waits for psql's exit. Later calls do nothing.
    void end();

private:
    int pid_ = -1;
    int to_ = -1;    // psql's standard input
    int from_ = -1;  // its standard error: errors and the markers of run()
    unsigned runs_ = 0;
    std::string said_;
};

// A statement under test that must be still running when the test acts (stops
// the server, ends its backend, kills its tunnel) waits at a gate until the
// test opens it, however slow the machine: the gate's session holds an
// advisory lock that `wait()` takes as well. Opened when dropped.
class Gate {
public:
    explicit Gate(const PgCluster& pg);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // For a FROM clause, e.g. "SELECT 7 FROM " + gate.wait(): one row once open.
    std::string wait() const;
    // Returns once a statement waiting at the gate may go on.
    void open();

private:
    HeldSession session_;
    std::string key_;
    bool opened_ = false;
};

class PgFixture {
public:
    std::string env_path;
    std::string state_dir;
    std::string bin_dir;
    std::string superuser;
    std::string database;
    std::string ca_file;            // the test CA that signed main's and badname's certificates
    std::string untrusted_ca_file;  // the CA behind badca's certificate
    std::string server_cert;        // main's (and standby's) certificate
    std::string badca_server_cert;
    std::string badname_server_cert;
    bool ipv6 = false;
    // Ready-made roles, one per method (they exist in every cluster).
    PgUser trust, password, md5, scram, tlsonly;
    std::map<std::string, PgCluster, std::less<>> clusters;

    const PgCluster& cluster(std::string_view name) const;

    // Reads an env file written by cluster.sh.
    static PgFixture load(const std::string& env_path);
};

// The fixture of this build tree (KAVLIN_BINARY_DIR/pgcluster/env), loaded once.
const PgFixture& fixture();
const PgCluster& cluster(std::string_view name);

}  // namespace kvtest
