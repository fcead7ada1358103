/*
 * Runs the billing sync against a fake cloud service, an in-memory database and a fake clock, so
 * paging, storing and backoff can be checked without a network or real waiting. The fixture
 * scripts the transaction list and records the offset and start date of each request that reaches
 * it. Tests then compare those records, the stored rows and the captured log with what a run
 * should leave behind. The two backoff tests start the call on a second thread, because it blocks
 * in the fake clock until the test advances the time or cancels the context.
 */
#include "cloud/billing/sync.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fixtures/fake_service.hpp"

namespace tovarin::cloud::billing {
namespace {

constexpr const char* kTxPath = "/api/v1/account/transactions";
constexpr const char* kChatPath = "/api/v1/account/chat-usage";

// Gives the first value of a query parameter, and "" both when it is absent and when it has no
// value. The list handler relies on this for start_date, where "" means no filter. For offset and
// limit it means that each request must carry them, since std::stoll throws on "".
std::string Q(const fixtures::Captured& req, const std::string& key) {
  auto it = req.query.find(key);
  return it == req.query.end() || it->second.empty() ? "" : it->second[0];
}

Json Tx(const std::string& id, const std::string& created_at) {
  return Json{{"id", id},         {"type", "usage"}, {"amount_yuan", 0},     {"balance_after", 0},
              {"detail", "d"},    {"created_at", created_at}, {"model_name", "tovarin-pro"}, {"quota", 1},
              {"prompt_tokens", 1}, {"completion_tokens", 1}, {"cache_tokens", 0}};
}

// The cloud's transaction list over a fixed set of items, paged by offset
// and limit, filtered by start_date; chat usage scripted separately.
class BillingSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDB(":memory:");
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(Migrate(ctx_, *db_));
    // The same moment is 09:30 at +08:00, which is the synced_at that ChatUsageRows expects.
    clock_ = std::make_shared<FakeClock>(Time::FromUnix(1740792600));  // 2025-03-01T01:30:00Z
    // The sync clock outlives the fixture, so the former one is kept here for TearDown to put
    // back.
    previous_ = SetSyncClock(clock_);
    hub_ = std::make_shared<cloudaccount::HubClient>(fake_.URL(), "", std::nullopt);
    fake_.OnFunc("GET", kTxPath, [this](const fixtures::Captured& req) {
      std::lock_guard g(mu_);
      const auto offset = std::stoll(Q(req, "offset"));
      const auto limit = std::stoll(Q(req, "limit"));
      const std::string start = Q(req, "start_date");
      offsets_.push_back(offset);
      starts_.push_back(start);
      Json all = Json::array();
      for (const auto& it : items_) {
        // Plain text comparison is enough because ISO dates sort as text. A bare date is a prefix
        // of the times on that day and sorts before them, so "2025-03-01T10:00:00+08:00" passes a
        // start of "2025-03-01" and the start day is included.
        if (start.empty() || it["created_at"].get<std::string>() >= start) all.push_back(it);
      }
      Json page = Json::array();
      // An offset past the end gives an empty page, not an error. With 250 items, offset 200 and
      // limit 100 give the last 50.
      for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(all.size()); ++i) page.push_back(all[i]);
      return fixtures::JsonReply(200, Json{{"account_id", account_}, {"total", all.size()}, {"items", page}});
    });
    // Chat usage adds no rows unless a test replaces this reply, so the counts below come from
    // transactions alone.
    fake_.On("GET", kChatPath, fixtures::JsonReply(200, Json{{"items", Json::array()}}));
  }
  void TearDown() override { SetSyncClock(previous_); }

  // Ids run from first upwards, and a second batch must start beyond the earlier one to count as
  // new: 0 to 249 and 1000 to 1002 do not meet.
  void AddItems(int n, int first, const std::string& day) {
    std::lock_guard g(mu_);
    for (int i = first; i < first + n; ++i) items_.push_back(Tx(fmt::format("tx-{:04}", i), day + "T10:00:00+08:00"));
  }
  int64_t Count(const std::string& fp) {
    return *db_->QueryInt(ctx_, "SELECT COUNT(*) FROM billing_transactions WHERE fingerprint = ?", {fp});
  }

  Context ctx_;
  storage::DBPtr db_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
  fixtures::FakeService fake_;
  std::shared_ptr<cloudaccount::HubClient> hub_;
  // Must be declared before log_, which is built from it.
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_ = logging::NewCaptureLogger(logs_);
  std::mutex mu_;
  std::vector<Json> items_;
  std::string account_ = "acc-1";
  std::vector<int64_t> offsets_;
  std::vector<std::string> starts_;
};

// The first run finds an empty table and reads everything; the second takes its start date from
// what is already stored.
TEST_F(BillingSync, FullThenIncremental) {
  AddItems(250, 0, "2025-03-01");
  auto first = SyncToLocal(ctx_, db_.get(), hub_.get(), "acc-1", "tok", log_);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.synced, 250);
  // Pages hold 100 items. The third brings only 50, and a short page ends the run without a
  // further request.
  EXPECT_EQ(offsets_, (std::vector<int64_t>{0, 100, 200}));
  EXPECT_TRUE(logs_->Contains("billing sync: full sync done"));

  AddItems(3, 1000, "2025-03-02");
  // Drops the first run's records so that the expectations below cover the second run only.
  offsets_.clear();
  starts_.clear();
  auto second = SyncToLocal(ctx_, db_.get(), hub_.get(), "acc-1", "tok", log_);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.synced, 3);
  // The filter includes the start day, so all 253 items match and take three requests. The 250
  // already stored come again but are not counted, which leaves 3 synced.
  EXPECT_EQ(starts_, (std::vector<std::string>{"2025-03-01", "2025-03-01", "2025-03-01"}));
  EXPECT_EQ(Count("acc-1"), 253);
  EXPECT_EQ(logs_->Find({"billing sync: increment done", "riziz_synced", "2025-03-01"}).size(), 1u);
}

TEST_F(BillingSync, ExactlyOneFullPageThenEmpty) {
  AddItems(100, 0, "2025-03-01");
  auto r = SyncToLocal(ctx_, db_.get(), hub_.get(), "acc-1", "", log_);
  EXPECT_EQ(r.synced, 100);
  // A full page cannot show that it is the last, so a second request follows at offset 100
  // although the reply's total is already 100.
  EXPECT_EQ(offsets_, (std::vector<int64_t>{0, 100}));
}

// Rows are filed under the account_id that the reply names, not the one passed to SyncToLocal. The
// record whose id is only blanks is logged and left out of the count.
TEST_F(BillingSync, ForeignAccountAndBlankIds) {
  account_ = "acc-other";
  AddItems(2, 0, "2025-03-01");
  items_.push_back(Tx("   ", "2025-03-01T11:00:00+08:00"));
  auto r = SyncToLocal(ctx_, db_.get(), hub_.get(), "acc-1", "", log_);
  EXPECT_EQ(r.synced, 2);
  EXPECT_EQ(Count("acc-other"), 2);
  EXPECT_EQ(Count("acc-1"), 0);
  EXPECT_TRUE(logs_->Contains("billing sync: skip record with empty id"));
}

TEST_F(BillingSync, ChatUsageRows) {
  fake_.On("GET", kChatPath,
           fixtures::JsonReply(200, Json{{"items",
                                          {{{"created_at", "2025-03-01T10:00:00+08:00"},
                                            {"model_name", "tovarin-pro"},
                                            {"quota", 250},
                                            {"prompt_tokens", 7},
                                            {"completion_tokens", 3},
                                            {"request_id", " req-1 "}},
                                           {{"created_at", "2025-03-01T11:00:00+08:00"},
                                            {"model_name", "tovarin-flash"},
                                            {"quota", 99}}}}}));
  EXPECT_EQ(syncChatUsage(ctx_, db_.get(), hub_.get(), "acc-1", "", "", "", log_), 2);
  // The same reply again adds nothing, because each record leads to the same row id as before.
  EXPECT_EQ(syncChatUsage(ctx_, db_.get(), hub_.get(), "acc-1", "", "", "", log_), 0);
  auto rows = List(ctx_, *db_, "acc-1", 1, 10, "chat_usage", "", "");
  ASSERT_EQ(rows->rows.size(), 2u);
  // Rows come newest first. This record has no request_id, so its id is put together from
  // created_at and the model name.
  EXPECT_EQ(rows->rows[0].id, "chat_2025-03-01T11:00:00+08:00_tovarin-flash");
  EXPECT_EQ(rows->rows[0].amount_yuan, 0);
  // The blanks around " req-1 " are trimmed before it becomes the id and the reference.
  EXPECT_EQ(rows->rows[1].id, "req-1");
  EXPECT_EQ(rows->rows[1].reference, "req-1");
  // A quota of 250 gives 2 and the 99 above gives 0: hundreds, with the remainder dropped.
  EXPECT_EQ(rows->rows[1].amount_yuan, 2);
  // The 10 tokens are the 7 prompt tokens plus the 3 completion tokens.
  EXPECT_EQ(rows->rows[1].detail, "tovarin-pro 消耗 250 积分 / 10 tokens");
  EXPECT_EQ(rows->rows[1].synced_at, "2025-03-01T09:30:00+08:00");
}

TEST_F(BillingSync, RateLimitRetriesThenGivesUp) {
  fake_.On("GET", kTxPath, fixtures::JsonReply(429, Json{{"detail", "slow down"}}));
  auto run = std::async(std::launch::async, [&] {
    return getTransactionsPagedWithRetry(ctx_, *hub_, "acc-1", "", "", "", 100, 200, "", log_);
  });
  for (int i = 0; i < rateLimitMaxRetries; ++i) {
    // The attempt's request was made, so the previous sleeper has gone.
    ASSERT_TRUE(fake_.WaitHits("GET", kTxPath, i + 1));
    // The retry has to be asleep before the clock moves; otherwise the advance would be over
    // before this wait began.
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(rateLimitBackoff);
  }
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("transactions paged (offset=200) exhausted retries: get transactions paged: HTTP 429"), std::string::npos)
      << r.error().message();
  // One first attempt plus five retries, each retry after one backoff.
  EXPECT_EQ(fake_.Hits("GET", kTxPath), 6);
  const auto backoffs = logs_->Find({"billing sync: rate-limited by Hub, backing off and retrying"});
  ASSERT_EQ(backoffs.size(), 5u);
  EXPECT_NE(backoffs.back().find("5"), std::string::npos) << backoffs.back();
}

TEST_F(BillingSync, ContextEndsDuringBackoff) {
  fake_.On("GET", kTxPath, fixtures::JsonReply(429, Json{{"detail", "42900"}}));
  auto [ctx, cancel] = WithCancel(ctx_);
  // The init capture gives the thread its own copy of the context, and the rest is captured by
  // reference.
  auto run = std::async(std::launch::async, [&, c = ctx] {
    return getTransactionsPagedWithRetry(c, *hub_, "acc-1", "", "", "", 100, 0, "", log_);
  });
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // The clock is never advanced here, so only the cancellation can end the wait. The single hit
  // below shows that no retry followed.
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrCanceled())) << r.error().message();
  EXPECT_EQ(fake_.Hits("GET", kTxPath), 1);
}

TEST_F(BillingSync, FailedPageKeepsEarlierRows) {
  AddItems(250, 0, "2025-03-01");
  // Replaces the fixture's handler: offset 0 gets a full page, which makes the sync ask for the
  // next one, and that request fails.
  fake_.OnFunc("GET", kTxPath, [this](const fixtures::Captured& req) {
    if (Q(req, "offset") != "0") return fixtures::JsonReply(500, Json{{"detail", "boom"}});
    Json page = Json::array();
    for (int i = 0; i < 100; ++i) page.push_back(items_[i]);
    return fixtures::JsonReply(200, Json{{"account_id", "acc-1"}, {"total", 250}, {"items", page}});
  });
  auto r = SyncToLocal(ctx_, db_.get(), hub_.get(), "acc-1", "", log_);
  ASSERT_TRUE(r.error);
  // Pages are numbered from 1 in the message, so page 2 is the request at offset 100.
  EXPECT_EQ(r.error->message(), "fetchAll page 2: get transactions paged: HTTP 500: boom");
  EXPECT_EQ(r.synced, 100);
  EXPECT_EQ(Count("acc-1"), 100);
  // A failed transaction run stops before chat usage is asked for.
  EXPECT_EQ(fake_.Hits("GET", kChatPath), 0);
}

}  // namespace
}  // namespace tovarin::cloud::billing
