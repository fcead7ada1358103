// The table catalogue: every table of the database declared once, with its
// file (schema), columns, primary key and the indexes its own set-up makes.
// The start-up migration creates and completes the tables of its fixed list
// from these declarations, and a table made by its repository's own set-up
// is created and completed from its entry (AutoMigrateTable). Repositories
// still write their statements and column lists by hand: a column added here
// must also be added to the statements of the repository that reads and
// writes it. Only InsertRow (query.hpp) checks the columns it is given
// against a declaration. Per-table accessors are in tables/tables.hpp.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::storage {

// One column: "name type[ NOT NULL][ DEFAULT x]". `type` is written as
// declared ("uuid", "datetime", "VARCHAR(32)", "integer PRIMARY KEY
// AUTOINCREMENT"); SQLite derives the column's affinity from it.
struct ColumnDef {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;  // SQL literal after DEFAULT
  bool primary_key = false;                // part of the closing PRIMARY KEY (...)

  ColumnDef NotNull() const;
  ColumnDef PK() const;
  ColumnDef Default(std::string sql) const;            // a literal as written (0, false, CURRENT_TIMESTAMP)
  ColumnDef DefaultText(std::string_view text) const;  // a text default, quoted
  std::string Definition() const;
  bool HasDefault() const { return default_sql.has_value(); }
};

inline ColumnDef Col(std::string name, std::string type) { return ColumnDef{std::move(name), std::move(type)}; }

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string schema;  // "" for the main file
  std::string name;
  std::vector<ColumnDef> columns;
  // Made by the table's own full migration (AutoMigrateTable with indexes);
  // the start-up migration never makes them.
  std::vector<IndexDef> indexes;

  // "chat.messages", or "persona_files" for the main file.
  std::string FullName() const;
  const ColumnDef* Find(std::string_view column) const;
  std::vector<std::string> PrimaryKey() const;
  // "a, b, c": every column in declaration order (for SELECT and INSERT).
  std::string ColumnList() const;
  std::vector<std::string> ColumnNames() const;
  // CREATE TABLE IF NOT EXISTS with the columns and the closing primary key.
  std::string CreateSQL() const;
  std::string CreateIndexSQL(const IndexDef& index) const;
};

// The catalogue. Positions 1..41 are the start-up migration list in its fixed
// order; a few positions belong to tables that other areas declare (the model
// registry, the marketplace caches): those slots are reserved here by name
// and filled by Register before the migration runs, so their order never
// changes. Tables made by their own repository's set-up have position 0.
class Catalogue {
 public:
  struct Entry {
    int position = 0;               // 1-based place in the migration list; 0: own set-up
    std::string full_name;          // "chat.messages"
    std::string created_by;         // who creates it (for diagnostics)
    const TableDef* def = nullptr;  // null while a reserved slot is unfilled
  };

  static Catalogue& Get();

  // The filled slots of the start-up migration list, in order.
  std::vector<const TableDef*> MigrationList() const;
  std::vector<Entry> Entries() const;
  // The declaration of a table by full name; null when unknown or unfilled.
  const TableDef* Find(std::string_view full_name) const;

  // Declares a table: fills its reserved slot, replaces its declaration, or
  // adds it as a table made by its own set-up. Call during start-up, before
  // RunMigrations and before the repositories run. Returns true (so it can
  // initialise a namespace-scope constant).
  bool Register(TableDef def, std::string created_by = {});
  // Appends columns (those not already declared) to a declared table.
  bool AddColumns(std::string_view full_name, const std::vector<ColumnDef>& columns);

 private:
  Catalogue();
  struct Slot {
    int position;
    std::string full_name;
    std::string created_by;
    std::unique_ptr<TableDef> def;
  };
  Slot* FindSlot(std::string_view full_name);
  const Slot* FindSlot(std::string_view full_name) const;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;  // migration list first, in order, then own-set-up tables
};

}  // namespace tovarin::storage
