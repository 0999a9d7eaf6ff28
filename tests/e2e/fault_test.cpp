// Faults: each leaves the program running with a clear error, and nothing leaked.
#include "e2e/own_cluster.h"
#include "e2e/world.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kvtest::e2e {
namespace {

void open_sql_tab(const Session& s) {
    ASSERT_TRUE(s.wait_for("1 Overview")) << s.screen();
    s.keys({"3"});
    ASSERT_TRUE(s.wait_for("F5 or Ctrl-Enter runs")) << s.screen();
}

// Runs a quick statement, so the session is open, then makes it one that waits
// at the gate and starts it: what breaks next breaks an open session in the
// middle of a statement, however long the test takes to break it.
void run_held_on_open_session(const Session& s, std::string_view quick, const kvtest::Gate& gate) {
    open_sql_tab(s);
    s.type(quick);
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << s.screen();
    s.type(" from " + gate.wait());
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
}

TEST(E2eFaults, ServerStoppedMidStatementThenStartedAgain) {
    OwnCluster pg;
    kvtest::Gate gate(pg.cluster());  // never opened: the stop ends its session too
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, options_with({{"SHOP_URL", pg.url()}}));
    run_held_on_open_session(s, "select 42 as answer", gate);
    pg.stop();
    ASSERT_TRUE(s.wait_for("terminating connection due to administrator command")) << s.screen();
    EXPECT_TRUE(s.running());
    pg.start();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << "the next run reconnects\n" << s.screen();
    EXPECT_TRUE(grid_shows(s, "answer", "int4", "42")) << s.screen();
}

TEST(E2eFaults, BackendTerminated) {
    const auto& pg = kvtest::cluster("main");
    auto user = canary_user();
    kvtest::Gate gate(pg);
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, options_with({{"SHOP_URL", pg.url(user)}, {"SSL_CERT_FILE", kvtest::fixture().ca_file}}));
    open_sql_tab(s);
    s.type("select 7 as seven from " + gate.wait());
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
    EXPECT_TRUE(kvtest::eventually([&] {
        return pg.sql("select coalesce(bool_or(pg_terminate_backend(pid)), false) from pg_stat_activity "
                      "where usename = '" + user.name + "' and wait_event_type = 'Lock'") == "t";
    }));
    // kavlin did reach the database: the session it had was ended, in the server's words.
    ASSERT_TRUE(s.wait_for("connection lost: terminating connection due to administrator command")) << s.screen();
    EXPECT_TRUE(s.wait_for("The session with this database ended; the next run opens a new one.")) << s.screen();
    EXPECT_FALSE(s.find("could not reach")) << s.screen();
    gate.open();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << "the next run reconnects\n" << s.screen();
    EXPECT_TRUE(grid_shows(s, "seven", "int4", "7")) << s.screen();
}

// A listener that completes TCP handshakes (the kernel does) and never says a word.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
};

TEST(E2eFaults, PeerThatNeverAnswers) {
    SilentPeer peer;
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    // The client's own bound (connect_timeout) is far shorter than the
    // program's deadline for each of its two attempts, so the wait is short.
    std::string url = "postgres://app:" + std::string(kCanary) + "@127.0.0.1:" + std::to_string(peer.port) +
                      "/shop?sslmode=disable&connect_timeout=2";
    Session s(scratch, options_with({{"SHOP_URL", url}}));
    open_sql_tab(s);
    s.type("select 1");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
    ASSERT_TRUE(s.wait_for("timeout waiting for server")) << s.screen();
    EXPECT_TRUE(s.wait_for("kavlin could not reach this database.")) << s.screen();
    s.leave_editor();
    s.keys({"1"});
    EXPECT_TRUE(s.wait_for("r refresh   2 ruvok")) << s.screen();
}

TEST(E2eFaults, SshChildKilledMidSession) {
    const auto& pg = kvtest::cluster("main");
    auto user = canary_user();
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL", "ssh = \"relay.example\"\n")));
    Session s(scratch, options_with({{"SHOP_URL", pg.url(user, "sslmode=disable")}}));
    kvtest::Gate gate(pg);
    run_held_on_open_session(s, "select 5 as five", gate);
    pid_t ssh = 0;
    EXPECT_TRUE(kvtest::eventually([&] {
        for (auto& e : fs::directory_iterator(scratch.ssh_dir))
            if (e.path().extension() != ".tmp") std::ifstream(e.path()) >> ssh;
        return ssh > 0;
    }));
    ASSERT_GT(ssh, 0) << "no ssh child was started";
    ::kill(ssh, SIGKILL);
    // The statement cannot end while the gate is shut: only the tunnel's end ends it.
    ASSERT_TRUE(s.wait_gone("Running…")) << "the statement survived its tunnel\n" << s.screen();
    // Wherever the close is noticed, the request lost its session.
    EXPECT_TRUE(s.wait_for("connection lost: connection closed")) << s.screen();
    EXPECT_TRUE(s.wait_for("The session with this database ended; the next run opens a new one.")) << s.screen();
    EXPECT_TRUE(kvtest::eventually([&] { return !alive(ssh); })) << "the killed ssh child was not reaped";
    gate.open();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << "the next run starts a new tunnel\n" << s.screen();
    EXPECT_TRUE(grid_shows(s, "five", "int4", "5")) << s.screen();
}

TEST(E2eFaults, HealthToolHangsPastItsTimeOut) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    scratch.ruvok("sleep=600\n");
    Session s(scratch, options_with({{"SHOP_URL", canary_url()}}));
    ASSERT_TRUE(s.wait_for("◌ shop")) << s.screen();
    ASSERT_TRUE(s.wait_for("○ shop", 20s + kvtest::kHangBound)) << s.screen();
    EXPECT_TRUE(s.wait_for("no answer within 20s")) << s.screen();
    auto pids = scratch.recorded_pids();
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids) EXPECT_FALSE(alive(p)) << "the hanging tool " << p << " was left running";
    EXPECT_TRUE(descendants(s.pid()).empty());
}

TEST(E2eFaults, StormOfResizesAndMouseMotion) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL") + database("billing", "BILLING_URL")));
    Session s(scratch, options_with({{"SHOP_URL", canary_url()}, {"BILLING_URL", canary_url()}}));
    ASSERT_TRUE(s.wait_for(" DATABASES")) << s.screen();
    std::string motion;
    for (int i = 0; i < 400; ++i)
        motion += "\x1b[<35;" + std::to_string(1 + i % 110) + ";" + std::to_string(1 + i % 38) + "M";
    for (int round = 0; round < 10; ++round) {
        s.resize(round % 2 ? 100 : 130, round % 2 ? 30 : 45);
        s.raw(motion);
    }
    s.resize(120, 40);
    s.keys({"]"});
    ASSERT_TRUE(s.wait_for("▸ billing")) << s.screen();
    EXPECT_TRUE(s.wait_for(" DATABASES")) << s.screen();
    EXPECT_EQ(s.pane("#{pane_width}x#{pane_height}"), "120x40");
}

}  // namespace
}  // namespace kvtest::e2e
