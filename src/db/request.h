// What one SQL request asks for: plain data carried by the RunSql effect and
// handed back, unchanged, with the request's result.
#pragma once

#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::db {

// What a request is for, so its result lands in the right place.
struct DataPurpose {
    enum class Kind : std::uint8_t { SqlTab = 0, SchemaList = 1, TableList = 2, TableRows = 3 };
    Kind kind = Kind::SqlTab;
    std::string schema;  // TableList and TableRows
    std::string table;   // TableRows

    static DataPurpose sql_tab() { return {}; }
    static DataPurpose schema_list() { return {Kind::SchemaList, {}, {}}; }
    static DataPurpose table_list(std::string schema) { return {Kind::TableList, std::move(schema), {}}; }
    static DataPurpose table_rows(std::string schema, std::string table) {
        return {Kind::TableRows, std::move(schema), std::move(table)};
    }

    friend bool operator==(const DataPurpose&, const DataPurpose&) = default;
};

struct QueryRequest {
    std::size_t database = 0;  // index into the application's list of databases
    WriteMode mode = WriteMode::ReadOnly;
    DataPurpose purpose;
    std::string sql;  // sent exactly as given

    friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

}  // namespace kv::db
