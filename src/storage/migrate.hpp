// Bringing the database files to the shape the program expects, without ever
// losing data: missing tables are created, missing columns added; nothing is
// changed or dropped that was not named for it.
#pragma once

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/catalogue.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// The start-up migration: every table of the catalogue's migration list (in
// order), the drop of the obsolete tables, the chunk vector column and the
// four extra indexes. Idempotent; any failure stops it (and the start).
Status RunMigrations(const Context& ctx, DB& db);

// Creates the table or adds the columns it lacks (in declaration order;
// existing columns are never compared or changed). With `with_indexes`, also
// creates the table's declared indexes: the full set-up that repositories
// owning their table run ("AutoMigrate"). Errors use the migration's texts.
Status AutoMigrateTable(const Context& ctx, Querier& q, const TableDef& def, bool with_indexes);

// Whether the table exists in its own file ("chat.sessions" is looked up in
// the chat file's catalogue). A failing lookup counts as absent.
bool TableExists(const Context& ctx, Querier& q, const std::string& full_name);

// Column names of a table, in table order.
Result<std::vector<std::string>> TableColumns(const Context& ctx, Querier& q, const std::string& full_name);

}  // namespace tovarin::storage
