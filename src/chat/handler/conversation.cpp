/*
 * Brings the conversation tables up to date in a fixed order: stray main-schema tables are
 * dropped, missing columns are added, chat.messages is created if absent, and its indexes and the
 * full-text table follow. Each step looks at what exists or uses IF NOT EXISTS, so it can run at
 * every start. The handler built at the end holds the database and logger that these steps share.
 */
#include "chat/handler/conversation.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

struct ColumnEntry {
  const char* table;
  const char* column;
  const char* definition;
};

// SQLite accepts a new NOT NULL column on an existing table only with a non-null default, hence
// the defaults on type and title_source.
constexpr std::array<ColumnEntry, 10> kColumns = {{
    {"chat.sessions", "type", "TEXT NOT NULL DEFAULT 'chat'"},
    {"chat.sessions", "title_source", "TEXT NOT NULL DEFAULT 'fallback'"},
    {"chat.sessions", "summary", "TEXT"},
    {"chat.sessions", "account_id", "TEXT"},
    {"chat.messages", "reasoning", "TEXT"},
    {"chat.messages", "status", "TEXT DEFAULT 'done'"},
    {"chat.messages", "request_id", "TEXT"},
    {"chat.messages", "seq", "INTEGER DEFAULT 0"},
    {"chat.messages", "updated_at", "DATETIME"},
    {"chat.messages", "tool_calls", "TEXT"},
}};

// Main-schema tables whose one name imitates a chat table.
constexpr std::array<const char*, 2> kStrayTables = {"chat.sessions", "chat.messages"};

// Must list the same message columns as kColumns. One added only there would be missing from a
// newly created table until the next start; one added only here would never reach an existing
// table.
constexpr std::string_view kCreateMessages = R"(CREATE TABLE IF NOT EXISTS chat.messages (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  reasoning TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  status TEXT DEFAULT 'done',
  request_id TEXT,
  seq INTEGER DEFAULT 0,
  updated_at DATETIME,
  tool_calls TEXT
))";

// The UNINDEXED columns are stored and can be read or filtered on, but a full-text match looks at
// content alone.
constexpr std::string_view kCreateFTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS conversations_fts USING fts5("
    "session_id UNINDEXED, message_id UNINDEXED, role UNINDEXED, content, tokenize='unicode61')";

}  // namespace

Status ConversationHandler::AutoMigrate() {
  if (!db_) return Ok();
  const Context ctx;
  for (const char* name : kStrayTables) {
    auto n = db_->QueryInt(ctx, "SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = ?", {name});
    // A failed count is treated like a count of 0, so a table is dropped only once it is known to
    // exist.
    if (!n || *n == 0) continue;
    // The whole name is one quoted identifier; the real chat tables live in
    // the attached schema and are not touched.
    auto dropped = db_->Exec(ctx, fmt::format("DROP TABLE main.\"{}\"", name));
    if (!dropped) {
      log_.Warn("TP-FIX-SESSIONS drop fake table failed (non-fatal)", {F("table", name), logging::Err(dropped.error())});
    } else {
      log_.Info("TP-FIX-SESSIONS dropped fake table in main db", {F("table", name)});
    }
  }
  for (const auto& e : kColumns) {
    // On a new database chat.messages does not exist yet, so its columns fail here and are logged;
    // the CREATE below then makes the table with all of them.
    if (auto st = ensureColumn(e.table, e.column, e.definition); !st) {
      log_.Debug("ALTER TABLE skipped (column likely exists or table missing)",
                 {F("table", e.table), F("column", e.column), logging::Err(st.error())});
    }
  }
  if (auto created = db_->Exec(ctx, kCreateMessages); !created) {
    return Fail(Wrap(created.error(), "create chat.messages table failed"));
  }
  (void)db_->Exec(ctx, "CREATE INDEX IF NOT EXISTS chat.idx_messages_session ON messages(session_id)");
  (void)db_->Exec(ctx, "CREATE INDEX IF NOT EXISTS chat.idx_messages_tenant ON messages(tenant_id)");
  createFTS5();
  return Ok();
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the column list is read first and the ALTER runs only
// when the name is absent.
Status ConversationHandler::ensureColumn(const std::string& table, const std::string& column,
                                         const std::string& definition) {
  const auto dot = table.find('.');
  const std::string pragma = dot == std::string::npos
                                 ? fmt::format("PRAGMA table_info({})", table)
                                 : fmt::format("PRAGMA {}.table_info({})", table.substr(0, dot), table.substr(dot + 1));
  TOVARIN_ASSIGN_OR_RETURN(auto rows, db_->Query(Context(), pragma));
  for (const auto& row : rows) {
    if (row.Text("name") == column) return Ok();
  }
  TOVARIN_TRY(db_->Exec(Context(), fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)));
  return Ok();
}

void ConversationHandler::createFTS5() {
  if (auto st = db_->Exec(Context(), kCreateFTS); !st) {
    log_.Debug("FTS5 virtual table creation skipped (non-fatal, PG or not supported)", {logging::Err(st.error())});
  }
}

std::shared_ptr<ConversationHandler> NewConversationHandler(storage::DBPtr db, logging::Logger log) {
  return std::make_shared<ConversationHandler>(std::move(db), std::move(log));
}

}  // namespace tovarin::chat::handler
