// The one result event of an SQL request, as run_query returns it.
#pragma once

#include "db/request.h"
#include "db/result.h"
#include "task_error/task_error.h"

#include <cstddef>
#include <expected>

namespace kv::db {

struct SqlDone {
    std::size_t database = 0;
    DataPurpose purpose;
    std::expected<ResultTable, TaskError> result;

    friend bool operator==(const SqlDone&, const SqlDone&) = default;
};

}  // namespace kv::db
