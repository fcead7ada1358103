/*
 * Brings an open database up to the declared tables by comparing what SQLite reports with what the
 * catalogue declares and running the statements that are missing. RunMigrations drives it:
 * AutoMigrateTable creates a table or hands an existing one to AddMissingColumns, then come the
 * drops, the chunk vector column and the extra indexes. The order matters, because the last two
 * steps alter or index tables that the first loop has made. The first error ends the run; a later
 * run passes over the tables, columns and indexes that already exist.
 */
#include "storage/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace tovarin::storage {

namespace {

// Splits "chat.sessions" into ("chat", "sessions"); ("", name) for the main file.
std::pair<std::string, std::string> SplitName(const std::string& full_name) {
  // The first dot splits: in "chat.sessions" it is at 4, so the schema is characters 0 to 3 and
  // the table starts at 5.
  auto dot = full_name.find('.');
  if (dot == std::string::npos) return {"", full_name};
  return {full_name.substr(0, dot), full_name.substr(dot + 1)};
}

std::string TableInfoSQL(const std::string& full_name) {
  auto [schema, table] = SplitName(full_name);
  if (schema.empty()) return fmt::format("PRAGMA table_info({})", table);
  return fmt::format("PRAGMA {}.table_info({})", schema, table);
}

// Obsolete tables, dropped at every start.
const std::vector<std::string>& DeadTables() {
  static const std::vector<std::string> k = {
      "achievements", "achievement_events",   "user_achievements", "badges", "user_badges",
      "seasons",      "leaderboard_snapshots"};
  return k;
}

struct ExtraIndex {
  const char* sql;
  const char* failure;
};

// RunMigrations calls AutoMigrateTable without indexes, so an index wanted at start-up has to be
// listed here. IF NOT EXISTS compares names alone: changing the columns of an entry but not its
// name leaves existing databases with the old index.
const std::vector<ExtraIndex>& ExtraIndexes() {
  static const std::vector<ExtraIndex> k = {
      {"CREATE UNIQUE INDEX IF NOT EXISTS memory.uq_memory_embeddings_memory_id ON memory_embeddings(memory_id)",
       "补 memory_embeddings.memory_id 唯一索引失败"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS chat.uq_messages_request_id ON messages(request_id, role)",
       "补 chat.messages.request_id 复合唯一索引失败"},
      {"CREATE INDEX IF NOT EXISTS knowledge.idx_mining_tenant_status ON mining_results(tenant_id, status)",
       "补 knowledge.mining_results 复合索引失败"},
      {"CREATE INDEX IF NOT EXISTS idx_maint_tenant ON maintenance_log(tenant_id)",
       "补 maintenance_log.tenant_id 索引失败"},
      // A conversation's newest page is read on every turn: without it, a
      // page of a long conversation sorts every message it ever had.
      {"CREATE INDEX IF NOT EXISTS chat.idx_messages_session_created ON messages(session_id, created_at)",
       "补 chat.messages(session_id, created_at) 索引失败"},
      // Every memory read is one user's newest rows (of one layer or of
      // all): with these it reads what it returns instead of sorting all of
      // the user's memories.
      {"CREATE INDEX IF NOT EXISTS memory.idx_memories_user_type_created ON memories(tenant_id, user_id, "
       "memory_type, created_at)",
       "补 memory.memories(tenant_id, user_id, memory_type, created_at) 索引失败"},
      {"CREATE INDEX IF NOT EXISTS memory.idx_memories_user_created ON memories(tenant_id, user_id, created_at)",
       "补 memory.memories(tenant_id, user_id, created_at) 索引失败"},
  };
  return k;
}

std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks is written as one space just before the next character, so leading and
    // trailing blanks vanish: "a  b " gives "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

Status AddMissingColumns(const Context& ctx, Querier& q, const TableDef& def) {
  const std::string full = def.FullName();
  TOVARIN_ASSIGN_OR_RETURN(const auto existing, TableColumns(ctx, q, full));
  for (const auto& col : def.columns) {
    // Names are compared exactly, including case. Missing columns are appended in declaration
    // order, after whatever the table already has.
    if (std::find(existing.begin(), existing.end(), col.name) != existing.end()) continue;
    const std::string definition = col.Definition();
    const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {}", full, definition);
    auto r = q.Exec(ctx, sql);
    if (r) continue;
    // Without NOT NULL in the definition there is nothing to relax, so the first error is final.
    // Otherwise any failure leads to the nullable retry.
    if (!Contains(definition, "NOT NULL")) {
      return Fail(Wrap(r.error(), "添加列 {}.{} 失败 (SQL: {})", full, col.name, sql));
    }
    // SQLite refuses a NOT NULL column without a default on an existing
    // table: add it nullable instead.
    const std::string fallback =
        fmt::format("ALTER TABLE {} ADD COLUMN {}", full, CollapseBlanks(ReplaceAll(definition, "NOT NULL", "")));
    auto r2 = q.Exec(ctx, fallback);
    if (!r2) {
      // The text carries both SQLite messages, but the first error alone is kept as the cause.
      return Fail(Error::WithCauses(fmt::format("添加列 {}.{} 失败 (SQL: {}; fallback: {}): {} / {}", full, col.name,
                                                sql, fallback, r.error().message(), r2.error().message()),
                                    {r.error()}));
    }
  }
  return Ok();
}

}  // namespace

bool TableExists(const Context& ctx, Querier& q, const std::string& full_name) {
  auto [schema, table] = SplitName(full_name);
  const std::string sql =
      schema.empty() ? std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?")
                     : fmt::format("SELECT count(*) FROM {}.sqlite_master WHERE type='table' AND name=?", schema);
  auto n = q.QueryInt(ctx, sql, {table});
  return n && *n > 0;
}

// SQLite answers table_info for an unknown table with no rows rather than an error, so the result
// is then an empty list.
Result<std::vector<std::string>> TableColumns(const Context& ctx, Querier& q, const std::string& full_name) {
  const std::string sql = TableInfoSQL(full_name);
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Wrap(rows.error(), "查询 {} 列信息失败 (SQL: {})", full_name, sql));
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.Text("name"));
  return names;
}

Status AutoMigrateTable(const Context& ctx, Querier& q, const TableDef& def, bool with_indexes) {
  const std::string full = def.FullName();
  if (TableExists(ctx, q, full)) {
    TOVARIN_TRY(AddMissingColumns(ctx, q, def));
  } else {
    const std::string sql = def.CreateSQL();
    if (auto r = q.Exec(ctx, sql); !r) return Fail(Wrap(r.error(), "建表 {} 失败 (SQL: {})", full, sql));
  }
  // This also runs for a table that already existed, so the statements from CreateIndexSQL must
  // tolerate an index that is already there.
  if (with_indexes) {
    for (const auto& idx : def.indexes) {
      TOVARIN_TRY(q.Exec(ctx, def.CreateIndexSQL(idx)));
    }
  }
  return Ok();
}

Status RunMigrations(const Context& ctx, DB& db) {
  for (const TableDef* def : Catalogue::Get().MigrationList()) {
    if (auto st = AutoMigrateTable(ctx, db, *def, false); !st) {
      return Fail(Wrap(st.error(), "AutoMigrate {} 失败", def->FullName()));
    }
  }
  for (const auto& t : DeadTables()) {
    if (auto r = db.Exec(ctx, fmt::format("DROP TABLE IF EXISTS `{}`", t)); !r) {
      return Fail(Wrap(Wrap(r.error(), "清理成就死表 {} 失败", t), "清理成就死表失败"));
    }
  }
  {
    // The embedding column is not part of the declared table, so it is added here. ADD COLUMN has
    // no IF NOT EXISTS form in SQLite, hence the look at the column list first.
    auto cols = db.Query(ctx, "PRAGMA knowledge.table_info(chunks)");
    Status st;
    if (!cols) {
      st = Fail(cols.error());
    } else {
      bool has = std::any_of(cols->begin(), cols->end(), [](const Row& r) { return r.Text("name") == "embedding"; });
      if (!has) {
        auto r = db.Exec(ctx, "ALTER TABLE knowledge.chunks ADD COLUMN embedding BLOB");
        if (!r) st = Fail(r.error());
      }
    }
    if (!st) return Fail(Wrap(st.error(), "补 knowledge.chunks.embedding 列失败"));
  }
  // These come last because they may name columns just added to an older table. A unique index
  // cannot be built over duplicate rows, and that failure ends the migration too.
  for (const auto& idx : ExtraIndexes()) {
    if (auto r = db.Exec(ctx, idx.sql); !r) return Fail(Wrap(r.error(), idx.failure));
  }
  return Ok();
}

}  // namespace tovarin::storage
