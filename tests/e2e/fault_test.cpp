// Faults: each leaves the program running with a clear error, and nothing leaked.
#include "e2e/own_cluster.h"
#include "e2e/world.h"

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

// Runs a quick statement, so the session is open, then makes it a slow one and
// starts it: what breaks next breaks an open session, not the connecting.
void run_slow_on_open_session(const Session& s, std::string_view quick, std::string_view slower) {
    open_sql_tab(s);
    s.type(quick);
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ")) << s.screen();
    s.type(slower);
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
}

TEST(E2eFaults, ServerStoppedMidStatementThenStartedAgain) {
    OwnCluster pg;
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, options_with({{"SHOP_URL", pg.url()}}));
    run_slow_on_open_session(s, "select 42 as answer", " from pg_sleep(3)");
    pg.stop();
    ASSERT_TRUE(s.wait_for("terminating connection due to administrator command")) << s.screen();
    EXPECT_TRUE(s.running());
    pg.start();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ", 20s)) << "the next run reconnects\n" << s.screen();
    EXPECT_TRUE(s.wait_for(" 42")) << s.screen();
}

TEST(E2eFaults, BackendTerminated) {
    const auto& pg = kvtest::cluster("main");
    auto user = canary_user();
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    Session s(scratch, options_with({{"SHOP_URL", pg.url(user)}, {"SSL_CERT_FILE", kvtest::fixture().ca_file}}));
    open_sql_tab(s);
    s.type("select 7 as seven from pg_sleep(3)");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
    std::string killed;
    for (int i = 0; i < 100 && killed != "t"; ++i)
        killed = pg.sql("select coalesce(bool_or(pg_terminate_backend(pid)), false) from pg_stat_activity "
                        "where usename = '" + user.name + "' and query like '%pg_sleep%'");
    ASSERT_EQ(killed, "t");
    ASSERT_TRUE(s.wait_for("terminating connection due to administrator command")) << s.screen();
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ", 20s)) << "the next run reconnects\n" << s.screen();
    EXPECT_TRUE(s.wait_for(" 7")) << s.screen();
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
    std::string url = "postgres://app:" + std::string(kCanary) + "@127.0.0.1:" + std::to_string(peer.port) +
                      "/shop?sslmode=disable";
    Session s(scratch, options_with({{"SHOP_URL", url}}));
    open_sql_tab(s);
    s.type("select 1");
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("Running…")) << s.screen();
    ASSERT_TRUE(s.wait_for("timed out", 40s)) << s.screen();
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
    run_slow_on_open_session(s, "select 5 as five", " from pg_sleep(3)");
    pid_t ssh = 0;
    for (int i = 0; i < 250 && !ssh; ++i) {
        for (auto& e : fs::directory_iterator(scratch.ssh_dir))
            if (e.path().extension() != ".tmp") std::ifstream(e.path()) >> ssh;
        if (!ssh) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(ssh, 0) << "no ssh child was started";
    ::kill(ssh, SIGKILL);
    ASSERT_TRUE(s.wait_gone("Running…")) << s.screen();
    EXPECT_EQ(s.screen().find("1 row · 3"), std::string::npos) << "the statement survived its tunnel\n" << s.screen();
    // Wherever the close is noticed, the request lost its connection.
    EXPECT_TRUE(s.wait_for("connection failed: connection closed")) << s.screen();
    EXPECT_TRUE(s.wait_for("kavlin could not reach this database. Check its connection, then run again."))
        << s.screen();
    EXPECT_FALSE(alive(ssh)) << "the killed ssh child was not reaped";
    s.keys({"F5"});
    ASSERT_TRUE(s.wait_for("1 row · ", 20s)) << "the next run starts a new tunnel\n" << s.screen();
    EXPECT_TRUE(s.wait_for(" 5")) << s.screen();
}

TEST(E2eFaults, HealthToolHangsPastItsTimeOut) {
    Scratch scratch;
    scratch.config(config_with(database("shop", "SHOP_URL")));
    scratch.ruvok("sleep=600\n");
    Session s(scratch, options_with({{"SHOP_URL", canary_url()}}));
    ASSERT_TRUE(s.wait_for("◌ shop")) << s.screen();
    ASSERT_TRUE(s.wait_for("○ shop", 40s)) << s.screen();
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
