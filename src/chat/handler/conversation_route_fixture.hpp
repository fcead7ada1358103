// For the conversation route tests only: a migrated database, the seven
// conversation routes behind the real access-token middleware, tokens for
// any identity, and direct row writers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chat/handler/conversation.hpp"
#include "chat/handler/testing.hpp"
#include "common/test_util.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler::testing {

// Mounts the group as the shared route table does: "search" before ":id".
inline void MountConversationRoutes(net::Engine& e, const net::Handler& auth,
                                    const std::shared_ptr<ConversationHandler>& h) {
  // The auth handler belongs to the group, so it runs before each handler below.
  auto g = e.Group("/api/v1/chat/conversations", auth);
  // The lambdas copy the shared_ptr, which keeps the handler alive as long as its routes.
  g.GET("", [h](net::Request& c) { h->ListConversations(c); });
  g.POST("", [h](net::Request& c) { h->CreateConversation(c); });
  g.GET("/search", [h](net::Request& c) { h->SearchConversations(c); });
  g.GET("/:id", [h](net::Request& c) { h->GetConversation(c); });
  g.PATCH("/:id", [h](net::Request& c) { h->UpdateConversation(c); });
  g.DELETE("/:id", [h](net::Request& c) { h->DeleteConversation(c); });
  g.GET("/:id/messages/search", [h](net::Request& c) { h->SearchSessionMessages(c); });
}

// GoogleTest builds a new object for each test, so tests do not share a database, log or engine.
// Call goes through the routes, while AddConversation and AddMessage go past them and write rows
// directly.
class ConversationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenChatDB(dir.File("tovarin.db"));
    // A failure here ends SetUp and skips the test body, but TearDown still runs, hence its check
    // of db.
    ASSERT_TRUE(db);
    capture = std::make_shared<logging::LogCapture>();
    handler = NewConversationHandler(db, logging::NewCaptureLogger(capture));
    engine.Use(middleware::RequestID);
    MountConversationRoutes(engine, middleware::AuthRequired(jwt), handler);
  }
  void TearDown() override {
    // The handler was given the same pointer, so dropping db alone might not close the database.
    if (db) (void)db->Close();
  }

  // An access token; an empty account gives a token without one.
  std::string Token(const std::string& user = "u-1", const std::string& tenant = "default",
                    const std::string& account = "acc-1") {
    return jwt->GenerateTokenPairForAccount(user, tenant, "admin", account).value().access_token;
  }

  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& token,
                            const std::string& body = "") {
    net::testing::Call call{.method = method, .target = target, .body = body};
    call.header.Set("Authorization", "Bearer " + token);
    // Without a body no content type is sent either.
    if (!body.empty()) call.header.Set("Content-Type", "application/json");
    return net::testing::Serve(engine, call);
  }

  // A conversation row; nullopt stores NULL as its account.
  void AddConversation(const std::string& id, std::optional<std::string> account, const std::string& tenant = "default",
                       const std::string& user = "u-1", const std::string& updated = "2026-01-01 10:00:00+08:00",
                       const std::string& title = "") {
    // ASSERT_TRUE returns from this helper only; the calling test is marked failed but goes on.
    // created_at is fixed, so tests order rows through updated.
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, ?, '2026-01-01 09:00:00+08:00', ?)",
                         {id, tenant, user, account ? storage::Arg(*account) : storage::Arg::Null(),
                          title.empty() ? "title " + id : title, updated}));
  }
  // A message, also in the full-text table.
  void AddMessage(const std::string& conv, const std::string& id, const std::string& content,
                  const std::string& created, const std::string& tenant = "default", const std::string& role = "user") {
    // The request id derives from the message id: "m01" is stored with "r-m01".
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, status, "
                         "request_id, seq, tool_calls) VALUES (?, ?, ?, ?, ?, ?, 'done', ?, 1, '[]')",
                         {id, tenant, conv, role, content, created, "r-" + id}));
    // The values are positional: conversation, message id, role, content. The row holds no tenant;
    // searchFTS5 gets that by joining chat.messages on the message id.
    ASSERT_TRUE(db->Exec(Context(), "INSERT INTO conversations_fts VALUES (?, ?, ?, ?)", {conv, id, role, content}));
  }
  // Needs a statement that succeeds and yields a number, as the result is dereferenced directly.
  int64_t Count(const std::string& sql, const storage::Args& args = {}) { return *db->QueryInt(Context(), sql, args); }

  // Declared first and so destroyed last, after the members that use the database file.
  testutil::TempDir dir;
  storage::DBPtr db;
  std::shared_ptr<logging::LogCapture> capture;
  std::shared_ptr<ConversationHandler> handler;
  // One service issues the tokens and is handed to AuthRequired, so both sides use the same
  // secret.
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("conversation-test-secret");
  net::Engine engine;
};

}  // namespace tovarin::chat::handler::testing
