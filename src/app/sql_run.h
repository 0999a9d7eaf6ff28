// Running the SQL tab's text, and the write guard in front of it: on a prod
// database that allows writes, a statement with a write verb first asks for
// the database's name. The guard catches accidents; the read-only transaction
// of databases without writes is what enforces them.
#pragma once

#include "app/state.h"

#include <array>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr std::array<std::string_view, 14> WRITE_VERBS = {
    "insert", "update", "delete", "merge", "alter", "create", "drop",
    "truncate", "grant", "revoke", "copy", "vacuum", "reindex", "cluster",
};

// True when a write verb occurs as a whole word outside comments and quoted
// text. Dollar quoting is not read, so a verb after a $$ text still counts.
bool contains_write_verb(std::string_view sql);

// Refuses silently without an open database, while a run is busy, or for a
// blank text; opens the confirmation when the guard asks for it; otherwise
// returns one RunSql with the editor's text exactly as typed.
std::vector<Effect> request_run_sql(App& app);

// The run the confirmation allows once the right name is typed: closes it
// and sends the text, without testing busy, blankness or verbs again.
std::vector<Effect> run_sql_now(App& app);

}  // namespace kv
