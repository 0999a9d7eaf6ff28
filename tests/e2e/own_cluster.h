// A small PostgreSQL server of one test's own, for faults that would disturb
// every other test on the shared clusters (stopping the server, for one).
// Runs as the postgres user when the tests run as root, like tests/pg/cluster.sh.
#pragma once

#include "e2e/harness.h"
#include "pg/fixture.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest::e2e {

// A free loopback TCP port (bound and released; good enough for a test).
inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class OwnCluster {
public:
    OwnCluster() : bin_(kvtest::fixture().bin_dir), port_(free_port()) {
        std::string tmpl = "/tmp/kv-e2e-pg-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        if (::getuid() == 0) run({"chown", "postgres:", dir_.string()});
        auto init = as_pg({bin_ + "/initdb", "-D", data(), "-U", "postgres", "-A", "trust", "--no-sync", "-E",
                           "UTF8", "--locale=C"});
        if (init.status != 0) throw std::runtime_error("initdb: " + init.err);
        start();
    }
    ~OwnCluster() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void start() const {
        auto r = as_pg({bin_ + "/pg_ctl", "start", "-D", data(), "-w", "-t", "30", "-l", (dir_ / "log").string(), "-o",
                        "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                            " -c unix_socket_directories=" + dir_.string() + " -c fsync=off"});
        if (r.status != 0) throw std::runtime_error("pg_ctl start: " + r.err + r.out);
    }
    void stop() const {
        as_pg({bin_ + "/pg_ctl", "stop", "-D", data(), "-m", "fast", "-w", "-t", "20"});
    }
    // For the fixture's helpers (psql, a held session): the superuser over the Unix socket.
    kvtest::PgCluster cluster() const {
        kvtest::PgCluster c;
        c.name = "own";
        c.port = port_;
        c.socket_dir = dir_.string();
        c.bin_dir = bin_;
        c.superuser = "postgres";
        c.ssl = false;
        return c;
    }
    // A connection string with the canary password (the server trusts every local login).
    std::string url(std::string_view params = "") const {
        std::string u = "postgres://postgres:" + std::string(kCanary) + "@127.0.0.1:" + std::to_string(port_) +
                        "/postgres?sslmode=disable";
        if (!params.empty()) u += "&" + std::string(params);
        return u;
    }

private:
    std::string data() const { return (dir_ / "data").string(); }
    static Ran as_pg(std::vector<std::string> argv) {
        if (::getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return run(argv);
    }
    std::string bin_;
    int port_;
    fs::path dir_;
};

}  // namespace kvtest::e2e
