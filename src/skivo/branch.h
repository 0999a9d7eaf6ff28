// The branching tool's records and requests: plain data that events carry.
#pragma once

#include "util/outside_text.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

// Its texts are the tool's, held as they came (see kBranchTextBytes) and
// shown only through the redaction unit's shown(), with every secret the
// session knows by then: a branch may quote another's password.
struct Branch {
    OutsideText id;
    OutsideText name;
    OutsideText status;
    bool is_base = false;
    std::optional<OutsideText> parent_branch_id;
    OutsideText postgres_version;
    std::optional<OutsideText> created_at;
    std::optional<OutsideText> expires_at;
    // A connection string: kept in memory only, never written to a file and
    // never shown; it is what the session connects with, and a secret.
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
