/*
 * Exercises a service that puts one question to several models and reduces their answers to one,
 * together with its similarity and cost helpers. The fixture joins the service to a router double
 * through the LLM client adapter: a test scripts a reply per model, calls Ask, then checks the
 * result, the captured log and the requests the router recorded. Service and tests share a fake
 * clock, so a time limit runs out only when a test advances it. Requests and log lines add up over
 * a whole test, which is why some checks compare with an earlier count.
 */
#include "agent/moa.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <mutex>

#include "agent/subagent_executor.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/router_llm_client.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;

// Answers per model; a held model's call waits for a release or its context.
class PerModelRouter final : public llm::ModelRouter {
 public:
  struct Script {
    std::string content;
    // When set, the call fails with this error and the content is not used.
    std::optional<Error> error;
    bool hold = false;
    int64_t tokens_in = 0, tokens_out = 0;
  };
  // Replaces the whole script, so fields left out return to their defaults. It notifies nobody; a
  // call that is already held needs Release to wake it.
  void Set(const std::string& model, Script s) {
    std::lock_guard lock(mu_);
    scripts_[model] = std::move(s);
  }
  void Release(const std::string& model) {
    std::lock_guard lock(mu_);
    scripts_[model].hold = false;
    cv_.notify_all();
  }
  bool AwaitInFlight(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return in_flight_ >= n; });
  }
  std::vector<std::string> Routes() {
    std::lock_guard lock(mu_);
    return routes_;
  }
  // Counts calls that have entered Chat, finished ones included, so the number never drops. The 10
  // s are real time and turn a hang into a false result.
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  // Returns a copy made under the lock, since worker threads may still be appending.
  std::vector<llm::ChatRequest> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) override {
    // The callback takes mu_ before notifying, so the context cannot end unnoticed between the
    // predicate check in Chat and its wait. Declared before the lock, the registration is also
    // destroyed after mu_ has been released.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Recorded before any hold, so a test can see a call that is still blocked. The entry in
    // routes_ has the same index.
    calls_.push_back(req);
    routes_.push_back(llmctx::FromCtx(ctx));
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    // The script is looked up again at each wake-up, which is how Release takes effect. A model
    // that was never scripted gets a default entry here: not held, empty content.
    cv_.wait(lock, [&] { return !scripts_[req.model].hold || ctx.Done(); });
    --in_flight_;
    cv_.notify_all();
    // Checked before the script, so a call whose context has ended fails even if it was released
    // as well.
    if (ctx.Done()) return Fail(ctx.Err());
    const Script s = scripts_[req.model];
    if (s.error) return Fail(*s.error);
    return llm::ChatResponse{.model = req.model, .content = s.content, .input_tokens = s.tokens_in,
                             .output_tokens = s.tokens_out};
  }
  // This and the other overrides below go to a plain scripted router and leave no trace in calls_
  // or routes_.
  Status AddModel(const Context& c, const llm::ModelDef& d) override { return rest_.AddModel(c, d); }
  Result<llm::StreamReceiver> ChatStream(const Context& c, const llm::ChatRequest& r) override {
    return rest_.ChatStream(c, r);
  }
  Status DeleteModel(const Context& c, const std::string& n) override { return rest_.DeleteModel(c, n); }
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context& c) override {
    return rest_.GetProviderStatus(c);
  }
  Result<std::vector<llm::ModelInfo>> ListModels(const Context& c) override { return rest_.ListModels(c); }
  Status SetModelAvailability(const Context& c, const std::string& n, bool a) override {
    return rest_.SetModelAvailability(c, n, a);
  }
  Status UpdateModel(const Context& c, const std::string& n, const llm::ModelDef& d) override {
    return rest_.UpdateModel(c, n, d);
  }

 private:
  fc::testing::ScriptedRouter rest_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<llm::ChatRequest> calls_;
  std::vector<std::string> routes_;
  int in_flight_ = 0, max_in_flight_ = 0;
};

class MoA : public ::testing::Test {
 protected:
  // Each call builds a new service over the same router, log, clock and task group.
  std::shared_ptr<MoAService> Service(MoAServiceConfig cfg = DefaultMoAServiceConfig()) {
    return NewMoAService(cfg, llm::NewRouterLLMClientAdapter(router), logging::NewCaptureLogger(cap), clock, &tasks);
  }
  // Runs before the fixture's members are destroyed, so the group is told to stop while the
  // router, log and clock still exist.
  void TearDown() override { (void)tasks.Stop(5s); }

  std::shared_ptr<PerModelRouter> router = std::make_shared<PerModelRouter>();
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TaskGroup tasks{"moa"};
};

TEST_F(MoA, OneFailingModelLeavesOneVoteUnderTheStrategyInUse) {
  router->Set("m1", {.content = "answer one", .tokens_in = 1000, .tokens_out = 1000});
  router->Set("m2", {.error = Error::New("down")});
  auto r = Service()->Ask(Context(), "sys", "q", {"m1", "m2"}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Strategy, "ensemble");
  EXPECT_EQ(r->Winner, "m1");
  EXPECT_EQ(r->Answer, "answer one");
  // The failed model is left out of ModelsUsed but keeps its entry in ModelResults, with the error
  // text.
  EXPECT_EQ(r->ModelsUsed, 1);
  EXPECT_EQ(r->ModelsFailed, 1);
  ASSERT_EQ(r->ModelResults.size(), 2u);
  EXPECT_EQ(r->ModelResults[1].Model, "m2");
  EXPECT_TRUE(r->ModelResults[1].Error.starts_with("模型 m2 调用失败: ")) << r->ModelResults[1].Error;
  EXPECT_DOUBLE_EQ(r->TotalCost, 0.004);  // unknown model: 0.002 per 1000 both ways
  EXPECT_EQ(router->Routes(), (std::vector<std::string>{"moa", "moa"}));
}

TEST_F(MoA, MajorityGroupsSimilarAnswersAndLogsTies) {
  router->Set("m1", {.content = "a b c"});
  router->Set("m2", {.content = "a b c d"});
  router->Set("m3", {.content = "x y"});
  auto svc = Service();
  // The word sets of m1 and m2 share 3 of 4 words, 0.75, and form one group. Its two votes beat
  // m3, which is listed first but stands alone; the answer is that of the group's first member.
  auto r = svc->Ask(Context(), "s", "q", {"m3", "m1", "m2"}, "majority");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Winner, "m1");
  EXPECT_EQ(r->Answer, "a b c");
  EXPECT_EQ(r->Strategy, "majority");
  EXPECT_TRUE(cap->Find({"平局"}).empty());

  // Two groups of one vote each: the group of the model listed first wins, and the tie is logged
  // once.
  auto tie = svc->Ask(Context(), "s", "q", {"m3", "m1"}, "majority");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->Winner, "m3");
  EXPECT_EQ(cap->Find({"MoA MajorityVote 平局，取第一组"}).size(), 1u);
}

TEST_F(MoA, JudgeAndMerge) {
  auto cfg = DefaultMoAServiceConfig();
  cfg.ReferenceModels = {"judge"};
  router->Set("m1", {.content = "one"});
  router->Set("m2", {.content = "two"});
  // The judge names m2 first, then m1: vote order decides.
  router->Set("judge", {.content = R"({"winner_model":"M2","reason":"better than m1"})"});
  auto best = Service(cfg)->Ask(Context(), "s", "q", {"m1", "m2"}, "best");
  ASSERT_TRUE(best);
  // The mention of m1 in the reason is enough for it to win over the name in winner_model.
  EXPECT_EQ(best->Winner, "m1");
  EXPECT_EQ(best->Strategy, "best");

  router->Set("judge", {.content = "merged"});
  // An unknown strategy name is treated as "ensemble". The reference model's text becomes the
  // answer, and the winner is the strategy's name instead of a model's.
  auto merged = Service(cfg)->Ask(Context(), "s", "q", {"m1", "m2"}, "whatever");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Strategy, "ensemble");
  EXPECT_EQ(merged->Winner, "ensemble");
  EXPECT_EQ(merged->Answer, "merged");
  const auto last = router->Calls().back();
  EXPECT_EQ(last.model, "judge");
  EXPECT_EQ(last.messages.at(0).content, "s\n\n你需要综合以上所有参考模型的分析，融合出最终答案。");

  // A failing judge does not fail the request: both strategies return the first vote and mark it
  // with the "fallback:" prefix.
  router->Set("judge", {.error = Error::New("judge down")});
  for (const std::string strategy : {"best", "ensemble"}) {
    auto r = Service(cfg)->Ask(Context(), "s", "q", {"m1", "m2"}, strategy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Winner, "fallback:m1") << strategy;
    EXPECT_EQ(r->Answer, "one");
    EXPECT_EQ(r->Strategy, strategy);
  }
  // No reference model: the first answer, without a judging call.
  const size_t calls = router->Calls().size();
  auto none = Service()->Ask(Context(), "s", "q", {"m1", "m2"}, "best");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Winner, "fallback:m1");
  EXPECT_EQ(router->Calls().size(), calls + 2);
}

TEST_F(MoA, FailuresSingleModelAndNoModel) {
  router->Set("m1", {.error = Error::New("x")});
  router->Set("m2", {.content = ""});
  // m2 returns no error, but its empty content counts as a failure too, so no vote is left.
  auto all = Service()->Ask(Context(), "s", "q", {"m1", "m2"}, "");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "所有模型调用均失败");

  router->Set("solo", {.content = "alone"});
  // A single model takes its own path: the strategy is reported as "majority" whatever was asked
  // for, and ModelResults stays empty.
  auto single = Service()->Ask(Context(), "s", "q", {"solo"}, "best");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Strategy, "majority");
  EXPECT_EQ(single->Winner, "solo");
  EXPECT_EQ(single->ModelsUsed, 1);
  EXPECT_TRUE(single->ModelResults.empty());
  EXPECT_EQ(cap->Find({"MoA 单模型降级"}).size(), 1u);

  auto failed = Service()->Ask(Context(), "s", "q", {"m1"}, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("单模型调用失败: ")) << failed.error().message();

  const size_t calls = router->Calls().size();
  auto none = Service()->Ask(Context(), "s", "q", {}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "MoA 无可用模型");
  // The unchanged count shows that an empty model list is refused before any request goes out.
  EXPECT_EQ(router->Calls().size(), calls);
}

TEST_F(MoA, OneWorkerRunsModelsInTurnEachWithItsWholeLimit) {
  auto cfg = DefaultMoAServiceConfig();
  cfg.MaxWorkers = 1;
  cfg.SingleTimeout = 30s;
  for (const auto* m : {"m1", "m2", "m3"}) router->Set(m, {.hold = true});
  auto svc = Service(cfg);
  std::optional<Result<MoAServiceResult>> result;
  // Ask blocks until the clock moves, so it needs its own thread; result may be read only after
  // the join.
  std::thread asker([&] { result = svc->Ask(Context(), "s", "q", {"m1", "m2", "m3"}, ""); });
  for (size_t i = 1; i <= 3; ++i) {
    // Once the call is recorded its limit is running, so the advance counts against it. The calls
    // end at 30 s, 60 s and 90 s; a limit counted from the start of Ask would have ended all three
    // at 30 s.
    ASSERT_TRUE(router->AwaitCalls(i));
    clock->Advance(29s);  // short of the limit: the call goes on, the next waits
    EXPECT_EQ(router->Calls().size(), i);
    clock->Advance(1s);
  }
  asker.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "所有模型调用均失败");
  EXPECT_EQ(router->MaxInFlight(), 1);
  // The order of the models is left open; three distinct names in three calls mean each was asked
  // once.
  std::set<std::string> models;
  for (const auto& c : router->Calls()) models.insert(c.model);
  EXPECT_EQ(models.size(), 3u);
}

TEST(MoASimilarity, JaccardAndGroups) {
  struct Case {
    std::string a, b;
    double want;
  };
  // Words are compared as sets and with their case: "A b" and "a b" share 1 of 3 words. The
  // ideographic space separates words too, and order and repeats do not count, so the last pair
  // scores 1.
  for (const auto& c : std::vector<Case>{{"", "", 1},
                                         {"", "a", 0},
                                         {"a b c", "a b c d", 0.75},
                                         {"A b", "a b", 1.0 / 3},
                                         {"a\u3000b", "b a a", 1}}) {
    EXPECT_DOUBLE_EQ(JaccardSimilarity(c.a, c.b), c.want) << c.a << "|" << c.b;
  }
  EXPECT_TRUE(GroupBySimilarity({}, 0.6).empty());
  // m3 joins m1 although m2 stands between them; groups keep the order in which they first
  // appeared.
  auto groups = GroupBySimilarity({{"m1", "a b"}, {"m2", "x"}, {"m3", "a b"}}, 0.6);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[0][1].AgentID, "m3");
}

TEST(MoACost, PricesAndRecords) {
  auto t = NewMoACostTracker();
  // Input costs 0.018 and output 0.072 per 1000 tokens, so 2000 output tokens make 0.144.
  EXPECT_DOUBLE_EQ(t->Calculate("gpt-4o", 1000, 2000), 0.018 + 0.144);
  EXPECT_DOUBLE_EQ(t->Calculate("nobody", 500, 1500), 0.002 * 2000 / 1000);
  t->Record("gpt-4o", 1000, 0);
  t->Record("gpt-4o", 1000, 0);
  auto snap = t->Snapshot();
  EXPECT_EQ(snap["gpt-4o"].Calls, 2);
  EXPECT_DOUBLE_EQ(snap["gpt-4o"].Cost, 0.036);
}

TEST_F(MoA, ReviewGoesOnlyToAnUndecoratedExecutor) {
  router->Set("solo", {.content = "未发现严重问题"});
  auto cfg = DefaultMoAServiceConfig();
  cfg.ReferenceModels = {"solo"};
  auto svc = Service(cfg);
  auto impl = NewSubagentExecutor({});
  // Without a service the review still succeeds, but its value is empty.
  EXPECT_FALSE(impl->ReviewCode(Context(), "diff", "go").value());
  // The wrapper hides the implementation: injection through it returns false and leaves impl
  // without a service, as the next review shows.
  std::shared_ptr<SubagentExecutor> decorated = std::make_shared<memorySegmentExecutor>(impl, nullptr, logging::Logger());
  EXPECT_FALSE(TryInjectMoAServiceIntoSubagentExecutor(decorated, svc));
  EXPECT_FALSE(impl->ReviewCode(Context(), "diff", "go").value());
  EXPECT_TRUE(TryInjectMoAServiceIntoSubagentExecutor(impl, svc));
  auto review = impl->ReviewCode(Context(), "diff", "go");
  ASSERT_TRUE(review && *review);
  EXPECT_EQ((*review)->Answer, "未发现严重问题");
  EXPECT_EQ(router->Calls().back().messages.at(1).content, "请审查以下代码变更：\n\n```go\ndiff\n```");
}

}  // namespace
}  // namespace tovarin::agent
