// The branching tool: its records, the name check, and the one run that lists
// a project's branches or fetches one branch with its connection string.
#pragma once

#include "skivo/branch.h"
#include "task_error/task_error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

// SKIVO_BIN when set, valid UTF-8 and not empty (unchanged), else "skivo".
std::string branch_tool_binary();

// 1 to 64 bytes of ASCII letters, digits, '-' and '_', not starting with '-'.
bool valid_branch_tool_name(std::string_view name);

// The tool's arguments after the program for a request.
std::vector<std::string> branch_tool_args(const BranchRequest& request);

// The first non-blank line of the tool's standard error, trimmed and without
// one leading "skivo: "; "skivo failed" when there is none.
OutsideText branch_tool_error_detail(std::string_view stderr_bytes);

std::expected<std::vector<Branch>, TaskError> parse_branch_list(std::string_view text);
// The envelope form first; a bare branch when that fails or holds no named branch.
std::expected<Branch, TaskError> parse_branch_answer(std::string_view text);

// The most of one text of a branch that is shown, in bytes, "…" marking a cut.
inline constexpr std::size_t kBranchTextBytes = std::size_t(64) << 10;

// The list (index 0) or the branch (index 1) a run of `request` gives, or its
// error; every connection URL it returned is learned by the session's
// secrets, so that showing any branch's text hides every one of them (the
// tool may echo them anywhere).
using BranchResult = std::variant<std::expected<std::vector<Branch>, TaskError>, std::expected<Branch, TaskError>>;
inline constexpr std::chrono::seconds kBranchToolTimeout{20};
boost::asio::awaitable<BranchResult> run_branch_tool(std::string program, BranchRequest request,
                                                     std::chrono::seconds timeout = kBranchToolTimeout);

// The one result of a branching-tool task, for the database it ran for; the
// application turns it into its own event.
struct BranchOutcome {
    std::size_t database = 0;
    BranchResult result;
    friend bool operator==(const BranchOutcome&, const BranchOutcome&) = default;
};

// Runs the tool once and returns exactly one outcome: the list for a list
// request, the branch for a get, or the run's error in the same slot.
boost::asio::awaitable<BranchOutcome> branches_task(std::string program, std::size_t database,
                                                    BranchRequest request);

}  // namespace kv
