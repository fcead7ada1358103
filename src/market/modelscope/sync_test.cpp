// The catalogue sync against the loopback catalogue, on a fake clock and a
// temporary database: pages fetched, rows cached, sync-log rows written,
// the token hand-over and the timing of the periodic loop.
#include "market/modelscope/sync.hpp"

#include <gtest/gtest.h>

#include "common/task_group.hpp"
#include "fixtures/fake_catalogue.hpp"
#include "storage/test_support.hpp"

namespace tovarin::market::modelscope {
namespace {

using fixtures::FakeCatalogue;

// Members are built before SetUp runs, so the client starts without a catalogue address or a stop
// context and SetUp supplies both. The store, the sync service and the tests share one FakeClock,
// which is why a six-hour wait can be tested with a call to Advance.
class SyncTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    std::tie(stop_ctx, stop) = WithCancel(Context::Background());
    client->SetStopContext(stop_ctx);
    client->SetBaseURL(cat.URL());
    store = NewCacheStore(db_, clock);
    sync = NewSyncService(client, store, logging::NewCaptureLogger(cap), clock);
  }
  void TearDown() override {
    // Ends the context handed to the client before the base fixture takes down its own part.
    stop();
    DBFixture::TearDown();
  }

  // The sync-log rows, oldest first: "type status count message".
  std::vector<std::string> LogRows() {
    std::vector<std::string> out;
    auto rows = db_->Query(ctx, "SELECT type, status, count, message FROM marketplace_sync_log ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      // The message is joined with a leading space when there is one, so a clean run reads "skills
      // success 0" with nothing trailing.
      out.push_back(r.Text("type") + " " + r.Text("status") + " " + std::to_string(r.Int("count")) +
                    (r.Text("message").empty() ? "" : " " + r.Text("message")));
    }
    return out;
  }
  // The table name is joined into the SQL because a name cannot be a bound parameter; callers pass
  // literals.
  int64_t Cached(const char* table) { return *db_->QueryInt(ctx, std::string("SELECT count(*) FROM ") + table); }

  Context ctx;
  Context stop_ctx;
  CancelFunc stop;
  FakeCatalogue cat;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<Client> client = NewClient(kDefaultTimeout);
  std::shared_ptr<CacheStore> store;
  std::shared_ptr<SyncService> sync;
};

TEST_F(SyncTest, AtMostThreePagesOfAHundredUntilTheTotalIsCovered) {
  // skills and servers are the numbers of entries the fake holds; skills_total, when set, replaces
  // the total it reports, so the two can disagree. rows are the expected sync-log rows in the
  // order written.
  struct Case {
    const char* name;
    int skills;
    std::optional<int64_t> skills_total;
    bool bare;
    int servers;
    std::vector<int64_t> skill_pages, server_pages;
    std::vector<std::string> rows;
  };
  // With pages of 100, 250 skills take three requests (100 + 100 + 50). A reported total of 1000
  // would take ten, but kSyncMaxPages ends the run at page 3 with 300 written. The bare list ends
  // after page 1 although that page is full. An empty catalogue still costs one request, hence
  // {1}.
  const Case cases[] = {
      {"skills total 250", 250, std::nullopt, false, 0, {1, 2, 3}, {1},
       {"skills success 250", "mcp_servers success 0", "all success 250"}},
      {"skills total 1000", 300, 1000, false, 0, {1, 2, 3}, {1},
       {"skills success 300", "mcp_servers success 0", "all success 300"}},
      {"a bare list of 100", 100, std::nullopt, true, 0, {1}, {1},
       {"skills success 100", "mcp_servers success 0", "all success 100"}},
      {"servers total 150", 0, std::nullopt, false, 150, {1}, {1, 2},
       {"skills success 0", "mcp_servers success 150", "all success 150"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps PagesAsked free of the earlier cases' requests; the client is
    // pointed at it below.
    FakeCatalogue fake;
    fake.SetSkills(FakeCatalogue::Skills(c.skills), c.skills_total);
    fake.SetMCPServers(FakeCatalogue::MCPServers(c.servers));
    fake.SetBareLists(c.bare);
    client->SetBaseURL(fake.URL());
    // The database outlives a case. Without the deletes LogRows would also return the three rows
    // of each earlier case, and the bare list of 100 would be counted on top of skills cached
    // before it.
    ASSERT_TRUE(db_->Exec(ctx, "DELETE FROM marketplace_sync_log"));
    ASSERT_TRUE(db_->Exec(ctx, "DELETE FROM marketplace_skills_cache"));
    ASSERT_TRUE(db_->Exec(ctx, "DELETE FROM marketplace_mcp_cache"));

    sync->SyncAll();
    EXPECT_EQ(fake.PagesAsked(FakeCatalogue::kListSkills), c.skill_pages);
    EXPECT_EQ(fake.PagesAsked(FakeCatalogue::kListMCPServers), c.server_pages);
    // The two listings carry the page size differently: as query text for skills, as a number in
    // the JSON body for servers.
    for (const auto& r : fake.Requests(FakeCatalogue::kListSkills)) EXPECT_EQ(r.query.at("page_size")[0], "100");
    for (const auto& r : fake.Requests(FakeCatalogue::kListMCPServers)) EXPECT_EQ(FieldInt(*r.json, "page_size"), 100);
    EXPECT_EQ(LogRows(), c.rows);
    // 300 is three pages of 100, the most one run can cache.
    EXPECT_EQ(Cached("marketplace_skills_cache"), std::min(c.skills, 300));
    EXPECT_EQ(Cached("marketplace_mcp_cache"), c.servers);
  }
}

TEST_F(SyncTest, AFailingPageEndsThatCatalogueOnlyAndIsLogged) {
  cat.SetSkills(FakeCatalogue::Skills(250));
  cat.SetMCPServers(FakeCatalogue::MCPServers(5));
  // The failure meets the second page, when the first hundred skills are already written; that is
  // the 100 in the failed row.
  cat.Script(FakeCatalogue::kListSkills, fixtures::TextReply(500, "boom"), 2);
  sync->SyncAll();
  // The "all" row adds up both catalogues, 100 + 5 = 105. Its message ends in "; " because the
  // skills part brings its own separator, whether or not an MCP part follows.
  EXPECT_EQ(LogRows(), (std::vector<std::string>{"skills failed 100 modelscope ListSkills HTTP 500: boom",
                                                 "mcp_servers success 5",
                                                 "all failed 105 skills: modelscope ListSkills HTTP 500: boom; "}));
  // A failure does not roll back: the rows of the page before it stay cached.
  EXPECT_EQ(Cached("marketplace_skills_cache"), 100);
  EXPECT_EQ(cap->Find({"marketplace sync all completed with errors"}).size(), 1u);

  // Both failing: the message names both, the MCP part last.
  ASSERT_TRUE(db_->Exec(ctx, "DELETE FROM marketplace_sync_log"));
  cat.Script(FakeCatalogue::kListMCPServers, fixtures::JsonReply(200, Json{{"success", false}}));
  sync->SyncAll();
  // The "all" row is written after both catalogue rows, so it is the last one. Its count is 100,
  // since the servers added nothing.
  EXPECT_EQ(LogRows().back(),
            "all failed 100 skills: modelscope ListSkills HTTP 500: boom; mcp: modelscope ListMCPServers success=false");
}

TEST_F(SyncTest, AnEmptyFirstPageIsASuccessOfNothing) {
  // Called directly, SyncSkills writes its own row; the "all" row comes from SyncAll and is absent
  // here.
  EXPECT_EQ(sync->SyncSkills().written, 0);
  EXPECT_EQ(LogRows(), (std::vector<std::string>{"skills success 0"}));
  EXPECT_EQ(cat.PagesAsked(FakeCatalogue::kListSkills), (std::vector<int64_t>{1}));
}

TEST_F(SyncTest, TheAccountTokenIsHandedToTheClientAndKeptWhenTheProviderHasNone) {
  std::string token = "jwt-1";
  // Captures token by reference, so the assignment further down changes what the provider returns
  // on the next run.
  sync->SetJWTProvider([&] { return token; });
  // The public base gets its own path prefix, so the recorded path tells which base a request
  // used.
  client->SetPublicBaseURL(cat.URL() + "/public");
  sync->SyncAll();
  auto first = cat.Requests(FakeCatalogue::kListSkills).back();
  EXPECT_EQ(first.header.Get("Authorization"), "Bearer jwt-1");
  EXPECT_FALSE(first.path.starts_with("/public"));

  // An empty answer from the provider must not wipe the token the client already holds.
  token = "";
  sync->SyncAll();
  auto second = cat.Requests(FakeCatalogue::kListSkills).back();
  EXPECT_EQ(second.header.Get("Authorization"), "Bearer jwt-1");
  EXPECT_FALSE(second.path.starts_with("/public"));
}

TEST_F(SyncTest, TheLoopRunsThirtySecondsAfterStartThenAnIntervalAfterEachRunEnded) {
  const Time t0 = clock->Now();
  cat.SetSkills(FakeCatalogue::Skills(2));
  std::mutex mu;
  std::vector<Time> run_starts;
  cat.OnRequest([&](const fixtures::Captured& req) {
    // Skills are listed with GET and servers with PUT. Two skills fit on one page, so counting
    // GETs records one time per run.
    if (req.method != "GET") return;
    std::lock_guard lk(mu);
    run_starts.push_back(clock->Now());
    // The first run is slow: an hour passes while it fetches.
    if (run_starts.size() == 1) clock->Advance(std::chrono::hours(1));
  });
  TaskGroup group("market-sync-test");
  ASSERT_TRUE(group.Go("marketplace-sync", [this](const Context& c) { sync->Start(c); }));
  // The loop runs in the background. The clock may move only once the loop is waiting, or the
  // Advance would be over before the wait began and the run would not come due.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(cap->Find({"marketplace sync service started", "\"interval\""}).size(), 1u);

  clock->Advance(std::chrono::seconds(29));
  clock->Advance(std::chrono::seconds(1));
  // The PUT is the server listing, the second half of a run. The wait for a sleeper that follows
  // shows that the run is also finished and logged.
  ASSERT_TRUE(cat.Service().WaitHits("PUT", "/*", 1));
  ASSERT_TRUE(clock->AwaitSleepers(1));  // the first run has ended

  // Six hours after the start of the slow run is too early.
  clock->Advance(std::chrono::hours(5));
  // The slow run began at t0 + 30 s and ended an hour later. Five hours on, six have passed since
  // its start but five since its end; this last hour makes the interval complete.
  clock->Advance(std::chrono::hours(1));
  ASSERT_TRUE(cat.Service().WaitHits("PUT", "/*", 2));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(run_starts.size(), 2u);
    EXPECT_EQ(run_starts[0], t0.Add(std::chrono::seconds(30)));
    // 30 s of first delay, then one hour of slow run plus six hours of interval.
    EXPECT_EQ(run_starts[1], t0.Add(std::chrono::seconds(30) + std::chrono::hours(7)));
  }

  // The ordered stop while it waits ends the loop.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_TRUE(group.Stop(std::chrono::seconds(5)));
  EXPECT_TRUE(cap->Contains("marketplace sync service stopped"));
  // Two runs, each with a row for skills, for mcp_servers and for all.
  EXPECT_EQ(LogRows().size(), 6u);
}

TEST_F(SyncTest, ANewIntervalHoldsFromTheNextWait) {
  sync->SetInterval(std::chrono::minutes(10));
  TaskGroup group("market-sync-test");
  ASSERT_TRUE(group.Go("marketplace-sync", [this](const Context& c) { sync->Start(c); }));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // The first wait stays 30 s whatever the interval is; the ten minutes apply between the first
  // run and the second.
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(cat.Service().WaitHits("PUT", "/*", 1));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::minutes(10));
  ASSERT_TRUE(cat.Service().WaitHits("PUT", "/*", 2));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_TRUE(group.Stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tovarin::market::modelscope
