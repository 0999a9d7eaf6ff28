// A companion tool that leaves a process of its own behind, holding its
// output: the run ends when the tool does, and nothing the tool started
// outlives the run, whether the tool answered or ran out of time.
#include "runner/health_tool.h"
#include "skivo/tool.h"
#include "support/eventually.h"
#include "support/fake_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

using namespace std::chrono_literals;
using kvtest::FakeDir;
using kvtest::run_on_context;

namespace {

// A pipe whose write end every process started meanwhile inherits: its read
// end sees the end of file once the last of them is gone.
class Witness {
public:
    Witness() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Witness() {
        ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    // Whether every holder has ended (the tools' leftovers would sleep for ten
    // minutes, far past the bound).
    bool all_gone() {
        ::close(write_);
        write_ = -1;
        pollfd p{read_, POLLIN, 0};
        if (::poll(&p, 1, int(kvtest::kHangBound.count())) != 1) return false;
        char c;
        return ::read(read_, &c, 1) == 0;
    }

private:
    int read_ = -1, write_ = -1;
};

std::expected<kv::ToolOutput, kv::TaskError> run_ruvok(const std::string& program, std::chrono::seconds timeout) {
    return run_on_context(kv::run_health_tool(timeout, program, kv::ConnectionSource::Url{"postgresql://h/db"},
                                              kv::HealthCommand::SchemaInspect{}, std::nullopt));
}

TEST(ToolGroup, AnAnswerEndsTheRunAndWhatTheToolLeftIsKilled) {
    FakeDir tool;
    tool.behave("stdout=answer\nstderr=note\nleave_child=600\n");
    Witness witness;
    auto r = run_ruvok(tool.program, 10s);
    ASSERT_TRUE(r.has_value()) << kv::fmt_task_error(r.error());
    EXPECT_EQ(r->text, "answer");
    EXPECT_TRUE(witness.all_gone()) << "the tool's sleep outlived the run";
}

TEST(ToolGroup, ATimeOutKillsWhatTheToolStarted) {
    FakeDir tool;
    tool.behave("stdout=partial\nleave_child=600\nsleep=600\n");
    Witness witness;
    auto r = run_ruvok(tool.program, 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kv::fmt_task_error(r.error()), "timed out: no answer within 1s");
    EXPECT_TRUE(witness.all_gone()) << "the tool's sleep outlived the run";
}

TEST(ToolGroup, TheBranchingToolToo) {
    FakeDir tool(FAKE_SKIVO, "skivo");
    tool.behave("leave_child=600\n");
    Witness witness;
    auto r = run_on_context(kv::run_branch_tool(tool.program, kv::BranchRequest{kv::BranchRequest::List{"acme"}}, 10s));
    ASSERT_EQ(r.index(), 0u);
    ASSERT_TRUE(std::get<0>(r).has_value()) << kv::fmt_task_error(std::get<0>(r).error());
    EXPECT_FALSE(std::get<0>(r)->empty());
    EXPECT_TRUE(witness.all_gone()) << "the tool's sleep outlived the run";
}

}  // namespace
