// The memory endpoints in process, behind the real access-token check, over
// the real manager, retriever and stores in a scratch database.
#include "memory/handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/auth/jwt.hpp"
#include "foundation/logging/fingerprint.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "memory/manager.hpp"
#include "memory/retriever.hpp"
#include "memory/snapshot_cache.hpp"
#include "memory/testing.hpp"
#include "net/testing.hpp"

namespace tovarin::memory {
namespace {

// Puts the real routes, token check and manager over the base fixture's scratch database, and
// records the three side effects the tests look at: callback calls in changes, the cached snapshot
// in cache and log lines in cap. Tests send requests through Call and then compare the answer with
// the stored rows.
class MemoryRoutes : public testing::MemoryDB {
 protected:
  // The base SetUp must run first, because it provides the store_ that the retriever and the
  // manager are built on. The manager gets a null promoter and demoter, which the calls made by
  // these routes do not touch. RequestID is installed on the engine, and several tests look for
  // the request id in the answer or the log.
  void SetUp() override {
    MemoryDB::SetUp();
    retriever = NewHybridRetriever(store_);
    handler = NewMemoryHandler(NewMemoryManager(store_, retriever, nullptr, nullptr), store_);
    handler->SetOnMemoryChanged([this] { ++changes; });
    handler->SetMemoryCacheInvalidator(cache);
    engine.Use(middleware::RequestID);
    auto v1 = engine.Group("/api/v1", middleware::AuthRequired(jwt));
    MountMemoryRoutes(v1, handler);
  }

  // Serves the request in process and returns the finished answer. Every call with a token
  // generates a fresh one; passing false leaves the Authorization header out altogether. User u-9
  // and account acct-1 differ from the ids the tests expect, so a handler that used the caller's
  // identity would show up.
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            bool token = true) {
    net::Header h;
    // The caller's own account and user: the endpoints use neither.
    if (token) {
      h.Set("Authorization",
            "Bearer " + jwt->GenerateTokenPairForAccount("u-9", "default", "user", "acct-1").value().access_token);
    }
    h.Set("Content-Type", "application/json");
    return net::testing::Serve(engine, {.method = method, .target = target, .header = h, .body = body});
  }

  // Primes the cache, so that a change shows as a miss.
  void Prime() { cache->Set("lite-admin", {{.key = "L2", .summary = "cached"}}); }
  // True while the entry set by Prime is still there; a successful change must turn it false.
  bool Cached() { return cache->Get("lite-admin").has_value(); }

  // One service both signs the tokens in Call and checks them in AuthRequired, so the two agree on
  // the key.
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("memory-routes-secret-0123456789abcdef");
  std::shared_ptr<HybridRetriever> retriever;
  std::shared_ptr<MemoryHandler> handler;
  std::shared_ptr<MemorySnapshotCache> cache = NewMemorySnapshotCache();
  int changes = 0;
  net::Engine engine;
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Declared after cap because its initialiser reads cap, and members are initialised in
  // declaration order. It is also destroyed before cap.
  logging::ScopedGlobalLogger global{logging::NewCaptureLogger(cap)};
};

// Walks all five routes without a token and expects the refusal to come before the handler does
// any work.
TEST_F(MemoryRoutes, EveryRouteRefusesARequestWithoutAToken) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/memory"},
      {"POST", "/api/v1/memory"},
      {"PUT", "/api/v1/memory/m1"},
      {"DELETE", "/api/v1/memory/m1"},
      {"POST", "/api/v1/memory/search"},
  };
  for (const auto& [method, target] : routes) {
    // One body carries the required fields of both create and search, so a missing field cannot be
    // the reason for the refusal.
    auto a = Call(method, target, R"({"layer":"L2","content":"x","query":"x"})", false);
    EXPECT_EQ(a.status, 401) << method << " " << target;
  }
  // The counters are read once after the loop, so a single save or read by any of the routes would
  // show.
  EXPECT_EQ(store_->saves + store_->Reads(), 0);
  EXPECT_EQ(changes, 0);
}

// Stores 103 L3 rows and three L2 rows, 106 in all, so that the cap of 100 takes effect without a
// layer filter and not with one.
TEST_F(MemoryRoutes, ListCapsAtAHundredAndFiltersTheLayerNewestFirst) {
  for (int i = 0; i < 103; ++i) Put("L3", "history " + std::to_string(i));
  const auto older = Put("L2", "prefers tea");
  const auto newer = Put("L2", "prefers green tea");
  // Rows written in quick succession may carry nearly equal times. Moving the L2 rows one, two and
  // three hours back makes their order certain: newer, older, then the one from acct-2.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE memory.memories SET created_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-2)), older.id}));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE memory.memories SET created_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-1)), newer.id}));
  // Only the newer row gets a vector, so the list can be checked both for a row with an embedding
  // and for one whose field is left out.
  ASSERT_TRUE(vectors_->SaveEmbedding(ctx_, newer.id, {0.25, 0.5}, "embed-test"));
  // Another account of the tenant: the page sees every account's memories.
  const auto other = Context().WithValue(middleware::AuthKeys().tenant_id, std::string("default"))
                         .WithValue(middleware::AuthKeys().account_id, std::string("acct-2"));
  Memory foreign{.user_id = "lite-admin", .account_id = "acct-2", .layer = "L2", .content = "from acct-2"};
  // Save fills in foreign.id, which the next statement needs to find the row.
  ASSERT_TRUE(repo_->Save(other, &foreign));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE memory.memories SET created_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-3)), foreign.id}));

  // Asks for 500 of the 106 rows and must get 100.
  auto all = Call("GET", "/api/v1/memory?limit=500");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.JSON()["data"].size(), 100u);

  auto l2 = Call("GET", "/api/v1/memory?layer=L2");
  ASSERT_EQ(l2.status, 200) << l2.body;
  const Json data = l2.JSON()["data"];
  ASSERT_EQ(data.size(), 3u) << l2.body;
  EXPECT_EQ(data[0]["content"], "prefers green tea");
  EXPECT_EQ(data[0]["embedding"], Json::parse("[0.25,0.5]"));
  EXPECT_EQ(data[1]["content"], "prefers tea");
  EXPECT_FALSE(data[1].contains("embedding"));
  EXPECT_EQ(data[2]["content"], "from acct-2");

  // Paging by page and page size.
  auto second = Call("GET", "/api/v1/memory?layer=L2&page=2&page_size=2");
  // Page 2 with two rows per page skips the first two of three, which leaves the oldest.
  ASSERT_EQ(second.JSON()["data"].size(), 1u);
  EXPECT_EQ(second.JSON()["data"][0]["content"], "from acct-2");

  // A layer without rows answers with an empty array, not null and not an error.
  EXPECT_EQ(Call("GET", "/api/v1/memory?layer=L9").JSON()["data"], Json::array());
  // The log keeps the requested 500, although 100 rows were returned.
  EXPECT_EQ(cap->Find({"列出用户记忆", "\"limit\":500", "\"request_id\""}).size(), 1u);

  // Switched on last, because every later query of this store would fail as well.
  store_->fail_query = true;
  auto failed = Call("GET", "/api/v1/memory");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["code"], 50001);
  // Compared whole rather than by prefix: the list's answer carries no cause.
  EXPECT_EQ(failed.JSON()["message"], "列出用户记忆失败");
}

// Sends an importance and a user_id that must both be overruled, and a topic that must survive,
// then checks the answer, the stored row, the two change signals and the log.
TEST_F(MemoryRoutes, CreateStoresForTheLocalUserAtDefaultImportance) {
  Prime();
  auto a = Call("POST", "/api/v1/memory",
                R"({"layer":"L2","content":"喜欢绿茶","importance":0.9,"metadata":{"user_id":"someone","topic":"drink"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.JSON()["code"], 0);
  EXPECT_FALSE(a.JSON()["request_id"].get<std::string>().empty());
  const Json m = a.JSON()["data"];
  // The request said 0.9, but Store sets 0.5 whatever was sent.
  EXPECT_EQ(m["importance"], 0.5);
  EXPECT_EQ(m["user_id"], "lite-admin");
  EXPECT_EQ(m["layer"], "L2");
  EXPECT_EQ(m["metadata"]["user_id"], "lite-admin");
  EXPECT_EQ(m["metadata"]["topic"], "drink");

  // Reads the row back from the store, so the answer is compared with what was really written.
  const auto stored = All("L2");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, m["id"]);
  EXPECT_EQ(stored[0].user_id, "lite-admin");
  EXPECT_EQ(stored[0].importance, 0.5);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Cached());
  // The log line shows the importance as sent, 0.9, not the stored one.
  EXPECT_EQ(cap->Find({"添加记忆", "\"tenant_id\":\"default\"", "\"importance\":0.9", "\"request_id\""}).size(), 1u);
}

// Covers missing and empty required fields, wrong JSON types, broken JSON, an empty body and a
// fraction where an integer is needed. All must be refused before any save, read or change signal.
TEST_F(MemoryRoutes, BodyErrorsAnswer400WithThePrefix) {
  Prime();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/memory", R"({"content":"no layer"})"},
      {"POST", "/api/v1/memory", R"({"layer":"L2","content":""})"},
      {"POST", "/api/v1/memory", R"({"layer":"L2","content":"x","metadata":[1]})"},
      {"POST", "/api/v1/memory", "{"},
      {"PUT", "/api/v1/memory/m1", ""},
      {"PUT", "/api/v1/memory/m1", R"({"importance":"high"})"},
      {"POST", "/api/v1/memory/search", R"({"top_k":3})"},
      {"POST", "/api/v1/memory/search", R"({"query":"tea","top_k":1.5})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.body);
    auto a = Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.JSON()["code"], 40001);
    const std::string message = a.JSON()["message"];
    EXPECT_TRUE(message.starts_with("请求参数错误: ")) << message;
    // Something must follow the prefix: the decoder's or validator's own explanation.
    EXPECT_GT(message.size(), std::string("请求参数错误: ").size());
  }
  EXPECT_EQ(store_->saves + store_->Reads(), 0);
  EXPECT_EQ(changes, 0);
  // One Prime before the loop is enough, since none of the cases may drop the entry.
  EXPECT_TRUE(Cached());
}

// Leaves content out of the body on purpose: the row goes from "old content" at 0.7 to empty
// content at 0.8.
TEST_F(MemoryRoutes, UpdateReplacesContentAndImportance) {
  const auto m = Put("L2", "old content", 0.7);
  Prime();
  auto a = Call("PUT", "/api/v1/memory/" + m.id, R"({"importance":0.8,"metadata":{"k":"v"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The first raw literal stops just after the opening quote of the id value and the second starts
  // with its closing quote, so the id lands between them.
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"memory_id":")" + m.id + R"(","status":"updated"})"));
  const auto stored = All("L2");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "");  // absent content empties the memory
  EXPECT_EQ(stored[0].importance, 0.8);
  EXPECT_TRUE(stored[0].metadata.empty());  // the metadata sent is not stored
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Cached());
}

// Gives the memory a vector before deleting it, then looks for the row and the vector separately.
TEST_F(MemoryRoutes, DeleteKeepsTheVector) {
  const auto m = Put("L3", "to forget");
  ASSERT_TRUE(vectors_->SaveEmbedding(ctx_, m.id, {1, 0}, "embed-test"));
  Prime();
  auto a = Call("DELETE", "/api/v1/memory/" + m.id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"memory_id":")" + m.id + R"(","status":"deleted"})"));
  EXPECT_TRUE(All().empty());
  auto vectors = vectors_->BatchGetEmbeddings(ctx_, {m.id});
  ASSERT_TRUE(vectors);
  EXPECT_EQ(vectors->count(m.id), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Cached());
}

// The three changes fail for different reasons: update and delete name an id that does not exist,
// and the create hits a layer whose saves are made to fail.
TEST_F(MemoryRoutes, FailedChangesAnswer500AndSignalNothing) {
  store_->fail_save_layers = {"L2"};
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* prefix;
    bool names_id;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/memory/no-such-id", R"({"content":"x"})", "更新记忆失败: ", true},
      {"DELETE", "/api/v1/memory/no-such-id", "", "删除记忆失败: ", true},
      {"POST", "/api/v1/memory", R"({"layer":"L2","content":"x"})", "添加记忆失败: ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    // Primed again in every round, so each case is checked against an entry of its own.
    Prime();
    auto a = Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.JSON()["code"], 50001);
    const std::string message = a.JSON()["message"];
    EXPECT_TRUE(message.starts_with(tc.prefix)) << message;
    // Update and delete errors name the id and the tenant that were looked up. A create that
    // failed has no id to name.
    if (tc.names_id) {
      EXPECT_NE(message.find("no-such-id"), std::string::npos) << message;
      EXPECT_NE(message.find("tenant_id=default"), std::string::npos) << message;
    }
    EXPECT_TRUE(Cached());
  }
  EXPECT_EQ(changes, 0);
}

// Stores nine memories, more than the default of five, so the number of hits shows which limit was
// applied.
TEST_F(MemoryRoutes, SearchDefaultsToFiveInTheRetrieversOrderAndLogsNoQuery) {
  for (int i = 0; i < 8; ++i) Put("L2", "tea note " + std::to_string(i), 0.1 * (i + 1));
  Put("L2", "coffee");
  const std::string query = "tea 偏好";
  const std::string body = Json{{"query", query}, {"top_k", 0}}.dump();
  auto a = Call("POST", "/api/v1/memory/search", body);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json hits = a.JSON()["data"];
  ASSERT_EQ(hits.size(), 5u) << a.body;

  // Asks the retriever directly with the values the handler should have passed on, then compares
  // the ids position by position. A handler that sorted or filtered the hits itself would fail
  // here.
  MemoryQuery q{.query_text = query, .top_k = 5, .user_id = "lite-admin"};
  auto direct = retriever->Retrieve(ctx_, &q);
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 5u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i]["memory"]["id"], (*direct)[i].memory.id) << i;
    EXPECT_EQ(hits[i]["layer"], "L2");
    EXPECT_TRUE(hits[i].contains("score"));
  }
  // A positive top_k is used as sent.
  EXPECT_EQ(Call("POST", "/api/v1/memory/search", R"({"query":"tea","top_k":2})").JSON()["data"].size(), 2u);

  const auto [len, sha8] = logging::logFingerprint(query);
  // The search for "tea" with top_k 2 is logged too, but differs in length, fingerprint and top_k,
  // so exactly one line matches.
  const auto lines = cap->Find({"记忆检索", "\"query_len\":" + std::to_string(len), "\"query_sha8\":\"" + sha8 + "\"",
                                "\"top_k\":5", "\"request_id\""});
  EXPECT_EQ(lines.size(), 1u);
  // Checks every captured line, not just the search line. The text looked for occurs in the query
  // and in none of the stored notes, so a hit can only come from the query.
  for (const auto& line : cap->Lines()) {
    EXPECT_EQ(line.find("偏好"), std::string::npos) << line;
  }
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace tovarin::memory
