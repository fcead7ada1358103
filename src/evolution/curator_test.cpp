/*
 * Tests the curator against a real skill repository on a test database, with time, model answers
 * and optimiser results under the test's control. The fixture wraps the repository in a store that
 * can refuse chosen calls and counts full scans, and tests write and read rows through the
 * repository directly, past those refusals. Loop tests wait for a sleeper, advance the fake clock
 * and then wait for the scan count, so they do not depend on real delays. Tests that publish to
 * the end use a clock whose sleeps return at once, since the deployment waits between its stages.
 */
#include "evolution/curator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/text.hpp"
#include "evolution/testing.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::evolution {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLLMClient;
using testing::Step;

// The real repository, with failures to order and a count of full scans.
class ObservedStore final : public SkillCuratorStore {
 public:
  explicit ObservedStore(std::shared_ptr<storage::SkillRepository> repo) : repo_(std::move(repo)) {}

  Status Delete(const Context& ctx, const std::string& id) override { return repo_->Delete(ctx, id); }
  Result<Skill> Get(const Context& ctx, const std::string& id) override { return repo_->Get(ctx, id); }
  Result<std::vector<Skill>> GetLineage(const Context& ctx, const std::string& id) override {
    return repo_->GetLineage(ctx, id);
  }
  Status IncrementUsage(const Context& ctx, const std::string& id) override { return repo_->IncrementUsage(ctx, id); }
  Result<std::vector<Skill>> ListSkills(const Context& ctx, const std::string& tenant, const std::string& category,
                                        const std::string& status, int64_t limit, int64_t offset) override {
    return repo_->ListSkills(ctx, tenant, category, status, limit, offset);
  }
  Result<Skill> Save(const Context& ctx, const Skill& s) override { return repo_->Save(ctx, s); }
  Status Update(const Context& ctx, const std::string& id, const std::string& name, const std::string& description,
                const std::string& definition) override {
    return repo_->Update(ctx, id, name, description, definition);
  }
  Status UpdateReviewStatus(const Context& ctx, const std::string& id, const std::string& review) override {
    return repo_->UpdateReviewStatus(ctx, id, review);
  }
  Status UpdateStatus(const Context& ctx, const std::string& id, const SkillStatus& status) override {
    // Refuses by id and target status together, so "t1/pending_merge" still lets t1 be archived.
    // The refusal comes before the repository call, so the stored status stays unchanged.
    if (fail_status_for.contains(id + "/" + status)) return Fail("status refused");
    return repo_->UpdateStatus(ctx, id, status);
  }
  Result<std::vector<Skill>> ScanAll(const Context& ctx) override {
    // Counted after the read, so a waiter knows that the listing is done. The rest of that curator
    // scan may still be running.
    auto out = repo_->ScanAll(ctx);
    std::lock_guard lk(mu_);
    ++scans_;
    cv_.notify_all();
    return out;
  }
  Result<std::vector<Skill>> ScanHot(const Context& ctx, int64_t min_usage) override {
    return repo_->ScanHot(ctx, min_usage);
  }
  Result<std::vector<Skill>> ScanStale(const Context& ctx, const Time& before) override {
    if (fail_stale) return Fail("stale scan refused");
    return repo_->ScanStale(ctx, before);
  }

  // n is the total since the store was made, not the number of further scans. Scans that ended
  // before the call count as well, and false means that 10 s of real time went by.
  bool AwaitScans(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return scans_ >= n; });
  }
  int Scans() {
    std::lock_guard lk(mu_);
    return scans_;
  }

  std::set<std::string> fail_status_for;  // "id/status"
  bool fail_stale = false;

 private:
  std::shared_ptr<storage::SkillRepository> repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  int scans_ = 0;
};

// Time that moves at once: sleeps end immediately unless the context has.
class InstantClock final : public Clock {
 public:
  Time Now() override { return base_.Now(); }
  SteadyTime SteadyNow() override { return base_.SteadyNow(); }
  // True means the context ended, which is how the curator's loop reads it. Otherwise time moves
  // by d first, so code that looks at Now after a sleep sees the wait as having happened.
  bool Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) return true;
    base_.Advance(d);
    return false;
  }

 private:
  FakeClock base_;
};

// A store with the skill operations only.
class PlainStore final : public SkillStore {
 public:
  // The answers here hardly matter: the cast to SkillCuratorStore fails, so the curator does not
  // keep this store.
  Status Delete(const Context&, const std::string&) override { return Ok(); }
  Result<Skill> Get(const Context&, const std::string&) override { return Fail("none"); }
  Result<std::vector<Skill>> GetLineage(const Context&, const std::string&) override { return Fail("none"); }
  Status IncrementUsage(const Context&, const std::string&) override { return Ok(); }
  Result<std::vector<Skill>> ListSkills(const Context&, const std::string&, const std::string&, const std::string&,
                                        int64_t, int64_t) override {
    return std::vector<Skill>{};
  }
  Result<Skill> Save(const Context&, const Skill& s) override { return s; }
  Status Update(const Context&, const std::string&, const std::string&, const std::string&,
                const std::string&) override {
    return Ok();
  }
  Status UpdateReviewStatus(const Context&, const std::string&, const std::string&) override { return Ok(); }
  Status UpdateStatus(const Context&, const std::string&, const SkillStatus&) override { return Ok(); }
};

// Answers a fixed list of generations.
class FixedOptimizer final : public SkillOptimizer {
 public:
  Result<std::vector<Skill>> Optimize(const Context&, const Skill* skill, const std::vector<FitnessCase>& train,
                                      const std::vector<FitnessCase>& holdout, int iterations) override {
    // What was passed in is noted before the error return, so the error case can check it too.
    seen_train = train.size();
    seen_holdout = holdout.size();
    seen_iterations = iterations;
    if (error) return Fail(*error);
    // The starting skill comes first, so n prompts give n + 1 generations and an empty list gives
    // exactly one.
    std::vector<Skill> out{*skill};
    for (const auto& p : prompts) {
      Skill g = *skill;
      g.id.clear();
      g.pattern = p;
      out.push_back(g);
    }
    return out;
  }
  std::vector<std::string> prompts;
  std::optional<std::string> error;
  size_t seen_train = 0, seen_holdout = 0;
  int seen_iterations = 0;
};

// Gives each test its own repository, clock, log and task group. Make can be called several times
// in a test, and the curators it builds share all of these.
class Curator : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewSkillRepository(db_, logging::Logger());
    store = std::make_shared<ObservedStore>(repo);
  }
  // Loops are stopped before the base fixture tears down, because a running loop may still use the
  // store.
  void TearDown() override {
    (void)tasks.Stop(5s);
    DBFixture::TearDown();
  }

  // Without a clock argument the curator gets the fixture's fake clock, where time stands still
  // until the test advances it.
  std::shared_ptr<SkillCurator> Make(std::shared_ptr<ports::LLMClient> llm = nullptr,
                                     std::shared_ptr<SkillOptimizer> optimizer = nullptr,
                                     std::shared_ptr<Clock> c = nullptr) {
    return NewSkillCuratorWithOptimizer(store, std::move(llm), std::move(optimizer),
                                        logging::NewCaptureLogger(cap), c ? c : clock, &tasks);
  }
  // Stores an active skill whose prompt contains its id, so "h" gets "旧提示 h", a value that a later
  // test relies on. A last use left out is the zero time.
  Skill Put(const std::string& id, const std::string& name, std::vector<std::string> tags = {},
            int64_t usage = 0, Time last_used = Time()) {
    Skill s;
    s.id = id;
    s.name = name;
    s.tags = std::move(tags);
    s.type = "template";
    s.status = "active";
    s.pattern = "旧提示 " + id;
    s.usage_count = usage;
    s.last_used_at = last_used;
    auto saved = repo->Save(Context(), s);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved.value_or(s);
  }
  std::string StatusOf(const std::string& id) {
    auto s = repo->Get(Context(), id);
    return s ? s->status : "<missing>";
  }
  // Finds the children of a skill whatever their status, drafts included, among the first 100
  // skills listed.
  std::vector<Skill> VersionsOf(const std::string& parent) {
    std::vector<Skill> out;
    auto all = repo->ListSkills(Context(), "", "", "", 100, 0);
    EXPECT_TRUE(all);
    for (const auto& s : *all) {
      if (s.parent_id == parent) out.push_back(s);
    }
    return out;
  }

  std::shared_ptr<storage::SkillRepository> repo;
  std::shared_ptr<ObservedStore> store;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Declared last and so destroyed first, ahead of the clock, store and log that its tasks may
  // use.
  TaskGroup tasks{"curator-test"};
};

TEST_F(Curator, StartStopAndFreshLoops) {
  auto curator = Make();
  EXPECT_TRUE(curator->Stop());  // never started: nothing to do
  EXPECT_FALSE(cap->Contains("curator stopped"));

  ASSERT_TRUE(curator->Start(Context(), 1h));
  auto again = curator->Start(Context(), 1h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "curator already started");
  // The loop works out its first tick from the clock before it sleeps. Advancing earlier would
  // push that tick another hour away, and the scan awaited below would not come.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(store->Scans(), 0);  // the first scan is one interval away
  clock->Advance(1h);
  ASSERT_TRUE(store->AwaitScans(1));

  ASSERT_TRUE(curator->Stop());
  EXPECT_TRUE(curator->Stop());
  // Stop does not wait, so the test does. Otherwise the sleeper awaited after the restart could be
  // the old loop's.
  EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 5s));  // the loop ended
  // Stop was called three times so far, but just the call that ended a started curator writes the
  // line.
  EXPECT_EQ(cap->Find({"curator stopped"}).size(), 1u);

  ASSERT_TRUE(curator->Start(Context(), 2h));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(2h);
  ASSERT_TRUE(store->AwaitScans(2));
  // One task shows that the first loop did not come back to life with the second start.
  EXPECT_EQ(tasks.Running(), 1u);
  ASSERT_TRUE(curator->Stop());
  EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 5s));
  // One completed scan for each of the two loops. Waiting for the group first ensures that the
  // second line has been written.
  EXPECT_EQ(cap->Find({"curator scan completed", "\"archived\":0"}).size(), 2u);
}

TEST_F(Curator, NonPositiveIntervalsScanEverySixHours) {
  for (Duration interval : {Duration(0), -Duration(1h)}) {
    auto curator = Make();
    // Both rounds share one store, so the second begins with the first one's scan already counted.
    const int before = store->Scans();
    ASSERT_TRUE(curator->Start(Context(), interval));
    ASSERT_TRUE(clock->AwaitSleepers(1));
    // Stops one second short, at 5:59:59, to show that the default is not shorter; the last second
    // then brings the scan.
    clock->Advance(6h - 1s);
    EXPECT_EQ(store->Scans(), before);
    clock->Advance(1s);
    ASSERT_TRUE(store->AwaitScans(before + 1));
    ASSERT_TRUE(curator->Stop());
    ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 5s));
  }
}

TEST_F(Curator, AStoreWithoutScansWarnsOnceAndReportsNothing) {
  auto curator = NewSkillCuratorWithOptimizer(std::make_shared<PlainStore>(), nullptr, nullptr,
                                              logging::NewCaptureLogger(cap), clock, &tasks);
  // The warning comes from building the curator, not from scanning, so two scans still leave one
  // line.
  for (int i = 0; i < 2; ++i) {
    auto report = curator->ScanAndCurate(Context());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->archived.empty() && report->merged.empty() && report->improved.empty() &&
                report->errors.empty());
  }
  auto warned = cap->Find({"curator: store does not implement SkillCuratorStore, scans will be no-ops", "store_type",
                           "PlainStore"});
  EXPECT_EQ(warned.size(), 1u);
}

TEST_F(Curator, StaleAndDuplicateRulesWithoutAModel) {
  // The fake clock does not move during this test, so the curator computes the very same cutoff. A
  // skill last used exactly then stays active, and one used a second earlier is archived.
  const Time cutoff = clock->Now().Add(-kCuratorStaleAge);
  Put("edge", "边界 技能", {}, 1, cutoff);
  Put("old", "过期 技能", {}, 1, cutoff.Add(-1s));
  // Similarity exactly 0.8: both stay.
  Put("p1", "a b c d e");
  Put("p2", "a b c d");
  // Three alike, by case and spacing and tags: the first two are marked.
  Put("t1", "日报  Generator", {"daily"});
  // All three reduce to the same words, 日报, generator and daily, so each pair has similarity 1.
  Put("t2", "日报 generator", {"DAILY"});
  Put("t3", " 日报 GENERATOR ", {"daily"});
  // Fifty uses would make it hot, but there is no model, so it is not improved. Its zero last-use
  // time does not make it stale either.
  Put("hot", "热门", {}, 50);

  auto curator = Make();
  auto report = curator->ScanAndCurate(Context());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->archived, std::vector<std::string>{"old"});
  EXPECT_EQ(report->merged, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(report->improved.empty());
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(StatusOf("old"), "archived");
  EXPECT_EQ(StatusOf("edge"), "active");
  EXPECT_EQ(StatusOf("p1"), "active");
  EXPECT_EQ(StatusOf("t2"), "pending_merge");
  EXPECT_EQ(StatusOf("t3"), "active");
  EXPECT_EQ(StatusOf("hot"), "active");
}

TEST_F(Curator, FailuresBecomeReportLinesAndTheScanGoesOn) {
  Put("t1", "同名");
  Put("t2", "同名");
  Put("t3", "同名");
  // A refused stale scan adds its line first, and the duplicate scan still runs after it. Without
  // a model the hot scan adds nothing.
  store->fail_stale = true;
  store->fail_status_for = {"t1/pending_merge"};
  auto report = Make()->ScanAndCurate(Context());
  ASSERT_TRUE(report);
  // t1 fails twice (once per similar skill), t2 is still marked.
  EXPECT_EQ(report->errors, (std::vector<std::string>{"scanStale: stale scan refused", "merge t1: status refused",
                                                      "merge t1: status refused"}));
  EXPECT_EQ(report->merged, std::vector<std::string>{"t2"});
}

TEST(CuratorSimilarity, Table) {
  const auto skill = [](std::string name, std::vector<std::string> tags = {}) {
    Skill s;
    s.name = std::move(name);
    s.tags = std::move(tags);
    return s;
  };
  struct Case {
    Skill a, b;
    double want;
  };
  // Blank names and tags give empty sets and so 0. The third and fourth rows show that case,
  // repeated spaces, the wide space U+3000 and a tag repeating a word of the name make no
  // difference. The last row shares b out of a, b and c, hence one third.
  const Case cases[] = {
      {skill(""), skill(""), 0},
      {skill("  ", {" "}), skill("", {}), 0},
      {skill("Weekly  Report"), skill("weekly report"), 1},
      {skill("ÄRGER\u3000Bericht"), skill("ärger bericht", {"BERICHT"}), 1},
      {skill("a b c d e"), skill("a b c d"), 0.8},
      {skill("a", {"b"}), skill("c"), 0},
      {skill("a b"), skill("b c"), 1.0 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(jaccardSimilarity(c.a, c.b), c.want) << c.a.name << " / " << c.b.name;
  }
  // The tab splits words like a space, and three spellings of go leave a single entry.
  EXPECT_EQ(tokenizeSkill(skill("Go\tgo", {"GO x"})), (std::set<std::string>{"go", "x"}));
}

// The threshold is exclusive: ten uses are not enough, eleven are.
TEST_F(Curator, HotSkillsAreImprovedOnlyAboveTenUses) {
  Put("ten", "十次", {}, 10);
  Put("eleven", "十一次", {}, 11);
  auto llm = std::make_shared<ScriptedLLMClient>();
  // Trimming removes the wide space as well, so the answer is empty. The skill still counts as
  // improved, because the attempt raised no error.
  llm->SetDefault(Step::Answer(" \n\u3000"));  // nothing to publish
  auto report = Make(llm)->ScanAndCurate(Context());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->improved, std::vector<std::string>{"eleven"});
  // A single call proves that the skill with ten uses was not sent to the model.
  EXPECT_EQ(llm->CallCount(), 1u);
  EXPECT_TRUE(VersionsOf("eleven").empty());
}

TEST_F(Curator, SingleShotPublicationAndTheNextScan) {
  // Built by hand rather than with Put, because the test needs a description, a tool definition
  // and an empty pattern. The empty pattern is why the expected request below ends right after its
  // last label.
  Skill parent;
  parent.id = "gen";
  parent.name = "生成的技能";
  parent.description = "描述";
  parent.type = "llm_generated";
  parent.status = "active";
  parent.usage_count = 20;
  parent.tags = {"x"};
  parent.tool_definition = std::map<std::string, Json>{{"prompt", Json("工具里的提示")}};
  ASSERT_TRUE(repo->Save(Context(), parent));

  auto llm = std::make_shared<ScriptedLLMClient>();
  llm->Push(Step::Answer("  新提示\n"));
  // The deployment sleeps on the curator's clock. With the fixture's clock this call would block,
  // as no other thread advances it.
  auto curator = Make(llm, nullptr, std::make_shared<InstantClock>());
  auto report = curator->ScanAndCurate(Context());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->improved, std::vector<std::string>{"gen"});
  ASSERT_EQ(llm->CallCount(), 1u);
  const auto call = llm->Calls()[0];
  EXPECT_EQ(call.route, "evolution");
  ASSERT_EQ(call.request.messages->size(), 1u);
  EXPECT_EQ((*call.request.messages)[0].content,
            "优化以下技能的 prompt，使其更精准、更高效。只返回优化后的 prompt 文本，不要其他内容。\n\n"
            "技能名称: 生成的技能\n技能描述: 描述\n当前 prompt: ");

  auto versions = VersionsOf("gen");
  ASSERT_EQ(versions.size(), 1u);
  const Skill& v = versions[0];
  EXPECT_NE(v.id, "gen");
  EXPECT_EQ(v.status, "active");
  EXPECT_EQ(v.pattern, "新提示");
  EXPECT_EQ(v.usage_count, 0);
  EXPECT_TRUE(v.last_used_at.IsZero());
  // The tool definition is carried over unchanged; the new prompt goes into the pattern alone.
  EXPECT_EQ(v.tool_definition->at("prompt"), "工具里的提示");
  EXPECT_EQ(v.tags, std::vector<std::string>{"x"});
  // Publishing leaves the parent's row alone: it keeps its status, its count of 20 and its empty
  // pattern.
  auto stored_parent = repo->Get(Context(), "gen");
  ASSERT_TRUE(stored_parent);
  EXPECT_EQ(stored_parent->status, "active");
  EXPECT_EQ(stored_parent->usage_count, 20);
  EXPECT_EQ(stored_parent->pattern, "");

  // The two versions are alike; the one listed first (the parent) is marked.
  llm->SetDefault(Step::Answer(""));
  auto next = curator->ScanAndCurate(Context());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->merged, std::vector<std::string>{"gen"});
  EXPECT_EQ(StatusOf("gen"), "pending_merge");
  EXPECT_EQ(StatusOf(v.id), "active");
}

// Runs each optimiser outcome through a full scan and checks both the report and the stored
// versions, since a skill can be reported as improved without a new version.
TEST_F(Curator, IterativeImprovementPublishesOnlyAChangedLastGeneration) {
  struct Case {
    std::string name;
    std::vector<std::string> prompts;
    std::optional<std::string> error;
    bool published;
    std::string reported;  // "improved" or the error line
  };
  // The first case ends at the check for fewer than two generations. The second has a different
  // prompt in the middle, but its last equals the stored "旧提示 h", so nothing is published. The
  // error text shows the prefixes added by the optimiser step and by the hot scan.
  const Case cases[] = {
      {"only the start", {}, std::nullopt, false, "improved"},
      {"unchanged last", {"其他", "旧提示 h"}, std::nullopt, false, "improved"},
      {"changed last", {"其他", "更好的提示"}, std::nullopt, true, "improved"},
      {"optimizer error", {}, "boom", false, "improve h: optimizer optimize: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)repo->Delete(Context(), "h");
    // The cases share one database. A version left by an earlier case would be counted again below
    // and, being similar to h, could get h marked as a duplicate before the hot scan.
    for (const auto& v : VersionsOf("h")) (void)repo->Delete(Context(), v.id);
    Put("h", "热门", {}, 30);
    auto optimizer = std::make_shared<FixedOptimizer>();
    optimizer->prompts = c.prompts;
    optimizer->error = c.error;
    // The scripted model has no answers and needs none: it must be present for the hot scan to
    // run, but the optimiser does the work.
    auto report = Make(std::make_shared<ScriptedLLMClient>(), optimizer, std::make_shared<InstantClock>())
                      ->ScanAndCurate(Context());
    ASSERT_TRUE(report);
    EXPECT_EQ(optimizer->seen_train, 8u);
    EXPECT_EQ(optimizer->seen_holdout, 2u);
    EXPECT_EQ(optimizer->seen_iterations, 10);
    if (c.reported == "improved") {
      EXPECT_EQ(report->improved, std::vector<std::string>{"h"});
    } else {
      EXPECT_EQ(report->errors, std::vector<std::string>{c.reported});
    }
    auto versions = VersionsOf("h");
    ASSERT_EQ(versions.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(versions[0].pattern, "更好的提示");
    }
  }
}

// Holds a deployment at its first wait, ends the context there and checks that the saved version
// is not activated.
TEST_F(Curator, AContextEndingDuringTheCanaryLeavesTheVersionADraft) {
  Put("h", "热门", {}, 30);
  auto llm = std::make_shared<ScriptedLLMClient>();
  llm->Push(Step::Answer("新提示"));
  // Uses the fixture's clock, which this test does not advance, so the deployment's sleep lasts
  // until the context is cancelled.
  auto curator = Make(llm);
  auto [ctx, cancel] = WithCancel(Context());
  // Written by the scan thread and read after join, so it needs no lock.
  Result<CuratorReport> report = CuratorReport{};
  // The context is copied into the lambda by name, while the remaining variables are taken by
  // reference and outlive the joined thread.
  std::thread scan([&, ctx = ctx] { report = curator->ScanAndCurate(ctx); });
  ASSERT_TRUE(clock->AwaitSleepers(1));  // in the canary's first stage
  cancel();
  scan.join();
  ASSERT_TRUE(report);
  // The failed deployment is logged rather than returned as an error, so the skill is listed as
  // improved although its version stayed a draft.
  EXPECT_EQ(report->improved, std::vector<std::string>{"h"});
  auto versions = VersionsOf("h");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].status, "draft");
  EXPECT_EQ(StatusOf("h"), "active");
  EXPECT_EQ(cap->Find({"blue-green deploy failed, keeping original", "new_skill_id"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::evolution
