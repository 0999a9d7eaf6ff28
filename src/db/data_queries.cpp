/*
 * Fills the data tab's query templates: each name is quoted as a literal or an identifier by
 * doubling its quote characters, and each value then replaces the next "{}" slot in turn.
 */
#include "db/data_queries.h"

namespace kv::db {

namespace {

// Replaces the first "{}" of `tmpl` at or after `from` with `value`; returns the
// position just past the inserted text.
std::size_t fill_slot(std::string& tmpl, std::string_view value, std::size_t from = 0) {
    auto at = tmpl.find("{}", from);
    tmpl.replace(at, 2, value);
    return at + value.size();
}

}  // namespace

std::string quote_literal(std::string_view text) {
    const bool escape_form = text.find('\\') != std::string_view::npos;
    std::string out;
    out.reserve(text.size() + 3);
    if (escape_form) out += 'E';
    out += '\'';
    for (char c : text) {
        // Each quote is doubled, and in the E'' form each backslash too: it's becomes 'it''s', and
        // a\b becomes E'a\\b'.
        if (c == '\'' || (escape_form && c == '\\')) out += c;
        out += c;
    }
    out += '\'';
    return out;
}

std::string quote_ident(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"') out += c;
        out += c;
    }
    out += '"';
    return out;
}

std::string table_list_sql(std::string_view schema) {
    std::string sql(TABLE_LIST_SQL);
    fill_slot(sql, quote_literal(schema));
    return sql;
}

std::string table_rows_sql(std::string_view schema, std::string_view table) {
    std::string sql(TABLE_ROWS_SQL);
    auto pos = fill_slot(sql, quote_ident(schema));
    // Searching from just past the inserted schema keeps a "{}" inside a quoted name from being
    // taken as the next slot.
    pos = fill_slot(sql, quote_ident(table), pos);
    pos = fill_slot(sql, std::to_string(TABLE_ROWS_LIMIT), pos);
    fill_slot(sql, "0", pos);
    return sql;
}

}  // namespace kv::db
