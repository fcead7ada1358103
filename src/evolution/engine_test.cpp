/*
 * Exercises the engine against real skill and meta repositories, with a scripted model and a fake
 * clock in place of the slow or unpredictable parts. The fixture wires one engine, and tests drive
 * it by adding interactions and then calling tick or Evolve directly, or by starting the loop and
 * advancing the clock. Loop tests must wait for the loop to sleep before they advance time, and
 * for a signal from the repository or the model before they check results, because the loop runs
 * in another task.
 */
#include "evolution/engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/lifecycle.hpp"
#include "evolution/review.hpp"
#include "evolution/testing.hpp"
#include "storage/evolution_meta_repository.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLLMClient;
using testing::Step;

// The real meta repository, telling the test of every reset to 0.
class WatchedMeta final : public EvolutionMetaRepository {
 public:
  explicit WatchedMeta(std::shared_ptr<storage::EvolutionMetaRepository> inner) : inner_(std::move(inner)) {}
  Result<EvolutionMeta> Load(const Context& ctx) override { return inner_->Load(ctx); }
  Status Save(const Context& ctx, const EvolutionMeta& m) override { return inner_->Save(ctx, m); }
  Status TouchTurnCount(const Context& ctx, const std::string& u, int64_t n) override {
    return inner_->TouchTurnCount(ctx, u, n);
  }
  Status TouchInteraction(const Context& ctx, int64_t n, const Time& t) override {
    // The write goes first, so a test woken by the reset already finds 0 in the row.
    auto st = inner_->TouchInteraction(ctx, n, t);
    std::lock_guard lk(mu_);
    if (n == 0) ++resets_;
    cv_.notify_all();
    return st;
  }
  bool AwaitReset() {
    std::unique_lock lk(mu_);
    // The predicate also accepts a reset that happened before the wait began. The 10 seconds are
    // real time, not the fake clock's.
    return cv_.wait_for(lk, 10s, [&] { return resets_ > 0; });
  }

 private:
  std::shared_ptr<storage::EvolutionMetaRepository> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int resets_ = 0;
};

std::string SkillAnswer(const std::string& name) {
  return R"({"name":")" + name + R"(","description":"d","prompt":"p"})";
}

class EngineTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    clock = std::make_shared<FakeClock>();
    skills = storage::NewSkillRepository(db_, {});
    meta_repo = storage::NewEvolutionMetaRepository(db_, {});
    meta = std::make_shared<WatchedMeta>(meta_repo);
    client = std::make_shared<ScriptedLLMClient>(clock);
    observer = NewSimpleObserver(clock);
    engine = Build();
  }
  void TearDown() override {
    // The loop is cancelled and its group joined before the database fixture goes down, since a
    // running tick still uses the repositories.
    if (engine) (void)engine->Stop();
    (void)tasks.Stop(5s);
    DBFixture::TearDown();
  }
  std::shared_ptr<EvolutionEngineImpl> Build() {
    // Leaves min_observations at 0, so the constructor's default of 10 applies. Repositories,
    // observer and clock are shared by each engine built here, which lets a second one stand for a
    // restarted process.
    auto e = NewEvolutionEngine(EvolutionConfig{.interval = 100, .cooldown = 5min}, skills, NewMemoryLessonEngine());
    e->WithObserver(observer)
        .WithMiner(NewFrequencyPatternMiner(5, 1))
        .WithGenerator(NewLLMSkillGenerator(client, skills))
        .WithGate(NewSimpleConstitutionGate(skills))
        .WithPersistence(meta)
        .WithClock(clock)
        .WithTasks(&tasks);
    return e;
  }
  // n interactions of distinct users for each action, so nothing merges.
  void Interact(const std::vector<std::string>& actions, int users) {
    // A failed assertion in here leaves only this helper; the calling test carries on.
    for (const auto& a : actions) {
      for (int u = 0; u < users; ++u) ASSERT_TRUE(engine->Observe(Context(), "u" + std::to_string(u), a, {}));
    }
  }
  EvolutionMeta Row() {
    // Reads the repository directly, so the tests see what was stored and not the engine's memory.
    auto m = meta_repo->Load(Context());
    EXPECT_TRUE(m) << ErrText(m);
    return m ? *m : EvolutionMeta{};
  }

  // Declared before the engine and so destroyed after it, as the engine keeps a plain pointer to
  // this group.
  TaskGroup tasks{"evolution-test"};
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<storage::SkillRepository> skills;
  std::shared_ptr<storage::EvolutionMetaRepository> meta_repo;
  std::shared_ptr<WatchedMeta> meta;
  std::shared_ptr<ScriptedLLMClient> client;
  std::shared_ptr<SimpleObserver> observer;
  std::shared_ptr<EvolutionEngineImpl> engine;
};

TEST_F(EngineTest, ConstructorDefaultsTheObservationMinimums) {
  EXPECT_EQ(engine->Config().min_observations, 10);
  EXPECT_EQ(engine->Config().min_observations_tool, 50);
  EXPECT_EQ(engine->Config().interval, 100);
}

TEST_F(EngineTest, ATickRunsOnlyFromTheIntervalOnAndResetsTheCount) {
  client->SetDefault(Step::Answer(SkillAnswer("s")));
  // One short of the interval of 100, so the tick must neither collect nor reset.
  Interact({"a"}, 99);
  engine->tick(Context());
  EXPECT_EQ(client->CallCount(), 0u);
  EXPECT_EQ(observer->Len(), 99u);
  EXPECT_EQ(Row().interaction_count, 99);

  // The count kept from the first tick makes this the 100th interaction. A single "b" is too rare
  // for the miner, which leaves "a" as the one pattern.
  Interact({"b"}, 1);
  engine->tick(Context());
  EXPECT_EQ(observer->Len(), 0u);
  EXPECT_EQ(engine->GetStats(Context())->interaction_count, 0);
  EXPECT_EQ(Row().interaction_count, 0);
  EXPECT_EQ(client->CallCount(), 1u);  // the one pattern, "a"
}

TEST_F(EngineTest, TheLoopTicksEveryCooldownOnTheClock) {
  client->SetDefault(Step::Answer(SkillAnswer("s")));
  ASSERT_TRUE(engine->Start(Context()));
  EXPECT_EQ(engine->Start(Context()).error().message(), "evolution engine already started");
  Interact({"a"}, 100);
  // Without this wait the clock could move before the loop computes its first deadline, which
  // would then lie 5 minutes beyond the advanced time.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5min);
  ASSERT_TRUE(meta->AwaitReset());
  EXPECT_EQ(Row().interaction_count, 0);
  EXPECT_EQ(client->CallCount(), 1u);
  ASSERT_TRUE(engine->Stop());
  // A second Stop finds nothing started and still succeeds.
  ASSERT_TRUE(engine->Stop());
  EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s));
}

TEST_F(EngineTest, RunsHonourTheMinimumAndTheCooldown) {
  client->SetDefault(Step::Answer(SkillAnswer("s")));
  // Below the default minimum of 10, so Evolve returns before it collects.
  Interact({"a"}, 9);
  EXPECT_TRUE(engine->Evolve(Context())->empty());
  EXPECT_EQ(observer->Len(), 9u);  // nothing collected

  // Brings the count to 14. The nine "a" observations are still buffered, so both actions reach
  // the miner's threshold of 5.
  Interact({"b"}, 5);
  auto first = engine->Evolve(Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);  // patterns "a" and "b"

  Interact({"c"}, 5);
  // One minute short of the cooldown, while the count is already high enough, so only the cooldown
  // can stop this run.
  clock->Advance(4min);
  EXPECT_TRUE(engine->Evolve(Context())->empty());
  EXPECT_EQ(observer->Len(), 5u);  // the buffer stays for the next run
}

TEST_F(EngineTest, ARunWithoutPatternsEmptiesTheBufferAndKeepsTheLastTime) {
  // Twelve interactions pass the minimum, but each action occurs once, so nothing is frequent
  // enough to be a pattern.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(engine->Observe(Context(), "u", "action-" + std::to_string(i), {}));
  EXPECT_TRUE(engine->Evolve(Context())->empty());
  EXPECT_EQ(observer->Len(), 0u);
  EXPECT_TRUE(engine->GetStats(Context())->last_evolution.IsZero());
  EXPECT_EQ(client->CallCount(), 0u);
}

TEST_F(EngineTest, AGeneratorErrorOrAGateRefusalDropsOnlyThatPattern) {
  // The answers are used in order, one for each pattern: the first fails in the generator, the
  // second is refused, and the third shows that the run went on.
  client->Push(Step::Fail("model down"));
  client->Push(Step::Answer(R"({"name":"bad","description":"rm -rf /"})"));
  client->Push(Step::Answer(SkillAnswer("good")));
  Interact({"a", "b", "c"}, 5);
  auto got = engine->Evolve(Context());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "good");
  EXPECT_EQ((*got)[0].status, "active");
  EXPECT_EQ(skills->Get(Context(), (*got)[0].id)->status, "active");
  // All three patterns count, although one skill came out.
  EXPECT_EQ(engine->GetStats(Context())->patterns_discovered, 3);
}

TEST_F(EngineTest, TotalsPersistAcrossRunsAndARestart) {
  int n = 0;
  client->SetDefault(Step::Answer(""));
  for (int run = 0; run < 2; ++run) {
    client->Push(Step::Answer(SkillAnswer("skill-" + std::to_string(n++))));
    client->Push(Step::Answer(SkillAnswer("skill-" + std::to_string(n++))));
    Interact({"a", "b"}, 5);
    auto got = engine->Evolve(Context());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    // Exactly the cooldown, which is enough for the second run to go ahead.
    clock->Advance(5min);
  }
  const auto stats = engine->GetStats(Context());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->skills_generated_total, 4);
  EXPECT_EQ(stats->patterns_discovered_total, 4);
  EXPECT_EQ(stats->skills_active, 4);
  EXPECT_EQ(Row().skills_generated_total, 4);

  // Observed 5 minutes after the last run, so the two restored times differ and a mix-up between
  // them would show.
  Interact({"x"}, 3);
  const Time last_evolution = stats->last_evolution;
  const Time last_observed = engine->GetStats(Context())->last_observed_at;
  auto restarted = Build();
  ASSERT_TRUE(restarted->LoadMeta(Context()));
  const auto after = restarted->GetStats(Context());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_evolution, last_evolution);
  EXPECT_EQ(after->last_observed_at, last_observed);
  // Two runs of 2 actions by 5 users give 20, and the three "x" make 23. Calling Evolve directly
  // does not reset the count; only a tick does.
  EXPECT_EQ(after->interaction_count, 23);
  EXPECT_EQ(after->skills_generated, 0);
  EXPECT_EQ(after->skills_generated_total, 4);
}

TEST_F(EngineTest, TheOrderedStopJoinsTheLoopAndAReviewsRunBeforeTheDatabaseCloses) {
  // Both runs block in the model until their context ends.
  client->SetDefault(Step::Block());
  engine->WithTasks(nullptr);  // the process group, as the runner wires it
  auto reviewer = NewTurnReviewer(observer, nullptr, NewSemanticTrigger(nullptr, 1), engine, {});
  // Starts at a value the group would not report, so the final check also fails if the close step
  // never ran.
  std::atomic<size_t> running_at_close{999};
  {
    Lifecycle life;
    ASSERT_TRUE(life.Add("database", nullptr, [this, &running_at_close](SteadyTime) {
      running_at_close = ProcessTasks().Running();
      return db_->Close();
    }));
    // Added after the database and expected to stop before it, so that no run is left when the
    // database closes.
    ASSERT_TRUE(life.Add("background tasks", nullptr, [](SteadyTime d) { return ProcessTasks().Stop(d); }));

    ASSERT_TRUE(engine->Start(Context()));
    Interact({"a"}, 100);
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(5min);
    ASSERT_TRUE(client->AwaitCalls(1));  // the loop's run, in the model
    // Possible while the first run is blocked, because Evolve holds no lock during the model call.
    // That run has already taken the "a" observations, and it has not set its end time, so the
    // review's run meets no cooldown and finds only the five "b".
    Interact({"b"}, 5);
    reviewer->ReviewTurn(Context(), ReviewInput{.user_id = "u"});
    ASSERT_TRUE(client->AwaitCalls(2));  // the review's run, in the model
    EXPECT_EQ(ProcessTasks().Running(), 2u);

    ASSERT_TRUE(life.Stop(std::chrono::steady_clock::now() + 20s));
  }
  // Zero means both blocked runs had ended before the close step began.
  EXPECT_EQ(running_at_close.load(), 0u);
  EXPECT_TRUE(db_->Closed());
  ::tovarin::detail::ResetProcessTasksForTesting();
}

}  // namespace
}  // namespace tovarin::evolution
