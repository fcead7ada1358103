// The conversation handler over the conversation tables: chat.sessions and
// chat.messages in the attached chat schema and the full-text table
// conversations_fts in the main schema. At start-up AutoMigrate completes
// what the storage migration left out (columns of older databases, the
// full-text table) and removes main-schema tables whose single name imitates
// a chat table.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "storage/db.hpp"

namespace tovarin::chat::handler {

class ConversationHandler {
 public:
  ConversationHandler(storage::DBPtr db, logging::Logger log) : db_(std::move(db)), log_(std::move(log)) {}

  // Idempotent: an up-to-date database is left as it is, without a log line.
  // Only a failure to create chat.messages is returned.
  Status AutoMigrate();

  // The routes of the "/api/v1/chat/conversations" group, behind the
  // access-token middleware (conversation_endpoints.cpp).
  void ListConversations(net::Request& c);
  void CreateConversation(net::Request& c);
  void GetConversation(net::Request& c);
  void UpdateConversation(net::Request& c);
  void DeleteConversation(net::Request& c);
  // Message searches (conversation_search.cpp).
  void SearchConversations(net::Request& c);
  void SearchSessionMessages(net::Request& c);

  const storage::DBPtr& db() const { return db_; }
  const logging::Logger& logger() const { return log_; }

 private:
  // Adds the column unless the table lists it already. Names come from the
  // fixed list of AutoMigrate only.
  Status ensureColumn(const std::string& table, const std::string& column, const std::string& definition);
  // The full-text table; a failure is logged, never returned.
  void createFTS5();

  storage::DBPtr db_;
  logging::Logger log_;
};

// Without a logger the handler logs nothing.
std::shared_ptr<ConversationHandler> NewConversationHandler(storage::DBPtr db, logging::Logger log = {});

}  // namespace tovarin::chat::handler
