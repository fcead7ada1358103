/*
 * Drives the usage endpoints and the automatic sync against an in-memory database, a temporary
 * account store and a scripted cloud service. A test first scripts the replies and signs in if it
 * needs an account, then sends requests, and last checks the answer, the captured log and the
 * requests the fake service received. The endpoint tests get a new handler for each request, so
 * state passes between requests only through the shared database, store and hub client. The
 * automatic sync tests build one handler themselves, because autoSyncOnce has no route and must
 * share its lock with the manual sync.
 */
#include "cloud/billing/handler.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <future>

#include "common/test_util.hpp"
#include "fixtures/fake_service.hpp"
#include "net/testing.hpp"

namespace tovarin::cloud::billing {
namespace {

constexpr const char* kTxPath = "/api/v1/account/transactions";

// Builds one cloud row with the fields the tests vary. The token counts are fixed at 2 prompt and
// 1 completion, so a summary's token totals show how many rows were counted.
Json Tx(const std::string& id, const std::string& type, const std::string& model, int64_t quota,
        const std::string& source = "") {
  return Json{{"id", id},         {"type", type},   {"amount_yuan", 0},  {"balance_after", 0},
              {"detail", ""},     {"source", source}, {"created_at", "2025-03-01T10:00:00+08:00"},
              {"model_name", model}, {"quota", quota}, {"prompt_tokens", 2}, {"completion_tokens", 1},
              {"cache_tokens", 0}};
}

class BillingEndpoints : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use db_, store_ and
  // hub_ without checking them.
  void SetUp() override {
    auto db = storage::NewDB(":memory:");
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(Migrate(ctx_, *db_));
    auto store = cloudaccount::NewLocalStore(tmp_.File("home"));
    ASSERT_TRUE(store);
    store_ = *store;
    hub_ = std::make_shared<cloudaccount::HubClient>(fake_.URL(), "", std::nullopt);
  }
  // Stores an account with an access token but no refresh token. Tests that leave this call out
  // run as a user who is not signed in.
  void SignIn() {
    cloudaccount::LocalAccount acc;
    acc.account_id = "acc-1";
    acc.access_token = "stored-token";
    ASSERT_TRUE(store_->SaveAccount(&acc));
  }
  // Sends one request through a new engine and handler. The hub is a parameter so that a test can
  // pass nullptr for a missing connection. Two calls never share a handler's sync lock.
  net::testing::Answer Call(std::shared_ptr<cloudaccount::HubClient> hub, const std::string& method,
                            const std::string& target) {
    auto h = NewBillingTransactionsHandler(db_, std::move(hub), store_, logging::NewCaptureLogger(logs_));
    net::Engine e;
    e.GET("/api/v1/billing/transactions", [h](net::Request& c) { h->List(c); });
    e.GET("/api/v1/billing/transactions/summary", [h](net::Request& c) { h->Summary(c); });
    e.POST("/api/v1/billing/transactions/sync", [h](net::Request& c) { h->Sync(c); });
    return net::testing::Serve(e, {.method = method, .target = target});
  }

  Context ctx_;
  testutil::TempDir tmp_;
  storage::DBPtr db_;
  std::shared_ptr<cloudaccount::LocalStore> store_;
  fixtures::FakeService fake_;
  std::shared_ptr<cloudaccount::HubClient> hub_;
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
};

// Without an account the reads still answer 200 with empty data, while a sync is refused: 400 when
// the account is missing, 503 when the hub is.
TEST_F(BillingEndpoints, WithoutAccountOrHub) {
  auto list = Call(hub_, "GET", "/api/v1/billing/transactions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["data"].dump(), R"({"items":[],"request_id":"","synced_at":"","total":0})");
  auto sum = Call(hub_, "GET", "/api/v1/billing/transactions/summary");
  EXPECT_EQ(sum.JSON()["data"]["total_quota"], 0);
  EXPECT_EQ(Call(hub_, "POST", "/api/v1/billing/transactions/sync").status, 400);
  auto no_hub = Call(nullptr, "POST", "/api/v1/billing/transactions/sync");
  EXPECT_EQ(no_hub.status, 503);
  EXPECT_EQ(no_hub.JSON()["message"], "Hub 未连接");
  // No request at all may reach the service, which shows that the missing token is noticed before
  // anything is sent.
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// The service answers 502, so both reads must be served from the one row put into the local
// mirror.
TEST_F(BillingEndpoints, FailingHubFallsBackToLocal) {
  SignIn();
  fake_.On("GET", kTxPath, fixtures::JsonReply(502, Json{{"detail", "down"}}));
  BillingTransaction r;
  r.id = "t1";
  // Equals the account ID that SignIn stores, which ties the mirrored row to the signed-in
  // account.
  r.fingerprint = "acc-1";
  r.type = "chat_usage";
  r.model_name = "tovarin-pro";
  r.quota = 4;
  r.created_at = "2025-03-01T10:00:00+08:00";
  r.synced_at = "2025-03-01T11:00:00+08:00";
  ASSERT_TRUE(UpsertByID(ctx_, *db_, r));
  auto list = Call(hub_, "GET", "/api/v1/billing/transactions");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["data"]["synced_at"], "2025-03-01T11:00:00+08:00");
  EXPECT_EQ(list.JSON()["data"]["items"][0]["id"], "t1");
  EXPECT_TRUE(logs_->Contains("billing transactions from Hub failed, fallback to local"));
  auto sum = Call(hub_, "GET", "/api/v1/billing/transactions/summary");
  EXPECT_EQ(sum.JSON()["data"]["total_quota"], 4);
  // The request carried no token header of its own, so the stored account's token must have been
  // sent.
  EXPECT_EQ(fake_.Last("GET", kTxPath)->header.Get("Authorization"), "Bearer stored-token");
}

TEST_F(BillingEndpoints, HubPagingAndSummary) {
  SignIn();
  Json items = Json::array();
  // These rows have quota 0: they fill the pages and count towards the total of 42, but add
  // nothing to the quota sums.
  for (int i = 0; i < 40; ++i) items.push_back(Tx(fmt::format("t{}", i), "topup", "", 0));
  // The usage row's source "session:c1" refers to the chat row "c1" below. The summary expects
  // quota 7, not 107, so the chat row's 100 must not be added on top.
  items.push_back(Tx("u1", "usage", "tovarin-pro", 7, "session:c1"));
  items.push_back(Tx("c1", "chat_usage", "tovarin-pro", 100));
  fake_.On("GET", kTxPath, fixtures::JsonReply(200, Json{{"account_id", "acc-1"}, {"total", 42}, {"items", items}}));
  struct Case {
    std::string query;
    int64_t page, page_size;
    size_t rows;
  };
  // A page size of 0, 101 or "abc" becomes the default 30 and is not moved to the nearest limit; a
  // page below 1 becomes 1. Page 2 holds the remaining 42 - 30 = 12 rows. Page 9 would begin after
  // row 240, so it is empty but still reported as 9.
  for (const auto& c : std::vector<Case>{{"page_size=0", 1, 30, 30},
                                         {"page_size=101", 1, 30, 30},
                                         {"page_size=abc", 1, 30, 30},
                                         {"page=0", 1, 30, 30},
                                         {"page=-3", 1, 30, 30},
                                         {"page=2&page_size=30", 2, 30, 12},
                                         {"page=9", 9, 30, 0}}) {
    auto a = Call(hub_, "GET", "/api/v1/billing/transactions?" + c.query);
    const Json d = a.JSON()["data"];
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["page_size"], c.page_size) << c.query;
    EXPECT_EQ(d["items"].size(), c.rows) << c.query;
    EXPECT_EQ(d["total"], 42) << c.query;  // 40 + the folded usage row + the chat row
  }
  // The tokens are 2 and 1, those of a single row, although all 42 rows carry the same counts.
  auto sum = Call(hub_, "GET", "/api/v1/billing/transactions/summary");
  EXPECT_EQ(sum.JSON()["data"].dump(),
            R"({"chat_total_quota":7,"request_id":"","total_cache_tokens":0,"total_completion_tokens":1,)"
            R"("total_prompt_tokens":2,"total_quota":7})");
}

TEST_F(BillingEndpoints, ManualSyncStoresRows) {
  SignIn();
  fake_.On("GET", kTxPath,
           fixtures::JsonReply(200, Json{{"account_id", "acc-1"},
                                         {"total", 1},
                                         {"items", Json::array({Tx("u1", "usage", "tovarin-pro", 7)})}}));
  // The sync reads this second endpoint too; its empty list means that the one synced row comes
  // from the transactions.
  fake_.On("GET", "/api/v1/account/chat-usage", fixtures::JsonReply(200, Json{{"items", Json::array()}}));
  auto a = Call(hub_, "POST", "/api/v1/billing/transactions/sync");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["synced"], 1);
  EXPECT_FALSE(a.JSON()["data"]["synced_at"].get<std::string>().empty());
}

}  // namespace
}  // namespace tovarin::cloud::billing

namespace tovarin::cloud::billing {
namespace {

// Holds a manual sync inside its cloud request and checks that an automatic run gives up at once.
// If the run waited for the lock instead, the test would hang, because the release comes only
// after it returns.
TEST_F(BillingEndpoints, AutoSyncSkipsWhileManualSyncRuns) {
  SignIn();
  std::promise<void> release;
  // A shared future can be copied into the reply function and waited on by more than one request.
  auto released = release.get_future().share();
  fake_.OnFunc("GET", kTxPath, [released](const fixtures::Captured&) {
    released.wait();
    return fixtures::JsonReply(200, Json{{"account_id", "acc-1"}, {"total", 0}, {"items", Json::array()}});
  });
  fake_.On("GET", "/api/v1/account/chat-usage", fixtures::JsonReply(200, Json{{"items", Json::array()}}));
  auto h = NewBillingTransactionsHandler(db_, hub_, store_, logging::NewCaptureLogger(logs_));
  net::Engine e;
  e.POST("/sync", [h](net::Request& c) { h->Sync(c); });
  auto manual = std::async(std::launch::async, [&] { return net::testing::Serve(e, {.method = "POST", .target = "/sync"}); });
  // Once the request has arrived, the manual sync is known to be under way; calling autoSyncOnce
  // earlier could let it win the lock.
  ASSERT_TRUE(fake_.WaitHits("GET", kTxPath, 1));
  h->autoSyncOnce("ticker");
  EXPECT_EQ(logs_->Find({"billing auto-sync skipped: manual sync in progress", "ticker"}).size(), 1u);
  release.set_value();
  EXPECT_EQ(manual.get().status, 200);
  // The single hit belongs to the manual sync, so the skipped run sent nothing.
  EXPECT_EQ(fake_.Hits("GET", kTxPath), 1);
}

// The old token gets a 401 and only "fresh" is accepted. The run must therefore make two list
// requests with exactly one refresh between them.
TEST_F(BillingEndpoints, AutoSyncRefreshesOnceAfter401) {
  cloudaccount::LocalAccount acc;
  acc.account_id = "acc-1";
  acc.access_token = "old";
  // SignIn leaves this field out, so the account is built by hand here.
  acc.refresh_token = "r1";
  ASSERT_TRUE(store_->SaveAccount(&acc));
  fake_.OnFunc("GET", kTxPath, [](const fixtures::Captured& req) {
    if (req.header.Get("Authorization") != "Bearer fresh") return fixtures::JsonReply(401, Json{{"detail", "expired"}});
    return fixtures::JsonReply(200, Json{{"account_id", "acc-1"}, {"total", 0}, {"items", Json::array()}});
  });
  fake_.On("POST", "/api/v1/account/refresh", fixtures::JsonReply(200, Json{{"access_token", "fresh"}}));
  fake_.On("GET", "/api/v1/account/chat-usage", fixtures::JsonReply(200, Json{{"items", Json::array()}}));
  auto h = NewBillingTransactionsHandler(db_, hub_, store_, logging::NewCaptureLogger(logs_));
  h->autoSyncOnce("startup");
  EXPECT_EQ(fake_.Hits("POST", "/api/v1/account/refresh"), 1);
  EXPECT_EQ(fake_.Hits("GET", kTxPath), 2);
  EXPECT_TRUE(logs_->Contains("billing auto-sync done")) << fmt::format("{}", fmt::join(logs_->Lines(), "\n"));
}

}  // namespace
}  // namespace tovarin::cloud::billing
