/*
 * Runs the reconciler, its scheduled run and its admin routes against an in-memory database and a
 * fake HTTP service that stands in for the three usage addresses. The fixture clears the keys,
 * points the base addresses at the fake and creates the tables. A test then sets keys and canned
 * answers, inserts usage rows, calls Run or a fetch method, and checks the verdicts, the requests
 * received, the stored rows and the captured log lines. Keys and answers are set before the run
 * that needs them, and several tests change them between runs. The two math tests need none of
 * this and call the free functions directly.
 */
#include "cloud/billing/reconciler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/billing/reconcile_routes.hpp"
#include "common/env.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "net/testing.hpp"

namespace tovarin::cloud::billing {
namespace {

// A fixed day keeps the expected query strings and the inserted timestamps independent of the real
// clock.
constexpr const char* kDay = "2025-03-01";

// Each test gets a new database, fake service and log capture, so hit counts and row counts start
// from zero.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key present in the environment of the machine would change which requests are sent and
    // which errors appear, so every key starts unset and a test sets just the ones it is about.
    for (const char* name : {"OPENAI_API_KEY", "LLM_API_KEY", "LLM_API_BASE", "ANTHROPIC_ADMIN_KEY",
                             "ANTHROPIC_API_KEY", "DASHSCOPE_API_KEY"}) {
      env_.Set(name, std::nullopt);
    }
    // All three providers share one fake server. Their answers are told apart by path alone:
    // /v1/usage, /v1/organizations/usage and /api/v1/usage.
    env_.Set("OPENAI_BASE_URL", fake_.URL());
    env_.Set("ANTHROPIC_BASE_URL", fake_.URL());
    env_.Set("DASHSCOPE_API_BASE_URL", fake_.URL());
    auto db = storage::NewDB(":memory:");
    ASSERT_TRUE(db);
    db_ = *db;
    // The usage ledger is created by hand with the columns these tests fill. The verdict table is
    // different: AutoMigrate below has to create it before Run can store anything.
    ASSERT_TRUE(db_->Exec(ctx_,
                          "CREATE TABLE llm_token_usage_log (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT, "
                          "model TEXT, total_tokens INTEGER, status TEXT NOT NULL DEFAULT 'ok', created_at TEXT)"));
    repo_ = storage::NewReconcilerRepository(db_, log_);
    ASSERT_TRUE(repo_->AutoMigrate(ctx_));
    rec_ = NewReconciler(db_, repo_, log_, std::make_shared<net::Client>(net::ClientOptions{}),
                         {"dashscope", "openai", "anthropic"});
  }
  // Adds one ledger row at 10:00 on the given day. The ASSERT inside a void helper leaves only the
  // helper, so a failed insert is recorded as a failure while the calling test goes on.
  void Usage(const std::string& provider, const std::string& model, int64_t tokens, const std::string& day = kDay,
             const std::string& status = "ok") {
    ASSERT_TRUE(db_->Exec(ctx_,
                          "INSERT INTO llm_token_usage_log (provider, model, total_tokens, status, created_at) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {provider, model, tokens, status, day + " 10:00:00.000"}));
  }
  int64_t StoredRows() { return db_->QueryInt(ctx_, "SELECT COUNT(*) FROM billing_reconciliation_log").value(); }

  Context ctx_;
  ScopedEnv env_;
  fixtures::FakeService fake_;
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  // Built from cap_, so cap_ must stay declared above it: members are initialized in declaration
  // order.
  logging::Logger log_ = logging::NewCaptureLogger(cap_);
  storage::DBPtr db_;
  std::shared_ptr<storage::ReconcilerRepository> repo_;
  std::shared_ptr<Reconciler> rec_;
};

// The divisor is the provider's figure, not ours: 1000 against 1040 is 40 / 1040 = 3.846 percent,
// and 1000 against 900 is 100 / 900 = 11.111. The rows at exactly 5 and exactly 20 pin the limits
// as exclusive, giving "ok" and "warn". The last two rows cover an api total of 0, where no
// division is possible.
TEST(ReconcilerMath, DifferenceAndStatus) {
  struct Case {
    int64_t own, api;
    double diff;
    const char* status;
  } cases[] = {
      {1000, 1040, 3.846, "ok"},  {1000, 900, 11.111, "warn"}, {1000, 800, 25, "alert"}, {1050, 1000, 5, "ok"},
      {1200, 1000, 20, "warn"},   {1000, 0, 100, "alert"},     {0, 0, 0, "ok"},
  };
  for (const auto& c : cases) {
    const double d = diffPercent(c.own, c.api);
    EXPECT_NEAR(d, c.diff, 0.001) << c.own << " vs " << c.api;
    EXPECT_EQ(classifyDiff(d), c.status) << c.own << " vs " << c.api;
  }
}

// Covers the answer shapes that are read: a top-level usage, a data list, a data object and a
// usage list inside data. Entries without a total are summed from their parts, so 1 + 2 from the
// first entry and 3 from the second give 6. A fractional total such as 1.5 counts as 0, and so
// does an answer with none of the fields.
TEST(ReconcilerMath, SumTokensFromRaw) {
  struct Case {
    const char* body;
    int64_t want;
  } cases[] = {
      {R"({"usage": {"total_tokens": 42}})", 42},
      {R"({"data": [{"input_tokens": 3, "output_tokens": 4}]})", 7},
      {R"({"data": {"usage": []}})", 0},
      {R"({"data": {"usage": [{"total_tokens": 5, "model": "a"}, {"total_tokens": 6}]}})", 11},
      {R"({"data": [{"n_context_tokens_total": 1, "n_generated_tokens_total": 2}, {"output_tokens": 3}]})", 6},
      {R"({"data": {"input_tokens": 2, "output_tokens": 3}})", 5},
      // A shape that does not read falls through to the top-level usage.
      {R"({"data": {"usage": [{"total_tokens": "x"}]}, "usage": {"total_tokens": 9}})", 9},
      {R"({"data": [], "usage": {"total_tokens": 1.5}})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sumTokensFromRaw(ParseJson(c.body).value()), c.want) << c.body;
}

// One pass over every verdict. gpt-a sums 600 + 400 = 1000 against 1040, which is ok. gpt-b counts
// 800, because the cancelled 500 and the 70 of the next day are left out, and 240 / 1040 is about
// 23 percent, an alert. claude has 1000 against 600 + 300 = 900, a warn. qwen is asked at the
// dashscope address and gets 0, so its 10 tokens differ by 100 percent.
TEST_F(ReconcilerTest, ADayAgainstThreeProviders) {
  env_.Set("OPENAI_API_KEY", "sk-openai");
  env_.Set("ANTHROPIC_ADMIN_KEY", "admin-key");
  env_.Set("DASHSCOPE_API_KEY", "ds-key");
  // The base's own query is merged with the date.
  env_.Set("DASHSCOPE_API_BASE_URL", fake_.URL() + "?workspace=w1");
  fake_.On("GET", "/v1/usage", fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 1040}}}}));
  fake_.On("GET", "/v1/organizations/usage",
           fixtures::JsonReply(200, Json{{"data", Json::array({{{"input_tokens", 600}, {"output_tokens", 300}}})}}));
  fake_.On("GET", "/api/v1/usage", fixtures::JsonReply(200, Json{{"data", {{"usage", {{{"total_tokens", 0}}}}}}}));

  Usage("openai", "gpt-a", 600);
  Usage("openai", "gpt-a", 400);
  Usage("openai", "gpt-b", 800);
  Usage("openai", "gpt-b", 500, kDay, "cancelled_no_usage");
  Usage("openai", "gpt-b", 70, "2025-03-02");
  Usage("anthropic", "claude", 1000);
  Usage("qwen", "qwen-max", 10);
  Usage("my-gateway", "m", 5);
  Usage("meituan", "LongCat-Flash", 9);
  Usage("", "nameless", 3);
  // A group whose sum is 0 gets no verdict, which is why "zero" is missing from the expected list.
  Usage("openai", "zero", 0);

  ReconcileRun run = rec_->Run(ctx_, kDay);
  ASSERT_FALSE(run.error) << run.error->message();
  // Flattens each verdict to "provider/model status own/api", so one comparison checks content and
  // order. Verdicts come sorted by provider, then model, with the empty provider first; the
  // indexes used below rely on that order.
  std::vector<std::string> got;
  for (const auto& r : run.results) {
    got.push_back(r.provider + "/" + r.model + " " + r.status + " " + std::to_string(r.tovarin_total_tokens) + "/" +
                  std::to_string(r.api_total_tokens));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/nameless error 3/0", "anthropic/claude warn 1000/900",
                                           "meituan/LongCat-Flash skipped 9/0", "my-gateway/m error 5/0",
                                           "openai/gpt-a ok 1000/1040", "openai/gpt-b alert 800/1040",
                                           "qwen/qwen-max alert 10/0"}));
  EXPECT_EQ(run.results[0].detail, "拉取 API usage 失败: unsupported provider: ");
  EXPECT_EQ(run.results[3].detail, "拉取 API usage 失败: unsupported provider: my-gateway");
  // An error verdict still carries a difference: 5 own tokens against an api total of 0 gives 100.
  EXPECT_EQ(run.results[3].diff_percent, 100);
  EXPECT_EQ(run.results[2].detail, "LongCat 暂无 usage API，跳过对账");

  // Each model asks once; LongCat never asks.
  EXPECT_EQ(fake_.Hits("GET", "/v1/usage"), 2);
  auto openai = fake_.Last("GET", "/v1/usage");
  EXPECT_EQ(openai->raw_query, "date=2025-03-01");
  EXPECT_EQ(openai->header.Get("Authorization"), "Bearer sk-openai");
  EXPECT_EQ(openai->header.Get("Accept"), "application/json");
  auto anthropic = fake_.Last("GET", "/v1/organizations/usage");
  // Query keys are sent in alphabetical order, so end_date precedes start_date. Both name the same
  // day because the range covers just that day.
  EXPECT_EQ(anthropic->raw_query, "end_date=2025-03-01&start_date=2025-03-01");
  EXPECT_EQ(anthropic->header.Get("x-api-key"), "admin-key");
  EXPECT_EQ(anthropic->header.Get("anthropic-version"), "2023-06-01");
  // Anthropic takes its key in x-api-key, so the key must not also go out as a bearer token.
  EXPECT_FALSE(anthropic->header.Has("Authorization"));
  auto dashscope = fake_.Last("GET", "/api/v1/usage");
  EXPECT_EQ(dashscope->raw_query, "end_date=2025-03-01&start_date=2025-03-01&workspace=w1");
  EXPECT_EQ(dashscope->header.Get("Authorization"), "Bearer ds-key");

  // The nameless group is returned but refused by the store.
  EXPECT_EQ(StoredRows(), 6);
  // Run logs a refused store and goes on, so the verdict stays in results while the table holds 6
  // of the 7. The summary counts below include it: the errors are the nameless group and
  // my-gateway, the alerts gpt-b and qwen-max.
  EXPECT_FALSE(cap_->Find({"对账记录 Upsert 失败（对账结果可能丢失）", "date/provider/model required"}).empty());
  EXPECT_FALSE(cap_->Find({"TP-TOKEN-TRACKER-P1: 对账任务完成", "\"alert\":2", "\"error\":2", "\"skipped\":1"}).empty());

  // A second run of the day replaces the rows.
  fake_.On("GET", "/v1/usage", fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 1000}}}}));
  ASSERT_FALSE(rec_->Run(ctx_, kDay).error);
  EXPECT_EQ(StoredRows(), 6);
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT api_total_tokens FROM billing_reconciliation_log WHERE model = 'gpt-a'"),
            1000);
}

// Checks that LLM_API_KEY is withheld unless LLM_API_BASE matches the usage address. No provider
// key is set here, so the general key is the only candidate for openai and dashscope.
TEST_F(ReconcilerTest, TheGeneralKeyGoesOnlyToItsOwnHost) {
  env_.Set("LLM_API_KEY", "general-key");
  fake_.On("GET", "/v1/usage", fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 1}}}}));
  fake_.On("GET", "/api/v1/usage", fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 1}}}}));
  Usage("openai", "gpt", 1);
  Usage("dashscope", "qwen", 1);

  // An empty base and one on another port must both withhold the key. The error then names the
  // provider's own variable, and no request leaves at all.
  for (const char* base : {"", "http://127.0.0.1:9/v1"}) {
    env_.Set("LLM_API_BASE", base);
    ReconcileRun run = rec_->Run(ctx_, kDay);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[0].status, "error");
    EXPECT_EQ(run.results[0].detail, "拉取 API usage 失败: DASHSCOPE_API_KEY not set");
    EXPECT_EQ(run.results[1].detail, "拉取 API usage 失败: OPENAI_API_KEY not set");
  }
  EXPECT_TRUE(fake_.Requests().empty());

  // The added /v1 path does not matter, since scheme, host and port are what is compared.
  env_.Set("LLM_API_BASE", fake_.URL() + "/v1");
  ReconcileRun run = rec_->Run(ctx_, kDay);
  EXPECT_EQ(run.results[0].status, "ok");
  EXPECT_EQ(run.results[1].status, "ok");
  EXPECT_EQ(fake_.Last("GET", "/v1/usage")->header.Get("Authorization"), "Bearer general-key");
  EXPECT_EQ(fake_.Last("GET", "/api/v1/usage")->header.Get("Authorization"), "Bearer general-key");

  // Anthropic's general key is its own provider's.
  env_.Set("ANTHROPIC_API_KEY", "anthropic-key");
  // An empty object is a valid answer that reads as 0 tokens, not a failure. With
  // ANTHROPIC_ADMIN_KEY unset, ANTHROPIC_API_KEY is used, even though the general key also matches
  // this host.
  fake_.On("GET", "/v1/organizations/usage", fixtures::JsonReply(200, Json::object()));
  EXPECT_EQ(rec_->fetchAnthropicUsage(ctx_, kDay), 0);
  EXPECT_EQ(fake_.Last("GET", "/v1/organizations/usage")->header.Get("x-api-key"), "anthropic-key");
}

// Each stage of a fetch has its own error text: parsing the address, the call, the status and the
// decoding. A status failure also carries the response body.
TEST_F(ReconcilerTest, FetchFailuresCarryTheirCause) {
  env_.Set("OPENAI_API_KEY", "k");
  fake_.On("GET", "/v1/usage", fixtures::TextReply(429, "slow down"));
  EXPECT_EQ(rec_->fetchOpenAIUsage(ctx_, kDay).error().message(), "openai api status 429: slow down");
  // Valid JSON whose top level is not an object is a decoding failure, just like text that is not
  // JSON.
  fake_.On("GET", "/v1/usage", fixtures::TextReply(200, "[1]"));
  EXPECT_TRUE(HasPrefix(rec_->fetchOpenAIUsage(ctx_, kDay).error().message(), "decode openai response: "));
  fake_.On("GET", "/v1/usage", fixtures::TextReply(200, "not json"));
  EXPECT_TRUE(HasPrefix(rec_->fetchOpenAIUsage(ctx_, kDay).error().message(), "decode openai response: "));
  env_.Set("OPENAI_BASE_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(HasPrefix(rec_->fetchOpenAIUsage(ctx_, kDay).error().message(), "openai api call: "));
  env_.Set("OPENAI_BASE_URL", "::not a url");
  EXPECT_TRUE(HasPrefix(rec_->fetchOpenAIUsage(ctx_, kDay).error().message(), "parse openai url: "));
}

// Covers a day without usage, a context that ends midway, and a missing database or table. The
// steps share one database, so the table is dropped last.
TEST_F(ReconcilerTest, RunEdges) {
  // An empty day writes nothing.
  ReconcileRun empty = rec_->Run(ctx_, kDay);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(StoredRows(), 0);

  // An ended context stops after the verdicts so far.
  env_.Set("OPENAI_API_KEY", "k");
  Usage("openai", "a", 1);
  Usage("openai", "b", 1);
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancels while the first model's request is being answered. That model's verdict is kept, the
  // second model is not started, and the run reports the cancellation, hence exactly one result.
  fake_.OnFunc("GET", "/v1/usage", [cancel = cancel](const fixtures::Captured&) {
    cancel();
    return fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 1}}}});
  });
  ReconcileRun cut = rec_->Run(ctx, kDay);
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(IsError(*cut.error, ErrCanceled()));
  EXPECT_EQ(cut.results.size(), 1u);

  // Without the database or the usage table.
  auto bare = NewReconciler(nullptr, repo_, log_, nullptr, {});
  EXPECT_EQ(bare->Run(ctx_, "").error->message(), "reconciler: db or repo not initialized");
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE llm_token_usage_log"));
  EXPECT_TRUE(HasPrefix(rec_->Run(ctx_, kDay).error->message(), "query llm_token_usage_log: "));
}

// First the specs and arguments Start refuses, then one run driven by a fake clock from a minute
// before its time.
TEST_F(ReconcilerTest, CronStartRulesAndAScheduledRun) {
  TaskGroup group("reconcile-test");
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2024-05-01T01:59:00Z"));
  const scheduler::cron::CronRunner::Options opts{.clock = clock, .zone = *scheduler::cron::LoadZone("UTC")};

  // Start refuses the five-minute pattern as well as blank specs, so it accepts less than general
  // cron syntax does.
  for (const char* spec : {"*/5 * * * *", "", "   "}) {
    auto bad = NewCronReconciler(rec_, &group, opts, spec, log_);
    auto st = bad->Start();
    ASSERT_FALSE(st) << spec;
    EXPECT_TRUE(HasPrefix(st.error().message(), "invalid cron spec ")) << st.error().message();
  }
  EXPECT_EQ(NewCronReconciler(rec_, nullptr, opts, "0 2 * * *", log_)->Start().error().message(),
            "cron scheduler is nil");

  env_.Set("OPENAI_API_KEY", "k");
  fake_.On("GET", "/v1/usage", fixtures::JsonReply(200, Json{{"usage", {{"total_tokens", 7}}}}));
  // The reconciler needs the same fake clock as the runner, or "yesterday" would come from the
  // real date. The run at 02:00 on May 1 has to ask for April 30, the day of the row inserted
  // below.
  rec_->SetClock(clock);
  Usage("openai", "gpt", 7, "2024-04-30");

  auto cron = NewCronReconciler(rec_, &group, opts, "0 2 * * *", log_);
  ASSERT_TRUE(cron->Start());
  EXPECT_EQ(cron->Start().error().message(), "CronReconciler already started");
  // The runner must already be sleeping on the clock before time moves. Advancing earlier could
  // pass 02:00 before the runner had set its wait, and the run would not come.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(fake_.WaitHits("GET", "/v1/usage", 1));
  EXPECT_EQ(fake_.Last("GET", "/v1/usage")->raw_query, "date=2024-04-30");
  cron->Stop();
  // Stop leaves the run in progress to finish.
  ASSERT_TRUE(group.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // Read only after the group has finished its work: the request is seen by the fake before the
  // verdict is stored, so checking right after WaitHits would be a race.
  EXPECT_EQ(StoredRows(), 1);
  ASSERT_TRUE(group.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(cap_->Find({"TP-TOKEN-TRACKER-P1: CronReconciler 已停止"}).size(), 1u);
  cron->Stop();  // a second stop does nothing
  EXPECT_EQ(cap_->Find({"TP-TOKEN-TRACKER-P1: CronReconciler 已停止"}).size(), 1u);
}

// Stores one row from 2000 and one from today, then checks the list route's day window, the manual
// run and the error answers of both routes.
TEST_F(ReconcilerTest, AdminRoutes) {
  storage::ReconciliationLog old;
  old.date = "2000-01-01";
  old.provider = "openai";
  old.model = "m";
  ASSERT_TRUE(repo_->Upsert(ctx_, &old));
  storage::ReconciliationLog recent = old;
  recent.date = FormatDBTime(Time::Now().Local()).substr(0, 10);
  ASSERT_TRUE(repo_->Upsert(ctx_, &recent));

  // Builds a new engine for each request, so a case can mount the routes with a different
  // reconciler.
  auto serve = [&](std::shared_ptr<Reconciler> rec, const std::string& method, const std::string& target) {
    net::Engine e;
    auto g = e.Group("/api/v4");
    MountReconcileRoutes(g, std::move(rec), repo_);
    return net::testing::Serve(e, {.method = method, .target = target});
  };
  // Text that is not a number, zero and negative values fall back to 7 days. Larger values pass
  // unchanged, 400 included.
  struct Case {
    const char* query;
    int64_t days;
  } cases[] = {{"", 7}, {"?days=abc", 7}, {"?days=0", 7}, {"?days=-3", 7}, {"?days=30", 30}, {"?days=400", 400}};
  for (const auto& c : cases) {
    auto a = serve(rec_, "GET", std::string("/api/v4/admin/reconciliation") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["data"]["days"], c.days) << c.query;
    EXPECT_EQ(a.JSON()["data"]["total"], 1) << c.query;  // never the row of 2000
    EXPECT_EQ(a.JSON()["data"]["items"][0]["date"], recent.date);
  }

  auto run = serve(rec_, "POST", "/api/v4/admin/reconcile");
  ASSERT_EQ(run.status, 200) << run.body;
  // Without a date parameter the answer echoes the empty string rather than the resolved day, and
  // a day without usage gives an empty list, not null.
  EXPECT_EQ(run.JSON()["data"].dump(), R"({"date":"","results":[],"total":0})");

  auto failed = serve(NewReconciler(nullptr, nullptr, log_, nullptr, {}), "POST", "/api/v4/admin/reconcile?date=x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["code"], 50001);
  EXPECT_EQ(failed.JSON()["message"], "对账失败: reconciler: db or repo not initialized");

  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE billing_reconciliation_log"));
  auto list_failed = serve(rec_, "GET", "/api/v4/admin/reconciliation");
  EXPECT_EQ(list_failed.status, 500);
  EXPECT_TRUE(HasPrefix(list_failed.JSON()["message"].get<std::string>(), "查询对账记录失败: "));
}

}  // namespace
}  // namespace tovarin::cloud::billing
