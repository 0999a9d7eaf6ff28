// The branching tool: its records, the name check, and the one run that lists
// a project's branches or fetches one branch with its connection string.
#pragma once

#include "task_error.h"
#include "util/channel.h"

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

struct AppEvent;

struct Branch {
    std::string id;
    std::string name;
    std::string status;
    bool is_base = false;
    std::optional<std::string> parent_branch_id;
    std::string postgres_version;
    std::optional<std::string> created_at;
    std::optional<std::string> expires_at;
    // A connection string: kept in memory only, never written to a file.
    std::optional<std::string> connection_url;
    friend bool operator==(const Branch&, const Branch&) = default;
};

struct BranchList {
    std::vector<Branch> branches;
    friend bool operator==(const BranchList&, const BranchList&) = default;
};

struct BranchEnvelope {
    std::optional<Branch> branch;
    friend bool operator==(const BranchEnvelope&, const BranchEnvelope&) = default;
};

struct BranchRequest {
    struct List {
        std::string project;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Get {
        std::string project;
        std::string branch;
        friend bool operator==(const Get&, const Get&) = default;
    };

    BranchRequest(List v) : value(std::move(v)) {}
    BranchRequest(Get v) : value(std::move(v)) {}

    friend bool operator==(const BranchRequest&, const BranchRequest&) = default;

    std::variant<List, Get> value;
};

// SKIVO_BIN when set, valid UTF-8 and not empty (unchanged), else "skivo".
std::string branch_tool_binary();

// 1 to 64 bytes of ASCII letters, digits, '-' and '_', not starting with '-'.
bool valid_branch_tool_name(std::string_view name);

// The tool's arguments after the program for a request.
std::vector<std::string> branch_tool_args(const BranchRequest& request);

// The first non-blank line of the tool's standard error, trimmed and without
// one leading "skivo: "; "skivo failed" when there is none.
std::string branch_tool_error_detail(std::string_view stderr_bytes);

std::expected<std::vector<Branch>, TaskError> parse_branch_list(std::string_view text);
// The envelope form first; a bare branch when that fails or holds no named branch.
std::expected<Branch, TaskError> parse_branch_answer(std::string_view text);

// The list (index 0) or the branch (index 1) a run of `request` gives, or its error.
using BranchResult = std::variant<std::expected<std::vector<Branch>, TaskError>, std::expected<Branch, TaskError>>;
inline constexpr std::chrono::seconds kBranchToolTimeout{20};
boost::asio::awaitable<BranchResult> run_branch_tool(std::string program, BranchRequest request,
                                                     std::chrono::seconds timeout = kBranchToolTimeout);

// Runs the tool once and sends exactly one event: BranchesListed for a list,
// BranchOpened for a get. A failed send (the main loop has ended) drops it.
boost::asio::awaitable<void> branches_task(std::string program, std::size_t database, BranchRequest request,
                                           Sender<AppEvent> events);

}  // namespace kv
