/*
 * Turns data-tab actions into effects: each request marks the open database busy, clears its last
 * error and returns one read-only RunSql for the main loop to run. Opening a selection first moves
 * the level down and drops that level's old list, so the tab waits on the new level until the
 * result comes.
 */
#include "app/data.h"

#include "db/data_queries.h"

namespace kv {

std::vector<Effect> submit_data_query(App& app, db::DataPurpose purpose, std::string sql) {
    DatabaseState* db = app.open_database();
    if (!db) return {};
    db->data_busy = true;
    // Cleared so an earlier failure does not show beside the new request.
    db->data_error.reset();
    return {Effect::RunSql{db::QueryRequest{app.current, WriteMode::ReadOnly, std::move(purpose), std::move(sql)}}};
}

std::vector<Effect> open_data_selection(App& app) {
    DatabaseState* db = app.open_database();
    if (!db || !db->schemas || db->schema_selected >= db->schemas->size()) return {};
    const std::string schema = (*db->schemas)[db->schema_selected];
    switch (db->data_level) {
        case DataLevel::Schemas:
            db->data_level = DataLevel::Tables;
            db->tables.reset();
            db->table_selected = 0;
            return submit_data_query(app, db::DataPurpose::table_list(schema), db::table_list_sql(schema));
        case DataLevel::Tables: {
            if (!db->tables || db->table_selected >= db->tables->size()) return {};
            const std::string table = (*db->tables)[db->table_selected].name;
            db->data_level = DataLevel::Rows;
            db->data_rows.reset();
            return submit_data_query(app, db::DataPurpose::table_rows(schema, table),
                                     db::table_rows_sql(schema, table));
        }
        case DataLevel::Rows: return {};
    }
    return {};
}

}  // namespace kv
