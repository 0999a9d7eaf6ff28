// The branching tool's records and requests: plain data that events carry.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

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

}  // namespace kv
