/*
 * Checks what AutoMigrate does to a database that the storage migration has already set up, to an
 * old one with a narrower sessions table and stray tables, and to a handler without a database.
 * The fixture opens a new database file and gives the handler a logger that records its lines. The
 * tests then compare the catalogue, the columns and the recorded lines with what a run should
 * leave behind.
 */
#include "chat/handler/conversation.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "storage/migrate.hpp"

namespace tovarin::chat::handler {
namespace {

class ConversationMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::NewDB(dir.File("tovarin.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    capture = std::make_shared<logging::LogCapture>();
    handler = NewConversationHandler(db, logging::NewCaptureLogger(capture));
  }
  // Runs before the members are destroyed, so the database is closed while dir still exists.
  void TearDown() override { (void)db->Close(); }

  // Every object of the main and chat catalogues with its SQL.
  std::vector<std::string> Schema() {
    std::vector<std::string> out;
    for (const char* schema : {"main", "chat"}) {
      // The order by name makes two snapshots comparable as plain vectors, and the SQL text in
      // each entry exposes a changed definition as well as a new object. A schema name cannot be a
      // bound parameter, hence the formatting.
      auto rows = db->Query(Context(), fmt::format("SELECT type, name, sql FROM {}.sqlite_master ORDER BY name", schema));
      for (const auto& r : *rows) out.push_back(r.Text("type") + " " + r.Text("name") + " " + r.Text("sql"));
    }
    return out;
  }
  // The names come in the table's own column order, so comparing the result checks the order too.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    auto rows = db->Query(Context(), "PRAGMA chat.table_info(" + table + ")");
    for (const auto& r : *rows) out.push_back(r.Text("name"));
    return out;
  }

  // Declared before db and handler, so it is destroyed after them.
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ConversationHandler> handler;
};

TEST_F(ConversationMigrateTest, OnAMigratedDatabaseOnlyTheMissingObjectsAreAddedAndNothingLogged) {
  ASSERT_TRUE(storage::RunMigrations(Context(), *db));
  auto before = Schema();
  ASSERT_TRUE(handler->AutoMigrate());
  auto after = Schema();
  std::vector<std::string> added;
  for (const auto& s : after) {
    // Compares whole entries. An object whose SQL was altered therefore counts as added too, and
    // fails the name check below unless it belongs to the full-text table.
    if (std::find(before.begin(), before.end(), s) == before.end()) added.push_back(s);
  }
  // The full-text table and the two plain message indexes (the storage
  // migration has only the composite one).
  ASSERT_FALSE(added.empty());
  // The full-text table brings shadow tables whose names begin with its own, hence find and not an
  // exact match. The blank at the end of the index prefixes closes the name, so a longer name with
  // the same beginning does not pass.
  for (const auto& s : added) {
    EXPECT_TRUE(s.find("conversations_fts") != std::string::npos || s.starts_with("index idx_messages_session ") ||
                s.starts_with("index idx_messages_tenant "))
        << s;
  }
  // A conversation's newest page is still read without sorting.
  auto plan = db->Query(Context(),
                        "EXPLAIN QUERY PLAN SELECT id FROM chat.messages WHERE session_id = ? "
                        "ORDER BY created_at DESC LIMIT 50",
                        {std::string("s1")});
  ASSERT_TRUE(plan);
  std::string text;
  for (const auto& r : *plan) text += r.Text("detail") + "\n";
  // SQLite reports "USE TEMP B-TREE FOR ORDER BY" when it has to sort. The newly added plain
  // indexes must not draw the planner away from an index that already delivers the rows by
  // created_at.
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  // A second run changes nothing; neither run logs.
  ASSERT_TRUE(handler->AutoMigrate());
  // Equal snapshots mean the migration can run at each start without piling up changes.
  EXPECT_EQ(Schema(), after);
  EXPECT_TRUE(capture->Lines().empty());
  // The full-text table takes and finds a message.
  ASSERT_TRUE(db->Exec(Context(), "INSERT INTO conversations_fts VALUES ('s', 'm', 'user', 'Hello World')"));
  EXPECT_EQ(*db->QueryInt(Context(), "SELECT count(*) FROM conversations_fts WHERE conversations_fts MATCH 'hello'"),
            1);
}

TEST_F(ConversationMigrateTest, AnOldDatabaseGetsItsColumnsAndTheStrayTablesGo) {
  // A conversation table from before the account, no message table, and
  // main-schema tables whose one name imitates the chat tables.
  ASSERT_TRUE(db->Exec(Context(),
                       "CREATE TABLE chat.sessions (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, user_id TEXT NOT "
                       "NULL, title TEXT, created_at DATETIME, updated_at DATETIME)"));
  // A row from before the migration shows that existing data survives and what value the new
  // columns take in it.
  ASSERT_TRUE(db->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id, title) VALUES ('s1', 't', 'u', 'x')"));
  // Quoted, the dotted name is one identifier: a table in main called "chat.sessions", not the
  // table sessions of schema chat.
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE main.\"chat.sessions\" (id TEXT)"));
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE main.\"chat.messages\" (id TEXT)"));

  ASSERT_TRUE(handler->AutoMigrate());
  // account_id and summary come without a value, while type and title_source must be filled in for
  // the old row, which was stored without them. The title it already had stays.
  auto row = *db->First(Context(), "SELECT * FROM chat.sessions WHERE id = 's1'");
  EXPECT_TRUE(row.IsNull("account_id"));
  EXPECT_TRUE(row.IsNull("summary"));
  EXPECT_EQ(row.Text("type"), "chat");
  EXPECT_EQ(row.Text("title_source"), "fallback");
  EXPECT_EQ(row.Text("title"), "x");
  // The table did not exist when the run began, and six ALTERs on it were skipped, as the log
  // check below shows; it must still end the run with its twelve columns.
  EXPECT_EQ(Columns("messages"), (std::vector<std::string>{"id", "tenant_id", "session_id", "role", "content",
                                                           "reasoning", "created_at", "status", "request_id", "seq",
                                                           "updated_at", "tool_calls"}));
  // The real tables are listed in the catalogue of schema chat, so a name starting with "chat." in
  // main's catalogue can only be a stray one.
  EXPECT_EQ(*db->QueryInt(Context(), "SELECT count(*) FROM main.sqlite_master WHERE name LIKE 'chat.%'"), 0);
  EXPECT_EQ(*db->QueryInt(Context(),
                          "SELECT count(*) FROM chat.sqlite_master WHERE type = 'index' AND name IN "
                          "('idx_messages_session', 'idx_messages_tenant')"),
            2);
  EXPECT_EQ(capture->Find({"TP-FIX-SESSIONS dropped fake table in main db", "chat.sessions"}).size(), 1u);
  EXPECT_EQ(capture->Find({"TP-FIX-SESSIONS dropped fake table in main db", "chat.messages"}).size(), 1u);
  // The message columns could not be added before the table existed.
  EXPECT_EQ(capture->Find({"ALTER TABLE skipped (column likely exists or table missing)", "chat.messages"}).size(), 6u);
}

// The result is ok and not an error, so a caller that checks it carries on without a database.
TEST(ConversationHandler, WithoutADatabaseTheMigrationDoesNothing) {
  EXPECT_TRUE(NewConversationHandler(nullptr)->AutoMigrate());
}

}  // namespace
}  // namespace tovarin::chat::handler
