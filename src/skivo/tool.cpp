/*
 * Runs the external branching tool once and turns its JSON answer into branch records or a
 * TaskError. run_branch_tool hands the request to run_once, which checks the names, builds the
 * argument list with branch_tool_args, removes two database-URL variables from the child's
 * environment and waits for it within the timeout. It then parses the output with
 * parse_branch_list or parse_branch_answer, depending on the request kind. Every connection string
 * it finds is registered with the session's secrets, and branches_task pairs the result with the
 * database index.
 */
#include "skivo/tool.h"

#include "config/source.h"
#include "runner/tool_process.h"
#include "sanitize/sanitize.h"
#include "skivo/records.h"
#include "util/json.h"
#include "proc/process.h"
#include "util/utf8.h"

#include <boost/asio/this_coro.hpp>


namespace kv {

namespace asio = boost::asio;

// The variable is used only when it is set, not empty and valid UTF-8; any other value falls back
// to the plain program name.
std::string branch_tool_binary() {
    auto v = env_var("SKIVO_BIN");
    if (v && !v->empty() && utf8::valid(*v)) return std::string(*v);
    return "skivo";
}

// Checked byte by byte, so any non-ASCII byte fails the letter and digit ranges. Refusing a
// leading '-' means no name passed as an argument begins like an option.
bool valid_branch_tool_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// For example, List{"p1"} gives "branch list p1 --json". Any request that is not a List is taken
// as a Get.
std::vector<std::string> branch_tool_args(const BranchRequest& request) {
    if (const auto* list = std::get_if<BranchRequest::List>(&request.value))
        return {"branch", "list", list->project, "--json"};
    const auto& get = std::get<BranchRequest::Get>(request.value);
    return {"branch", "get", get.project, get.branch, "--json"};
}

// Splits on '\n', drops one '\r' before it, trims, and keeps the first non-empty line; a final
// line without a newline is checked too. For example, "\n  skivo: no such project\r\n" gives "no
// such project".
OutsideText branch_tool_error_detail(std::string_view stderr_bytes) {
    // Read as the bytes came, so that redaction sees a secret's own bytes
    // before anything invalid in them is replaced.
    std::string_view rest = stderr_bytes;
    std::string_view taken;
    bool found = false;
    while (!found) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty()) {
            taken = line;
            found = true;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (!found) return OutsideText::read("skivo failed");
    if (taken.starts_with("skivo: ")) taken.remove_prefix(7);
    return OutsideText::read(taken, kToolStderrCap);
}

namespace {

// Appends the reader's full error and a hint that the tool's output format may not match.
TaskError unexpected(std::string_view label, const Error& e) {
    return task_error(TaskErrorKind::BranchToolFailed,
                      std::string(label) + ": " + e.full() + " (is skivo older than kavlin?)");
}

}  // namespace

// kBranchTextBytes bounds each text field the reader keeps.
std::expected<std::vector<Branch>, TaskError> parse_branch_list(std::string_view text) {
    auto r = json::read_document<BranchList>(text, kBranchTextBytes);
    if (!r) return std::unexpected(unexpected("branch list", r.error()));
    return std::move(r->branches);
}

// The envelope is accepted only when it holds a branch with a non-empty name. Otherwise the text
// is read as a bare branch, and only that second attempt's error is reported.
std::expected<Branch, TaskError> parse_branch_answer(std::string_view text) {
    auto env = json::read_document<BranchEnvelope>(text, kBranchTextBytes);
    if (env && env->branch && !env->branch->name.empty()) return std::move(*env->branch);
    auto bare = json::read_document<Branch>(text, kBranchTextBytes);
    if (!bare) return std::unexpected(unexpected("branch", bare.error()));
    return std::move(*bare);
}

namespace {

// The outcome of one run of the tool before its output is read.
asio::awaitable<std::expected<std::string, TaskError>> run_once(const std::string& program,
                                                                const BranchRequest& request,
                                                                std::chrono::seconds timeout) {
    auto err = [](TaskErrorKind kind, std::string_view text) { return std::unexpected(task_error(kind, text)); };
    // Names are validated before any process starts; a Get needs both its project and its branch
    // to pass.
    auto names_ok = std::visit(
        [](const auto& r) {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, BranchRequest::List>)
                return valid_branch_tool_name(r.project);
            else
                return valid_branch_tool_name(r.project) && valid_branch_tool_name(r.branch);
        },
        request.value);
    if (!names_ok)
        co_return err(TaskErrorKind::BranchToolFailed,
                      "refusing to run skivo with an unexpected project or branch name");

    proc::Command cmd;
    cmd.program = program;
    cmd.args = branch_tool_args(request);
    // The child does not inherit these connection variables from this process.
    cmd.env_remove = {"DATABASE_URL", "RUVOK_DATABASE_URL"};
    auto run = co_await run_tool_process(std::move(cmd), timeout);
    // The not-found kind and the timeout message are passed in for tool_run_error to use when the
    // run did not end normally.
    if (auto failed = tool_run_error(run, program, TaskErrorKind::BranchToolNotFound,
                                     "skivo gave no answer within " + std::to_string(timeout.count()) + "s")) {
        // Waiting on the child failed: this tool's failure, not the health tool's.
        if (failed->kind == TaskErrorKind::UnexpectedOutput) failed->kind = TaskErrorKind::BranchToolFailed;
        co_return std::unexpected(std::move(*failed));
    }
    proc::Output* out = &run.output;
    // A non-zero exit is reported with the stderr detail, before the output size is looked at.
    if (!out->status.success())
        co_return std::unexpected(task_error(TaskErrorKind::BranchToolFailed, branch_tool_error_detail(out->err)));
    // Truncated output is refused rather than parsed as partial JSON.
    if (out->out_truncated()) co_return err(TaskErrorKind::BranchToolFailed, "output larger than 256 MiB");
    // Invalid UTF-8 is replaced only now, after the exit and size checks.
    co_return utf8::into_valid(std::move(out->out));
}

}  // namespace

asio::awaitable<BranchResult> run_branch_tool(std::string program, BranchRequest request,
                                              std::chrono::seconds timeout) {
    auto text = co_await run_once(program, request, timeout);
    // Index 0 of BranchResult carries list results and index 1 carries get results, including
    // errors from run_once.
    if (std::holds_alternative<BranchRequest::List>(request.value)) {
        if (!text) co_return BranchResult(std::in_place_index<0>, std::unexpected(std::move(text.error())));
        auto list = parse_branch_list(*text);
        // Learned now, though nothing is redacted yet: whatever shows a
        // branch's text later hides every other branch's password with it.
        if (list)
            for (const auto& b : *list)
                if (b.connection_url) session_secrets().learn(*b.connection_url);
        co_return BranchResult(std::in_place_index<0>, std::move(list));
    }
    if (!text) co_return BranchResult(std::in_place_index<1>, std::unexpected(std::move(text.error())));
    auto branch = parse_branch_answer(*text);
    if (branch && branch->connection_url) session_secrets().learn(*branch->connection_url);
    co_return BranchResult(std::in_place_index<1>, std::move(branch));
}

// Produces exactly one outcome per call, carrying the database index through unchanged.
asio::awaitable<BranchOutcome> branches_task(std::string program, std::size_t database, BranchRequest request) {
    // Awaited into a named value first: g++ 12 mishandles a co_await inside an initializer.
    BranchResult result = co_await run_branch_tool(std::move(program), std::move(request));
    co_return BranchOutcome{database, std::move(result)};
}

}  // namespace kv
