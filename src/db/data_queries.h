// The data tab's catalogue queries and the quoting of names into them.
#pragma once

#include <string>
#include <string_view>

namespace kv::db {

// The schemas other than the system's own, with their count of tables.
inline constexpr std::string_view SCHEMA_LIST_SQL =
    "SELECT n.nspname AS schema,\n"
    "       count(c.oid) FILTER (WHERE c.relkind IN ('r','p')) AS tables\n"
    "  FROM pg_namespace n\n"
    "  LEFT JOIN pg_class c ON c.relnamespace = n.oid\n"
    " WHERE n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema'\n"
    " GROUP BY n.nspname\n"
    " ORDER BY n.nspname";

// The tables of one schema, largest first; "{}" takes the schema as a literal.
inline constexpr std::string_view TABLE_LIST_SQL =
    "SELECT c.relname AS table,\n"
    "                CASE WHEN c.reltuples < 0 THEN '?'\n"
    "                     ELSE c.reltuples::bigint::text END AS est_rows,\n"
    "                pg_size_pretty(pg_total_relation_size(c.oid)) AS size\n"
    "           FROM pg_class c\n"
    "           JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "          WHERE n.nspname = {} AND c.relkind IN ('r','p')\n"
    "          ORDER BY pg_total_relation_size(c.oid) DESC";

// Schema and table as identifiers, then the row limit and offset.
inline constexpr std::string_view TABLE_ROWS_SQL = "SELECT * FROM {}.{} LIMIT {} OFFSET {}";

// The data tab shows at most this many rows of a table.
inline constexpr int TABLE_ROWS_LIMIT = 100;

// A string literal that no text can end early. A backslash switches to the
// E'' form with backslashes doubled too, because a session may have turned
// standard_conforming_strings off and would otherwise read '\' as an escape.
std::string quote_literal(std::string_view text);

// A double-quoted identifier; the name keeps its case.
std::string quote_ident(std::string_view text);

// TABLE_LIST_SQL filled with the schema's name.
std::string table_list_sql(std::string_view schema);

// TABLE_ROWS_SQL filled with both names, 100 and 0.
std::string table_rows_sql(std::string_view schema, std::string_view table);

}  // namespace kv::db
