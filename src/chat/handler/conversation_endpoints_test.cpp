/*
 * Sends requests through an in-process engine and checks the status and JSON answer, and where it
 * matters the stored rows and log lines too. The fixture tests write rows straight into the
 * database, call a route with a token for a chosen user, tenant and account, and compare the
 * outcome with the tables. The failure tests drop tables or cancel the context, so the order of
 * their steps matters: a dropped table stays gone until the test ends. The last test builds its
 * own engine around a handler that has no database.
 */
#include "chat/handler/conversation_endpoints.hpp"

#include <gtest/gtest.h>

#include "chat/handler/conversation_route_fixture.hpp"
#include "common/uuid.hpp"

namespace tovarin::chat::handler {
namespace {

using testing::ConversationRoutes;

// Has to equal the group prefix in MountConversationRoutes.
constexpr const char* kBase = "/api/v1/chat/conversations";

// Sorts the ids, so a comparison checks which rows are listed and not their order. Expected lists
// must be written in alphabetical order.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// A caller with an account reads its own conversations plus those whose account is NULL or empty,
// but changes only those stored with exactly that account. A refusal is a 404, as for a row that
// does not exist.
TEST_F(ConversationRoutes, ReadsKeepUnownedConversationsChangesNeedTheExactAccount) {
  AddConversation("mine", "acc-1");
  AddConversation("null-acc", std::nullopt);
  AddConversation("empty-acc", "");
  AddConversation("other-acc", "acc-2");
  // Same account as the caller but another tenant: matching the account alone must not be enough.
  AddConversation("other-tenant", "acc-1", "t-2");

  const std::string with_account = Token();
  auto list = Call("GET", kBase, with_account);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Ids(list.JSON()["data"]), (std::vector<std::string>{"empty-acc", "mine", "null-acc"}));

  struct Case {
    std::string id;
    int open, change;
  };
  for (const Case& k : std::vector<Case>{{"mine", 200, 200},
                                         {"null-acc", 200, 404},
                                         {"empty-acc", 200, 404},
                                         {"other-acc", 404, 404},
                                         {"other-tenant", 404, 404}}) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(Call("GET", std::string(kBase) + "/" + k.id, with_account).status, k.open);
    // AddConversation stores "title <id>" by default, so a row titled "new" shows that this
    // request wrote to it.
    auto renamed = Call("PATCH", std::string(kBase) + "/" + k.id, with_account, R"({"title":"new"})");
    EXPECT_EQ(renamed.status, k.change);
    // A refused change must also leave the row alone, so the table is read after the PATCH and
    // again after the DELETE. "mine" is not deleted, because the tenant-wide list below still
    // expects it.
    if (k.change == 404) {
      EXPECT_EQ(renamed.JSON()["code"], 40400);
      EXPECT_EQ(renamed.JSON()["message"], "会话不存在");
      EXPECT_FALSE(renamed.JSON().contains("data"));
      EXPECT_EQ(Count("SELECT count(*) FROM chat.sessions WHERE id = ? AND title = 'new'", {k.id}), 0);
      EXPECT_EQ(Call("DELETE", std::string(kBase) + "/" + k.id, with_account).status, 404);
      EXPECT_EQ(Count("SELECT count(*) FROM chat.sessions WHERE id = ?", {k.id}), 1);
    }
  }

  // Without an account the tenant is the whole scope, for reads and changes.
  const std::string no_account = Token("u-9", "default", "");
  EXPECT_EQ(Ids(Call("GET", kBase, no_account).JSON()["data"]),
            (std::vector<std::string>{"empty-acc", "mine", "null-acc", "other-acc"}));
  // The same row answered 404 to acc-1 above.
  EXPECT_EQ(Call("PATCH", std::string(kBase) + "/null-acc", no_account, R"({"title":"x"})").status, 200);
  EXPECT_EQ(Call("DELETE", std::string(kBase) + "/other-acc", no_account).status, 200);
}

// 105 conversations against a cap of 100: c104 comes first, the five oldest, c000 to c004, fall
// off, and c005 is last.
TEST_F(ConversationRoutes, TheListIsNewestFirstCountsEveryTenantsMessagesAndStopsAt100) {
  for (int i = 0; i < 105; ++i) {
    // created_at is the same for all rows, so it cannot produce the order; updated_at rises by one
    // second per row. For i = 104, 104 / 60 = 1 and 104 % 60 = 44 give 10:01:44.5.
    AddConversation(fmt::format("c{:03d}", i), "acc-1", "default", "u-1",
                    fmt::format("2026-01-01 10:{:02d}:{:02d}.5+08:00", i / 60, i % 60));
  }
  AddMessage("c104", "m1", "a", "2026-01-02 10:00:00+08:00");
  // Another tenant's message in the same conversation; it makes message_count 2 instead of 1.
  AddMessage("c104", "m2", "b", "2026-01-02 10:00:01+08:00", "t-2");
  auto a = Call("GET", kBase, Token());
  ASSERT_EQ(a.status, 200);
  const Json body = a.JSON();
  // A reference into body, which is why the parsed answer is kept in a named variable first.
  const Json& data = body["data"];
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data[0]["id"], "c104");
  EXPECT_EQ(data[99]["id"], "c005");
  // Keys in order, times in RFC 3339 with their fraction.
  EXPECT_EQ(data[0].dump(),
            R"({"id":"c104","title":"title c104","type":"chat","title_source":"fallback","message_count":2,)"
            R"("created_at":"2026-01-01T09:00:00+08:00","updated_at":"2026-01-01T10:01:44.5+08:00"})");
  EXPECT_EQ(body["code"], 0);
  EXPECT_FALSE(body["request_id"].get<std::string>().empty());
  EXPECT_EQ(capture->Find({"list conversations sqlite sample", "c104"}).size(), 1u);
}

// A title that is absent or empty after trimming becomes the default one with source "fallback"; a
// given title is "manual".
TEST_F(ConversationRoutes, CreateTrimsTheTitleAndFallsBack) {
  struct Case {
    std::string body, title, source, type;
  };
  const std::string token = Token("u-1", "default", "");
  for (const Case& k : std::vector<Case>{{R"({"title":"  \u3000 "})", "新会话", "fallback", "chat"},
                                         {"{}", "新会话", "fallback", "chat"},
                                         {R"({"title":"  Plans  ","type":"task"})", "Plans", "manual", "task"}}) {
    SCOPED_TRACE(k.body);
    auto a = Call("POST", kBase, token, k.body);
    ASSERT_EQ(a.status, 200) << a.body;
    const Json d = a.JSON()["data"];
    EXPECT_EQ(d["title"], k.title);
    EXPECT_EQ(d["title_source"], k.source);
    EXPECT_EQ(d["type"], k.type);
    EXPECT_EQ(d["message_count"], 0);
    EXPECT_EQ(d["created_at"], d["updated_at"]);
    const std::string id = d["id"];
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    auto row = db->First(Context(), "SELECT * FROM chat.sessions WHERE id = ?", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text("title"), k.title);
    EXPECT_EQ(row->Text("type"), k.type);
    EXPECT_EQ(row->Text("user_id"), "u-1");
    EXPECT_EQ(row->Text("tenant_id"), "default");
    EXPECT_FALSE(row->IsNull("account_id"));  // stored as the empty text
    EXPECT_TRUE(row->IsNull("summary"));
  }
  // No body, JSON cut short and a title of the wrong type are refused, although "{}" above is
  // accepted.
  for (const std::string bad : {"", "{", R"({"title":5})"}) {
    auto a = Call("POST", kBase, token, bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.JSON()["code"], 40001);
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
  }
}

// The conversation holds 47 messages: m00, m01 to m45 and one from another tenant. The caller can
// page through 46 of them, oldest first.
TEST_F(ConversationRoutes, OpenPagesThroughTheCallersMessages) {
  AddConversation("c", "acc-1");
  for (int i = 1; i <= 45; ++i) {
    AddMessage("c", fmt::format("m{:02d}", i), "text", fmt::format("2026-01-01 11:00:{:02d}.25+08:00", i));
  }
  // Falls between m00 and m01 in time, so if it were listed it would take the second place, where
  // page[1] below expects m01.
  AddMessage("c", "foreign", "other tenant", "2026-01-01 11:00:00+08:00", "t-2");
  // A row from before the turn columns were filled: NULL reads as defaults.
  ASSERT_TRUE(db->Exec(Context(),
                       "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, status, "
                       "request_id, seq, tool_calls, reasoning) VALUES ('m00', 'default', 'c', 'user', 'old', "
                       "'2026-01-01 10:59:00+08:00', NULL, NULL, NULL, NULL, NULL)"));
  const std::string token = Token();
  struct Case {
    std::string query;
    // 64 bits wide, because an overflowing page is expected back as the largest int64_t.
    int64_t limit, page;
    size_t count;
    std::string first;
  };
  // A limit that is not plain digits ("2a", or "+5" and " 5" once decoded) or is out of range,
  // such as 0 or 201, becomes 50. A page below 1 or with trailing letters becomes 1, but one too
  // large for int64_t is capped at the maximum and comes back empty. With limit 20, page 3 skips
  // 40 rows, m00 to m39, and shows the remaining six, m40 to m45.
  for (const Case& k : std::vector<Case>{{"", 50, 1, 46, "m00"},
                                         {"?limit=2a", 50, 1, 46, "m00"},
                                         {"?limit=%2B5", 50, 1, 46, "m00"},
                                         {"?limit=%205", 50, 1, 46, "m00"},
                                         {"?limit=0", 50, 1, 46, "m00"},
                                         {"?limit=201", 50, 1, 46, "m00"},
                                         {"?limit=200", 200, 1, 46, "m00"},
                                         {"?limit=10&page=0", 10, 1, 10, "m00"},
                                         {"?limit=10&page=-2", 10, 1, 10, "m00"},
                                         {"?limit=10&page=2x", 10, 1, 10, "m00"},
                                         {"?limit=20&page=3", 20, 3, 6, "m40"},
                                         {"?limit=20&page=9", 20, 9, 0, ""},
                                         {"?limit=20&page=99999999999999999999", 20, 9223372036854775807, 0, ""}}) {
    SCOPED_TRACE(k.query);
    auto a = Call("GET", std::string(kBase) + "/c" + k.query, token);
    ASSERT_EQ(a.status, 200) << a.body;
    const Json d = a.JSON()["data"];
    EXPECT_EQ(d["limit"], k.limit);
    EXPECT_EQ(d["page"], k.page);
    ASSERT_EQ(d["messages"].size(), k.count);
    // An empty page must be [] and not null; a JSON null also has size 0, so the size check alone
    // would let it pass.
    EXPECT_TRUE(d["messages"].is_array());
    if (k.count > 0) {
      EXPECT_EQ(d["messages"][0]["id"], k.first);
    }
    // Every tenant's messages are counted; only the caller's are listed.
    EXPECT_EQ(d["conversation"]["message_count"], 47);
  }
  const Json page = Call("GET", std::string(kBase) + "/c?limit=2", token).JSON()["data"]["messages"];
  EXPECT_EQ(page[0].dump(),
            R"({"id":"m00","tenant_id":"default","session_id":"c","role":"user","content":"old","reasoning":"",)"
            R"("created_at":"2026-01-01T10:59:00+08:00","status":"done","request_id":"","seq":0,"tool_calls":""})");
  EXPECT_EQ(page[1]["created_at"], "2026-01-01T11:00:01.25+08:00");
  // The stored text comes back as a string, so "[]" stays distinct from the "" that NULL gives in
  // m00.
  EXPECT_EQ(page[1]["tool_calls"], "[]");
  EXPECT_EQ(page[1]["request_id"], "r-m01");
}

// Renaming, unlike creating, keeps the spaces around a title, and it refuses a missing or empty
// one instead of using a default.
TEST_F(ConversationRoutes, RenameStoresTheTitleAsGivenAndAnswersTheRow) {
  AddConversation("c", "acc-1");
  AddMessage("c", "m1", "x", "2026-01-01 11:00:00+08:00");
  const std::string token = Token();
  for (const std::string bad : {"{}", R"({"title":""})", "nope"}) {
    auto a = Call("PATCH", std::string(kBase) + "/c", token, bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
  }
  // The body is valid, so the 404 must come from the id.
  EXPECT_EQ(Call("PATCH", std::string(kBase) + "/missing", token, R"({"title":"x"})").status, 404);
  auto a = Call("PATCH", std::string(kBase) + "/c", token, R"({"title":"  spaced  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json d = a.JSON()["data"];
  EXPECT_EQ(d["title"], "  spaced  ");
  EXPECT_EQ(d["title_source"], "manual");
  EXPECT_EQ(d["message_count"], 1);
  // AddConversation wrote 10:00:00 as updated_at, so a different value shows that the rename moved
  // it.
  EXPECT_NE(d["updated_at"], "2026-01-01T10:00:00+08:00");
}

// The rows for "keep" are the control: they show that the delete filters by conversation and does
// not empty the tables.
TEST_F(ConversationRoutes, DeleteRemovesTheConversationAndWhatHangsOffIt) {
  AddConversation("c", "acc-1");
  AddConversation("keep", "acc-1");
  AddMessage("c", "m1", "hello", "2026-01-01 11:00:00+08:00");
  // Another tenant's message in the deleted conversation: its row in chat.messages outlives the
  // delete, but its full-text row does not.
  AddMessage("c", "m2", "foreign", "2026-01-01 11:00:01+08:00", "t-2");
  AddMessage("keep", "k1", "hello", "2026-01-01 11:00:00+08:00");
  for (const std::string conv : {"c", "keep"}) {
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.artifacts (id, tenant_id, conversation_id, file_name, file_path) "
                         "VALUES (?, 'default', ?, 'f', '/tmp/f')",
                         {NewUUID(), conv}));
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.agent_activities (id, tenant_id, conversation_id, kind, label, status) "
                         "VALUES (?, 'default', ?, 'tool', 'l', 'done')",
                         {NewUUID(), conv}));
    ASSERT_TRUE(db->Exec(Context(),
                         "INSERT INTO chat.dag_run_events (id, tenant_id, conversation_id, event_type) "
                         "VALUES (?, 'default', ?, 'step')",
                         {NewUUID(), conv}));
  }
  auto a = Call("DELETE", std::string(kBase) + "/c", Token());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], (Json{{"deleted", true}}));
  // Each entry stops at the column name, so that " = 'c'" or " = 'keep'" completes the condition.
  for (const std::string table : {"chat.sessions WHERE id", "chat.artifacts WHERE conversation_id",
                                  "chat.agent_activities WHERE conversation_id",
                                  "chat.dag_run_events WHERE conversation_id", "conversations_fts WHERE session_id"}) {
    EXPECT_EQ(Count("SELECT count(*) FROM " + table + " = 'c'"), 0) << table;
    EXPECT_EQ(Count("SELECT count(*) FROM " + table + " = 'keep'"), 1) << table;
  }
  // Only the caller's tenant's messages go.
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE session_id = 'c'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM chat.messages WHERE id = 'm2'"), 1);
  // A repeated delete finds no row and answers 404, not success.
  EXPECT_EQ(Call("DELETE", std::string(kBase) + "/c", Token()).status, 404);
}

// Failures are not all passed on to the client: a failed cascade step is logged and skipped, a
// failed list becomes an empty one, and a failed create is a 500.
TEST_F(ConversationRoutes, DatabaseFailuresDegrade) {
  AddConversation("c", "acc-1");
  // Dependent tables gone: the delete still answers for its row.
  ASSERT_TRUE(db->Exec(Context(), "DROP TABLE chat.artifacts"));
  ASSERT_TRUE(db->Exec(Context(), "DROP TABLE conversations_fts"));
  EXPECT_EQ(Call("DELETE", std::string(kBase) + "/c", Token()).status, 200);
  EXPECT_EQ(capture->Find({"cascade delete skipped (non-fatal)", "chat.artifacts"}).size(), 1u);
  EXPECT_EQ(capture->Find({"cascade delete skipped (non-fatal)", "conversations_fts"}).size(), 1u);

  // Must come after the delete above, which needs this table to answer 200.
  ASSERT_TRUE(db->Exec(Context(), "DROP TABLE chat.sessions"));
  auto list = Call("GET", kBase, Token());
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["data"], Json::array());
  EXPECT_EQ(capture->Find({"list conversations sqlite failed"}).size(), 1u);
  EXPECT_EQ(Call("GET", std::string(kBase) + "/c", Token()).status, 404);
  auto created = Call("POST", kBase, Token(), "{}");
  EXPECT_EQ(created.status, 500);
  EXPECT_TRUE(created.JSON()["message"].get<std::string>().starts_with("创建会话失败: ")) << created.body;
  EXPECT_EQ(created.JSON()["code"], 50001);
}

// Cancelling the request's context must reach the database call. The logged error is the proof;
// the answer itself is ignored.
TEST_F(ConversationRoutes, StatementsEndWithTheRequest) {
  AddConversation("c", "acc-1");
  // The client is gone before the handler reads: the statement is not run.
  auto [gone, cancel] = WithCancel(Context());
  cancel();
  // Built by hand because the fixture's Call takes no context.
  net::testing::Call call{.target = kBase, .context = gone};
  call.header.Set("Authorization", "Bearer " + Token());
  (void)net::testing::Serve(engine, call);
  auto failed = capture->Find({"list conversations sqlite failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("cancel"), std::string::npos) << failed[0];
}

// Uses no fixture, because SetUp there insists on an open database.
TEST(ConversationEndpoints, WithoutADatabaseTheListsAreEmptyAndTheRestUnavailable) {
  auto h = NewConversationHandler(nullptr);
  auto jwt = auth::NewJWTService("s");
  net::Engine e;
  testing::MountConversationRoutes(e, middleware::AuthRequired(jwt), h);
  net::Header auth{{"Authorization", "Bearer " + jwt->GenerateTokenPairForAccount("u", "t", "admin", "").value().access_token}};
  auto list = net::testing::Get(e, kBase, auth);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["data"], Json::array());
  // data is a bare array here, whereas a search with a database answers an object with items,
  // total, q and engine.
  auto search = net::testing::Get(e, std::string(kBase) + "/search?q=x", auth);
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.JSON()["data"], Json::array());
  // With a database, PATCH would answer 400 to "{}", so the 503 shows that the missing database is
  // noticed before the body is judged.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", ""}, {"GET", "/c"}, {"PATCH", "/c"}, {"DELETE", "/c"}, {"GET", "/c/messages/search?q=x"}}) {
    auto a = net::testing::Serve(e, {.method = method, .target = std::string(kBase) + path, .header = auth, .body = "{}"});
    EXPECT_EQ(a.status, 503) << method;
    EXPECT_EQ(a.JSON()["code"], 50300);
    EXPECT_EQ(a.JSON()["message"], "数据库未配置");
  }
  // The token check stands in front of every route.
  EXPECT_EQ(net::testing::Get(e, kBase).status, 401);
}

}  // namespace
}  // namespace tovarin::chat::handler
