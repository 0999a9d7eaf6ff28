// The data tab's requests: a read-only query for the open database, and
// opening the selected schema or table one level down.
#pragma once

#include "app/state.h"

#include <string>
#include <vector>

namespace kv {

// Marks the open database's data tab busy and returns one read-only RunSql;
// nothing without an open database. A request already running does not stop
// it: both run, one after the other.
std::vector<Effect> submit_data_query(App& app, db::DataPurpose purpose, std::string sql);

// Schemas level: opens the selected schema (its table list is requested);
// tables level: opens the selected table's first rows. The level moves before
// the result is known. Nothing on the rows level or with a list missing or a
// selection outside it.
std::vector<Effect> open_data_selection(App& app);

}  // namespace kv
