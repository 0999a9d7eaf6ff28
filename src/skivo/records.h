// How the branching tool's records are read: their names in errors and their
// fields in positional order. The skivo unit's reader includes this, and so
// may whatever walks a branch's texts (json::for_each_outside_text).
#pragma once

#include "skivo/branch.h"
#include "util/json.h"

namespace kv::json {

template <>
struct Record<Branch> {
    static constexpr std::string_view name = "Branch";
    static constexpr auto fields = std::make_tuple(
        field("id", &Branch::id), field("name", &Branch::name), field("status", &Branch::status),
        field("is_base", &Branch::is_base), field("parent_branch_id", &Branch::parent_branch_id),
        field("postgres_version", &Branch::postgres_version), field("created_at", &Branch::created_at),
        field("expires_at", &Branch::expires_at), field("connection_url", &Branch::connection_url));
};
template <>
struct Record<BranchList> {
    static constexpr std::string_view name = "BranchList";
    static constexpr auto fields = std::make_tuple(field("branches", &BranchList::branches));
};
template <>
struct Record<BranchEnvelope> {
    static constexpr std::string_view name = "BranchEnvelope";
    static constexpr auto fields = std::make_tuple(field("branch", &BranchEnvelope::branch));
};

}  // namespace kv::json
