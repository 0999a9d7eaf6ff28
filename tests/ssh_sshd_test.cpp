// The jump-host path through a real OpenSSH server and client: sshd started on
// a loopback port with a throwaway host key, public-key logins only, and the
// client pinned to that key and its own throwaway identity through a wrapper
// that KAVLIN_SSH_BIN-style selection points at.
#include "support/eventually.h"
#include "support/file_util.h"
#include "db/via_ssh.h"
#include "sanitize/sanitize.h"

#include "support/pool.h"
#include "pg/fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

int sh(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepting(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class Sshd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        tmp_.emplace("kv-sshd", "/tmp");
        dir_ = tmp_->path();
        ::chmod(dir_.c_str(), 0755);
        if (::geteuid() == 0) {
            // sshd's privilege separation directory, which a package install would create.
            fs::create_directories("/run/sshd");
            ::chmod("/run/sshd", 0755);
        }
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        user_ = pw->pw_name;
        port_ = free_port();
        ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host").string()), 0);
        ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "id").string()), 0);
        fs::copy_file(dir_ / "id.pub", dir_ / "authorized_keys");
        {
            std::ofstream kh(dir_ / "known_hosts");
            kh << "[127.0.0.1]:" << port_ << " " << kvtest::read_file(dir_ / "host.pub");
        }
        {
            std::ofstream cfg(dir_ / "sshd_config");
            cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host").string()
                << "\nPidFile " << (dir_ / "sshd.pid").string() << "\nAuthorizedKeysFile "
                << (dir_ / "authorized_keys").string()
                << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                   "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nAllowTcpForwarding yes\n"
                   "LogLevel ERROR\n";
        }
        {
            std::ofstream w(dir_ / "ssh");
            w << "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -i " << (dir_ / "id").string()
              << " -o IdentitiesOnly=yes -o UserKnownHostsFile=" << (dir_ / "known_hosts").string()
              << " -o StrictHostKeyChecking=yes \"$@\"\n";
        }
        ::chmod((dir_ / "ssh").c_str(), 0755);
        const std::string config = (dir_ / "sshd_config").string();
        const std::string log = (dir_ / "sshd.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its own process group, so teardown reaches every sshd process;
            // its output goes to a file, never to the test's pipes.
            ::setpgid(0, 0);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_TRUE(kvtest::eventually([&] { return accepting(port_); })) << "sshd did not start: " << kvtest::read_file(dir_ / "sshd.log");
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    kv::db::ViaSshOptions options() const {
        kv::db::ViaSshOptions o;
        o.program = (dir_ / "ssh").string();
        std::string ca = kvtest::fixture().ca_file;
        o.trust.env = [ca](std::string_view n) -> std::optional<std::string> {
            if (n == "SSL_CERT_FILE") return ca;
            return std::nullopt;
        };
        return o;
    }

    std::optional<kvtest::TempDir> tmp_;
    fs::path dir_;
    std::string user_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(Sshd, ASessionRunsThroughARealJumpHostWithTls) {
    const auto& pg = kvtest::cluster("main");
    auto u = pg.create_user(kvtest::Auth::Scram, "sshd");
    kvtest::Pool pool;
    std::string conn = pg.url(u);
    auto cfg = kv::pg::parse_conninfo(conn);
    ASSERT_TRUE(cfg);
    auto c = pool.run(kv::db::connect_via_ssh(*cfg, conn, user_ + "@127.0.0.1:" + std::to_string(port_), options()));
    ASSERT_TRUE(c) << kv::fmt_task_error(c.error());
    std::string ssl = pool.run([](kv::pg::Client client) -> boost::asio::awaitable<std::string> {
        std::string got;
        kv::pg::QueryHandler h;
        h.format = [](std::uint32_t) { return kv::pg::Format::Text; };
        h.on_row = [&](const kv::pg::Row& r) { got = std::string(r[0].text()); };
        auto r = co_await client.query("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()", h);
        co_return r ? got : kv::shown(r.error().full());
    }(*c));
    EXPECT_EQ(ssl, "true");
}

TEST_F(Sshd, ARefusedKeyShowsWhatSshSaid) {
    const auto& pg = kvtest::cluster("main");
    kvtest::Pool pool;
    std::string conn = pg.url(kvtest::fixture().trust, "sslmode=require");
    auto cfg = kv::pg::parse_conninfo(conn);
    ASSERT_TRUE(cfg);
    fs::remove(dir_ / "authorized_keys");
    auto c = pool.run(kv::db::connect_via_ssh(*cfg, conn, user_ + "@127.0.0.1:" + std::to_string(port_), options()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, kv::TaskErrorKind::ConnectionFailed);
    EXPECT_NE(kv::task_error_detail(c.error()).find(" \u2014 ssh: "), std::string::npos) << kv::task_error_detail(c.error());
    EXPECT_NE(kv::task_error_detail(c.error()).find("Permission denied (publickey)"), std::string::npos) << kv::task_error_detail(c.error());
}
