// For the chat handler's tests only: a database as the running backend has
// it (the storage migration, then the conversation tables' completion).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chat/handler/conversation.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::chat::handler::testing {

// Null (and a test failure) when the database cannot be made.
inline storage::DBPtr OpenChatDB(const std::string& path) {
  auto opened = storage::NewDB(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return nullptr;
  }
  storage::DBPtr db = *opened;
  if (auto st = storage::RunMigrations(Context(), *db); !st) ADD_FAILURE() << st.error().message();
  if (auto st = NewConversationHandler(db)->AutoMigrate(); !st) ADD_FAILURE() << st.error().message();
  return db;
}

}  // namespace tovarin::chat::handler::testing
