#include "storage/migrate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "storage/catalogue.hpp"
#include "storage/tables/tables.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using testing::TempDir;

// Every object of every file: "schema|type|name" -> its SQL.
std::map<std::string, std::string> Snapshot(DB& db) {
  // The map sorts by key, so two snapshots compare equal whatever order SQLite returned the rows
  // in.
  std::map<std::string, std::string> out;
  for (const char* schema : {"main", "auth", "chat", "memory", "knowledge", "evolution", "gdpr", "asset"}) {
    auto rows = db.Query(Context(), std::string("SELECT type, name, sql FROM ") + schema + ".sqlite_master");
    EXPECT_TRUE(rows);
    if (!rows) continue;
    for (const auto& r : *rows) out[std::string(schema) + "|" + r.Text("type") + "|" + r.Text("name")] = r.Text("sql");
  }
  return out;
}

// A failed lookup marks the test as failed and yields an empty list, so the caller carries on and
// its own comparison shows the table concerned.
std::vector<std::string> Columns(DB& db, const std::string& table) {
  auto cols = TableColumns(Context(), db, table);
  EXPECT_TRUE(cols) << table;
  return cols ? *cols : std::vector<std::string>{};
}

class Migration : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    auto db = NewDB(dir_.File("tovarin.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // database before the directory goes.
  TempDir dir_;
  DBPtr db_;
};

TEST_F(Migration, FreshDatabaseGetsEveryCataloguedTableInItsFileAndASecondRunChangesNothing) {
  ASSERT_TRUE(RunMigrations(Context(), *db_));

  const auto list = Catalogue::Get().MigrationList();
  // A lower bound keeps the loop below from passing on an empty or badly shortened list.
  EXPECT_GE(list.size(), 35u);
  for (const TableDef* def : list) {
    const std::string schema = def->schema.empty() ? "main" : def->schema;
    auto n = db_->QueryInt(Context(), "SELECT count(*) FROM " + schema + ".sqlite_master WHERE type='table' AND name=?",
                           {def->name});
    EXPECT_EQ(n.value_or(0), 1) << def->FullName();
    auto cols = Columns(*db_, def->FullName());
    auto want = def->ColumnNames();
    // RunMigrations adds this column after the table is created from its declaration, so it comes
    // last.
    if (def->FullName() == "knowledge.chunks") want.push_back("embedding");
    EXPECT_EQ(cols, want) << def->FullName();
  }
  // Tables live in their own file only.
  EXPECT_EQ(
      db_->QueryInt(Context(), "SELECT count(*) FROM sqlite_master WHERE name IN ('sessions','messages')").value(), 0);
  // The seven extra indexes, and no index from any other declaration.
  auto snap = Snapshot(*db_);
  std::vector<std::string> indexes;
  for (const auto& [k, sql] : snap) {
    // Indexes that SQLite makes itself for primary keys and unique constraints have no SQL in
    // sqlite_master; the test on sql leaves them out.
    if (k.find("|index|") != std::string::npos && !sql.empty()) indexes.push_back(k);
  }
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"chat|index|idx_messages_session_created", "chat|index|uq_messages_request_id",
                                      "knowledge|index|idx_mining_tenant_status", "main|index|idx_maint_tenant",
                                      "memory|index|idx_memories_user_created",
                                      "memory|index|idx_memories_user_type_created",
                                      "memory|index|uq_memory_embeddings_memory_id"}));

  // Comparing whole snapshots, SQL text included, would also reveal a table that was rebuilt or
  // altered by the second run.
  ASSERT_TRUE(RunMigrations(Context(), *db_));
  EXPECT_EQ(Snapshot(*db_), snap);
}

TEST_F(Migration, ANewestPageOfAConversationIsReadThroughAnIndexWithoutSorting) {
  ASSERT_TRUE(RunMigrations(Context(), *db_));
  // EXPLAIN QUERY PLAN describes the query without running it, so the session needs no rows.
  auto plan = db_->Query(Context(),
                         "EXPLAIN QUERY PLAN SELECT id, role, content, created_at FROM chat.messages "
                         "WHERE session_id = ? ORDER BY created_at DESC LIMIT 50 OFFSET 0",
                         {std::string("s1")});
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  for (const auto& r : *plan) text += r.Text("detail") + "\n";
  // With session_id fixed, the index entries are already in created_at order and can be read
  // backwards for DESC. SQLite reports a TEMP B-TREE when it has to sort, so its absence shows the
  // order comes from the index.
  EXPECT_NE(text.find("USING INDEX idx_messages_session_created"), std::string::npos) << text;
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

TEST_F(Migration, DeclaredTypesDefaultsAndKeysAreThoseOfTheCatalogue) {
  ASSERT_TRUE(RunMigrations(Context(), *db_));
  auto info = db_->Query(Context(), "PRAGMA chat.table_info(messages)");
  ASSERT_TRUE(info);
  std::map<std::string, Row> by_name;
  for (const auto& r : *info) by_name[r.Text("name")] = r;
  EXPECT_EQ(by_name["id"].Text("type"), "uuid");
  EXPECT_EQ(by_name["id"].Int("pk"), 1);
  EXPECT_EQ(by_name["role"].Text("type"), "VARCHAR(32)");
  EXPECT_EQ(by_name["role"].Int("notnull"), 1);
  // dflt_value holds the default as SQL text, so a string default keeps its quotes; a column
  // without a default gives NULL, as request_id does below.
  EXPECT_EQ(by_name["status"].Text("dflt_value"), "'done'");
  EXPECT_EQ(by_name["model"].Text("dflt_value"), "''");
  EXPECT_TRUE(by_name["request_id"].IsNull("dflt_value"));
  // An auto-increment key and a row written with defaults only.
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO supervisor_heartbeats (heartbeat_at) VALUES (?)", {Time::Now()}));
  auto hb = db_->First(Context(), "SELECT * FROM supervisor_heartbeats");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->Int("id"), 1);
  EXPECT_EQ(hb->Text("suspicious_items"), "[]");
  EXPECT_FALSE(hb->Bool("l1_triggered"));
}

TEST_F(Migration, TableMissingColumnsGetsThemWithoutLosingRows) {
  const Context ctx;
  // An older chat.sessions with three columns and a column the declaration
  // no longer has; an older memory_embeddings missing a NOT NULL column
  // that has no default, with a row in it.
  ASSERT_TRUE(db_->Exec(ctx,
                        "CREATE TABLE chat.sessions (id uuid, tenant_id text NOT NULL, user_id text NOT NULL, "
                        "legacy text, PRIMARY KEY (id))"));
  ASSERT_TRUE(
      db_->Exec(ctx, "INSERT INTO chat.sessions (id, tenant_id, user_id, legacy) VALUES ('s1', 't', 'u', 'old')"));
  ASSERT_TRUE(db_->Exec(ctx,
                        "CREATE TABLE memory.memory_embeddings (id uuid, memory_id text NOT NULL, "
                        "embedding blob NOT NULL, dimensions integer NOT NULL, PRIMARY KEY (id))"));
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO memory.memory_embeddings VALUES ('e1', 'm1', x'00', 1)"));
  ASSERT_TRUE(db_->Exec(ctx,
                        "CREATE TABLE knowledge.chunks (id uuid, tenant_id text NOT NULL, document_id text "
                        "NOT NULL, content text NOT NULL, PRIMARY KEY (id))"));
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TABLE achievements (x)"));
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO achievements VALUES (1)"));

  auto st = RunMigrations(ctx, *db_);
  ASSERT_TRUE(st) << st.error().message();

  // Existing columns keep their places, including the undeclared legacy as the fourth; the missing
  // ones follow in declaration order.
  EXPECT_EQ(Columns(*db_, "chat.sessions"),
            (std::vector<std::string>{"id", "tenant_id", "user_id", "legacy", "account_id", "title", "summary", "type",
                                      "title_source", "created_at", "updated_at"}));
  auto s = db_->First(ctx, "SELECT * FROM chat.sessions");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text("legacy"), "old");
  // SQLite gives existing rows the default of an added column, so the old row reads "chat" here,
  // while title has no default and stays NULL.
  EXPECT_EQ(s->Text("type"), "chat");
  EXPECT_EQ(s->Text("title_source"), "fallback");
  EXPECT_TRUE(s->IsNull("title"));

  // model is NOT NULL without a default: added nullable instead.
  auto e = db_->First(ctx, "SELECT * FROM memory.memory_embeddings");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text("memory_id"), "m1");
  // The first ALTER with NOT NULL is refused, and the retry without it leaves this older row with
  // NULL.
  EXPECT_TRUE(e->IsNull("model"));
  auto cols = Columns(*db_, "knowledge.chunks");
  // The older chunks table had no embedding column, so this covers the ALTER branch and checks
  // that it adds the column once.
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "embedding"), 1);
  // The table held a row, which shows that obsolete tables are dropped with their contents.
  EXPECT_FALSE(TableExists(ctx, *db_, "achievements"));
}

TEST_F(Migration, FailureNamesTheTableAndTheStatement) {
  const Context ctx;
  // A primary-key column cannot be added to an existing table.
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TABLE workflow_execution_stats (category text)"));
  // The table exists, so the migration takes the ALTER path and tries to add id first. Its
  // definition has no NOT NULL, so no fallback is attempted and the error text holds a single
  // statement.
  auto st = RunMigrations(ctx, *db_);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this is a prefix check. SQLite's own
  // message follows the prefix and is left open. The outer wrap names the table, the inner one the
  // column and the SQL.
  EXPECT_EQ(
      st.error().message().rfind("AutoMigrate workflow_execution_stats 失败: 添加列 workflow_execution_stats.id 失败 "
                                 "(SQL: ALTER TABLE workflow_execution_stats ADD COLUMN \"id\" integer PRIMARY "
                                 "KEY AUTOINCREMENT): ",
                                 0),
      0u)
      << st.error().message();
}

TEST_F(Migration, OwnSetUpMakesIndexesAndLaterAreasFillReservedSlotsInPlace) {
  const Context ctx;
  // Run twice to show that creating the declared indexes again is not an error.
  ASSERT_TRUE(AutoMigrateTable(ctx, *db_, tables::ApprovalRequests(), true));
  ASSERT_TRUE(AutoMigrateTable(ctx, *db_, tables::ApprovalRequests(), true));
  auto idx = db_->Query(ctx,
                        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='approval_requests' "
                        "AND sql IS NOT NULL ORDER BY name");
  ASSERT_TRUE(idx);
  std::vector<std::string> names;
  for (const auto& r : *idx) names.push_back(r.Text("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_approval_requests_created_at", "idx_approval_requests_session_id",
                                             "idx_approval_requests_status", "idx_approval_requests_task_id"}));

  // A reserved slot keeps its place when its area declares the table.
  auto position = [](const std::string& name) {
    for (const auto& e : Catalogue::Get().Entries()) {
      if (e.full_name == name) return e.position;
    }
    // No entry uses -1 as a real place in the checks below, so an unknown name fails its
    // comparison.
    return -1;
  };
  EXPECT_EQ(position("model_registry"), 16);
  EXPECT_EQ(position("marketplace_sync_log"), 35);
  EXPECT_EQ(position("chat.trajectories"), 36);
  EXPECT_EQ(position("approval_requests"), 0);

  ASSERT_TRUE(Catalogue::Get().Register(
      TableDef{"", "marketplace_sync_log", {Col("id", "text").PK(), Col("synced_at", "datetime")}, {}}));
  // The column is added after registration but before the table exists in this database, so the
  // migration below creates the table with items already in it.
  ASSERT_TRUE(Catalogue::Get().AddColumns("marketplace_sync_log", {Col("items", "integer").Default("0")}));
  EXPECT_EQ(position("marketplace_sync_log"), 35);
  auto list = Catalogue::Get().MigrationList();
  // A name that is not found gives list.size(), so a table on the smaller side of the checks below
  // must really be in the list.
  auto at = [&](const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const TableDef* d) { return d->FullName() == name; }) -
           list.begin();
  };
  EXPECT_LT(at("kanban_comments"), at("marketplace_sync_log"));
  EXPECT_LT(at("marketplace_sync_log"), at("chat.trajectories"));
  ASSERT_TRUE(RunMigrations(ctx, *db_));
  EXPECT_EQ(Columns(*db_, "marketplace_sync_log"), (std::vector<std::string>{"id", "synced_at", "items"}));
}

}  // namespace
}  // namespace tovarin::storage
