/*
 * Runs the health-check tool once and turns the run into its output or a task error.
 * HealthCommand's args() and timeout() read whichever alternative its variant holds.
 * run_health_tool resolves the connection string first and refuses NUL bytes. It then builds a
 * proc::Command that passes the secret through the environment and hands it to run_tool_process.
 * The exit code decides the result: 0, 1 and 2 give the output, 3 and 64 give fixed error kinds,
 * and any other ending gives unexpected output. Every error is built with the connection string as
 * the secret to redact.
 */
#include "runner/health_tool.h"

#include "proc/process.h"
#include "util/utf8.h"

#include <boost/asio/this_coro.hpp>

#include <iterator>
#include <type_traits>

namespace kv {

namespace asio = boost::asio;

std::vector<std::string> HealthCommand::args() const {
    return std::visit(
        [](const auto& command) {
            std::vector<std::string> out;
            out.reserve(std::size(command.args) + 1);
            for (std::string_view arg : command.args) out.emplace_back(arg);
            // Only the Ask alternative appends its question, as the last argument, which is why
            // one extra slot is reserved.
            if constexpr (std::is_same_v<std::decay_t<decltype(command)>, Ask>) out.push_back(command.question);
            return out;
        },
        value);
}

std::chrono::seconds HealthCommand::timeout() const {
    return std::visit([](const auto& command) { return command.timeout; }, value);
}

std::string health_tool_binary() {
    auto v = env_var("RUVOK_BIN");
    // The variable is used only when it is set, non-empty and valid UTF-8; any other value falls
    // back to the bare name.
    if (v && !v->empty() && utf8::valid(*v)) return std::string(*v);
    return "ruvok";
}

std::string_view strip_tool_prefix(std::string_view text) {
    std::string_view t = utf8::trim(text);
    // 7 is the length of "ruvok: ". For example, "  ruvok: bad url\n" trims to "ruvok: bad url"
    // and then becomes "bad url".
    if (t.starts_with("ruvok: ")) t.remove_prefix(7);
    return t;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string exit_text(const proc::ExitStatus& st) {
    // An exit code of 5 gives "Some(5)"; a status with no code gives "None".
    return st.code ? "Some(" + std::to_string(*st.code) + ")" : std::string("None");
}

}  // namespace

asio::awaitable<std::expected<ToolOutput, TaskError>> run_health_tool(std::chrono::seconds timeout, std::string program,
                                                                      ConnectionSource source, HealthCommand command,
                                                                      std::optional<std::string> ssh) {
    auto url = resolve_profile_url(source);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // secret refers into url, which lives as long as the coroutine frame, so the reference
    // captured by err stays valid across the co_await below.
    const std::string& secret = *url;
    auto err = [&](TaskErrorKind kind, std::string_view text) {
        return std::unexpected(task_error(kind, text, secret));
    };

    // A C string would silently cut these at the NUL and run something else.
    if (has_nul(secret)) co_return err(TaskErrorKind::BadInvocation, "connection string contains a NUL byte");
    if (ssh && has_nul(*ssh)) co_return err(TaskErrorKind::BadInvocation, "ssh spec contains a NUL byte");
    if (auto* ask = std::get_if<HealthCommand::Ask>(&command.value); ask && has_nul(ask->question))
        co_return err(TaskErrorKind::BadInvocation, "question contains a NUL byte");

    proc::Command cmd;
    cmd.program = program;
    cmd.args = command.args();
    // The inherited RUVOK_ variables are removed before DATABASE_URL is set, so the resolved
    // string is the only connection string the child sees. The tunnel variable returns only when
    // ssh is given.
    cmd.env_remove = {"RUVOK_DATABASE_URL", "RUVOK_SSH_TUNNEL"};
    cmd.env_set = {{"DATABASE_URL", secret}};
    if (ssh) cmd.env_set.emplace_back("RUVOK_SSH_TUNNEL", *ssh);
    auto run = co_await run_tool_process(std::move(cmd), timeout);
    // A run that never started, whose output could not be read, or that timed out ends here. With
    // a timeout of 30 the text is "no answer within 30s".
    if (auto failed = tool_run_error(run, program, TaskErrorKind::HealthToolNotFound,
                                     "no answer within " + std::to_string(timeout.count()) + "s", secret))
        co_return std::unexpected(std::move(*failed));
    proc::Output* out = &run.output;

    const auto& st = out->status;
    if (st.code && (*st.code == 0 || *st.code == 1 || *st.code == 2)) {
        // Bytes past the 256 MiB cap were dropped while draining, so a truncated answer is refused
        // rather than returned in part.
        if (out->out_truncated()) co_return err(TaskErrorKind::UnexpectedOutput, "output larger than 256 MiB");
        co_return ToolOutput{utf8::into_valid(std::move(out->out))};
    }
    // Its standard error enters here, raw: what is shown of it is made when it is shown.
    const OutsideText detail = OutsideText::read(strip_tool_prefix(out->err), kToolStderrCap);
    auto said = [&](TaskErrorKind kind, OutsideText text) { return std::unexpected(task_error(kind, std::move(text), secret)); };
    if (st.code && *st.code == 3) co_return said(TaskErrorKind::ConnectionFailed, detail);
    if (st.code && *st.code == 64) co_return said(TaskErrorKind::BadInvocation, detail);
    // Exit code 5 with "boom" on standard error gives "exit Some(5): boom". With empty standard
    // error the text is only "exit Some(5):".
    const std::string exit = "exit " + exit_text(st) + ":";
    co_return said(TaskErrorKind::UnexpectedOutput, detail.empty() ? OutsideText::read(exit) : exit + " " + detail);
}

}  // namespace kv
