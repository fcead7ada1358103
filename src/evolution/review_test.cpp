/*
 * Checks the path from a finished chat turn to an evolution run: counting the user's turns, asking
 * the model on a threshold turn, and starting the run in the background. The fixture joins the
 * reviewer, trigger and observer to a scripted model, a fake clock and an engine that only counts.
 * A test queues the model's answer before the turn that asks for it, then waits on the engine,
 * because the run ends in its own time.
 */
#include "evolution/review.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "common/record.hpp"
#include "evolution/testing.hpp"
#include "storage/evolution_meta_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLLMClient;
using testing::Step;

// An engine that only counts the runs it is asked for; a run may be held
// until the test lets it go.
class CountingEngine final : public EvolutionEngine {
 public:
  Result<std::vector<Skill>> Evolve(const Context& ctx) override {
    std::unique_lock lk(mu);
    ++runs;
    cv.notify_all();
    // Waiting gives up mu, so the test can still call AwaitRuns and Release while the run is held.
    cv.wait(lk, [&] { return !hold; });
    // Read after the hold, so a cancel made while the run was held shows up here.
    ended_cancelled = ctx.Done();
    ++finished;
    cv.notify_all();
    return std::vector<Skill>{};
  }
  Result<EvolutionStats> GetStats(const Context&) override { return EvolutionStats{}; }
  Status Observe(const Context&, const std::string&, const std::string&, const SortedJson&) override { return Ok(); }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }

  bool AwaitFinished(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return finished >= n; });
  }
  bool AwaitRuns(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return runs >= n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // A test sets this without the lock, so it must do so before the turn that starts a run.
  bool hold = false;
  int runs = 0;
  int finished = 0;
  bool ended_cancelled = false;
};

// Remembers the counts it is asked about and never fires.
class RecordingTrigger final : public EvolveTrigger {
 public:
  bool ShouldEvolve(const Context&, const ReviewInput&, int64_t n) override {
    std::lock_guard lk(mu);
    counts.insert(n);
    return false;
  }
  std::mutex mu;
  // Keeps duplicates, so a count handed out twice is visible to the test.
  std::multiset<int64_t> counts;
};

ReviewInput Turn(std::string user = "u1") {
  return ReviewInput{.user_id = std::move(user), .message = "怎么写周报", .response = "先列要点", .session_id = "c1"};
}

class ReviewTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    clock = std::make_shared<FakeClock>();
    client = std::make_shared<ScriptedLLMClient>(clock);
    trigger = NewSemanticTrigger(client, 5);
    // The client's delays and the judge's limit must share one clock, or a single Advance could
    // not play one against the other.
    trigger->WithClock(clock);
    engine = std::make_shared<CountingEngine>();
    observer = NewSimpleObserver(clock);
    reviewer = NewTurnReviewer(observer, nullptr, trigger, engine, {});
    reviewer->WithTasks(&tasks).WithClock(clock);
  }
  void TearDown() override {
    // A test that stops at a failed assertion may leave a run held; it has to be let go before
    // Stop waits for it.
    engine->Release();
    (void)tasks.Stop(5s);
    DBFixture::TearDown();
  }

  // The reviewer is given a raw pointer to this group; declared before the reviewer, the group is
  // destroyed after it.
  TaskGroup tasks{"review-test"};
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<ScriptedLLMClient> client;
  std::shared_ptr<SemanticTrigger> trigger;
  std::shared_ptr<CountingEngine> engine;
  std::shared_ptr<SimpleObserver> observer;
  std::shared_ptr<TurnReviewerImpl> reviewer;
};

TEST_F(ReviewTest, OnlyTheFifthTurnAsksAndAYesStartsARun) {
  client->Push(Step::Answer("YES 这是可复用的方法"));
  for (int turn = 1; turn <= 4; ++turn) reviewer->ReviewTurn(Context(), Turn());
  EXPECT_EQ(client->CallCount(), 0u);
  reviewer->ReviewTurn(Context(), Turn());
  EXPECT_EQ(client->CallCount(), 1u);
  ASSERT_TRUE(engine->AwaitFinished(1));
  reviewer->ReviewTurn(Context(), Turn());
  EXPECT_EQ(client->CallCount(), 1u);
  EXPECT_EQ(reviewer->GetTurnCount("u1"), 6);
  EXPECT_EQ(reviewer->GetTurnCount("nobody"), 0);

  // The turn's observation: merged per user, carrying the latest count.
  auto obs = observer->Collect(Context());
  ASSERT_EQ(obs->size(), 1u);
  EXPECT_EQ((*obs)[0].action, "chat_turn");
  EXPECT_EQ((*obs)[0].context, (SortedJson{{"duration", 0}, {"session_id", "c1"}, {"tokens", 0}, {"turn_count", 6}}));
}

TEST_F(ReviewTest, TheVerdictOnTheTenthTurn) {
  struct Case {
    const char* name;
    Step step;
    bool want;
  };
  // Only the beginning of an answer counts, so "nothing here" reads as a no, while "maybe", a
  // blank answer and a failed call give no verdict and fall back to yes.
  const std::vector<Case> cases = {
      {"否", Step::Answer("否，只是闲聊"), false},
      {"No.", Step::Answer("No. 普通问答"), false},
      {"nothing", Step::Answer("nothing here"), false},
      {"yes with reason", Step::Answer("  yes 可复用的排查流程"), true},
      {"是", Step::Answer("是"), true},
      {"maybe", Step::Answer("maybe"), true},
      {"blank", Step::Answer("  \n"), true},
      {"error", Step::Fail("gateway 502"), true},
  };
  for (const auto& c : cases) {
    client->Push(c.step);
    EXPECT_EQ(trigger->ShouldEvolve(Context(), Turn(), 10), c.want) << c.name;
  }
  // Zero is a multiple of the threshold 5 but must not fire; the call count below shows that the
  // model was not asked either.
  EXPECT_FALSE(trigger->ShouldEvolve(Context(), Turn(), 0));
  EXPECT_EQ(client->CallCount(), cases.size());

  // Outliving the 15 s limit also says yes.
  client->Push(Step::Delay(20s, "no"));
  auto verdict = std::async(std::launch::async, [&] { return trigger->ShouldEvolve(Context(), Turn(), 10); });
  // The clock may move only once the call is waiting on it; advanced too early, the 15 s could be
  // spent before the wait begins and get() would hang. The scripted "no" needs 20 s, so a yes can
  // come only from the limit.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(15s);
  EXPECT_TRUE(verdict.get());

  // No model: the threshold alone decides; a threshold below 1 counts as 1.
  EXPECT_TRUE(NewSemanticTrigger(nullptr, 0)->ShouldEvolve(Context(), Turn(), 7));
}

TEST(ParseSemanticVerdict, QuotesAnUnreadableAnswerCut) {
  EXPECT_TRUE(*parseSemanticVerdict("TRUE"));
  EXPECT_FALSE(*parseSemanticVerdict("False"));
  auto bad = parseSemanticVerdict(" maybe \"so\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(semantic trigger: unparseable LLM verdict: "maybe \"so\"")");
  // The two Chinese characters take 3 bytes each in UTF-8, so with 74 of the 100 x's the quoted
  // part is 80 bytes long before the ellipsis.
  const std::string long_text = "可能" + std::string(100, 'x');
  EXPECT_EQ(parseSemanticVerdict(long_text).error().message(),
            "semantic trigger: unparseable LLM verdict: \"可能" + std::string(74, 'x') + "…\"");
}

TEST_F(ReviewTest, LongTextsReachTheModelCutAndStillEncode) {
  std::string message;
  while (message.size() < 3000) message += "汉";  // 3000 bytes; 2000 cuts a character
  client->Push(Step::Answer("no"));
  ReviewInput in = Turn();
  in.message = message;
  EXPECT_FALSE(trigger->ShouldEvolve(Context(), in, 5));
  const auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  EXPECT_EQ(calls[0].route, "evolution");
  EXPECT_EQ(calls[0].bill_source, "system:evolution");
  EXPECT_DOUBLE_EQ(req.temperature, 0.2);
  EXPECT_EQ(req.max_tokens, 100);
  EXPECT_EQ((*req.messages)[0].content,
            "你是进化引擎的语义筛选器。判断下面这轮用户与助手的对话中，是否出现了「换个人从零还得再踩一遍坑」的"
            "可复用方法/套路/工作流。\n只输出一行：yes 或 no（小写），后面跟一个空格和一句话理由（≤30字）。"
            "不要输出其他任何内容。");
  // 2000 bytes are 666 whole characters of 3 bytes and 2 bytes of the next, so the expected text
  // holds a broken character, and the request must still encode to JSON that parses.
  EXPECT_EQ((*req.messages)[1].content, "用户输入：" + message.substr(0, 2000) + "…\n\n助手回复：先列要点");
  auto reparsed = ParseJson(Dump(ToJson(req)));
  ASSERT_TRUE(reparsed) << ErrText(reparsed);
}

TEST_F(ReviewTest, AStoredCountCarriesOnAfterARestart) {
  auto store = storage::NewEvolutionMetaRepository(db_, {});
  // With 9 stored, the next turn is the tenth and asks the model; a count started afresh would be
  // 1 and ask nothing.
  ASSERT_TRUE(store->SaveTurnCount(Context(), "u1", 9));
  reviewer->WithTurnCountStore(store);
  client->Push(Step::Answer("yes"));
  reviewer->ReviewTurn(Context(), Turn());
  EXPECT_EQ(reviewer->GetTurnCount("u1"), 10);
  EXPECT_EQ((*store->LoadTurnCounts(Context()))["u1"], 10);
  EXPECT_EQ(client->CallCount(), 1u);
  ASSERT_TRUE(engine->AwaitFinished(1));
}

TEST_F(ReviewTest, TheRunOutlivesTheReviewsContext) {
  engine->hold = true;
  client->Push(Step::Answer("yes"));
  auto [ctx, cancel] = WithCancel(Context());
  for (int i = 0; i < 5; ++i) reviewer->ReviewTurn(ctx, Turn());
  // Makes sure the run is already held inside Evolve, so that the cancel falls in the middle of
  // it.
  ASSERT_TRUE(engine->AwaitRuns(1));
  cancel();
  engine->Release();
  ASSERT_TRUE(engine->AwaitFinished(1));
  EXPECT_FALSE(engine->ended_cancelled);
}

TEST_F(ReviewTest, ConcurrentTurnsOfOneUserGetConsecutiveCounts) {
  auto recording = std::make_shared<RecordingTrigger>();
  auto r = NewTurnReviewer(nullptr, nullptr, recording, engine, {});
  r->WithTurnCountStore(storage::NewEvolutionMetaRepository(db_, {}));
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.wait();
      r->ReviewTurn(Context(), Turn());
    });
  }
  go.count_down();
  for (auto& t : threads) t.join();
  // Each count from 1 to 8 must appear exactly once; the order in which the threads got them does
  // not matter.
  EXPECT_EQ(recording->counts, (std::multiset<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace tovarin::evolution
