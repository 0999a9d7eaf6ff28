/*
 * Checks the display text fmt_task_error gives each error kind, with and without detail. Also
 * checks that task_error trims its detail before redacting the secret it is given.
 */
#include "task_error/task_error.h"

#include <gtest/gtest.h>

namespace {

using kv::TaskErrorKind;

constexpr std::string_view kHint = "Install: see the ruvok documentation \xE2\x80\x94 or set RUVOK_BIN to its path";

TEST(TaskError, DisplayForms) {
    // Each case pairs a kind and its raw detail with the whole text fmt_task_error must give for
    // them.
    struct Case {
        TaskErrorKind kind;
        std::string text;
        std::string want;
    } cases[] = {
        {TaskErrorKind::EnvMissing, "X is not set", "environment variable missing: X is not set"},
        {TaskErrorKind::ConnectionFailed, "refused", "connection failed: refused"},
        {TaskErrorKind::TimedOut, "  \n\t ", "timed out"},
        {TaskErrorKind::HealthToolNotFound, "no such file", "ruvok not found: no such file. " + std::string(kHint)},
        {TaskErrorKind::HealthToolNotFound, "", "ruvok not found. " + std::string(kHint)},
        {TaskErrorKind::UnexpectedOutput, "bad json", "unexpected ruvok output: bad json"},
        {TaskErrorKind::BadInvocation, "x", "internal error (bad ruvok invocation): x"},
        {TaskErrorKind::BranchToolNotFound, "", "skivo not found"},
        {TaskErrorKind::BranchToolFailed, " exit 1 ", "skivo: exit 1"},
        {TaskErrorKind::BranchToolFailed, "", "skivo"},
        {TaskErrorKind::Postgres, "syntax error\nat line 2", "postgres: syntax error\nat line 2"},
        {TaskErrorKind::ConnectionLost, "connection closed", "connection lost: connection closed"},
    };
    // A whitespace-only or empty detail drops the colon and the detail but keeps the rest, such as
    // the install hint. Spaces around the detail are trimmed while inner newlines stay. Streaming
    // c.want names the failing case.
    for (const auto& c : cases) EXPECT_EQ(kv::fmt_task_error(kv::task_error(c.kind, c.text)), c.want) << c.want;
}

TEST(TaskError, TrimsThenRedacts) {
    // The leading U+3000 is trimmed too, so trimming covers more than ASCII whitespace; the URL
    // given as third argument becomes REDACTED.
    auto e = kv::task_error(TaskErrorKind::ConnectionFailed, "\u3000 dial postgres://u:pw@h/db failed \n",
                            std::string_view("postgres://u:pw@h/db"));
    EXPECT_EQ(kv::task_error_detail(e), "dial REDACTED failed");
    EXPECT_EQ(e.kind, TaskErrorKind::ConnectionFailed);
    // The redacted text is not trimmed again: a trailing bare value keeps its place.
    EXPECT_EQ(kv::task_error_detail(kv::task_error(TaskErrorKind::Postgres, " password=")), "password=REDACTED");
    EXPECT_EQ(kv::task_error_detail(kv::task_error(TaskErrorKind::Postgres, "x password=y")), "x password=REDACTED");
}

}  // namespace
