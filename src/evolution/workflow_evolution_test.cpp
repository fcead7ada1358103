/*
 * Checks the time-out and retry rules, the storing of candidate versions and the observing call
 * that joins the two. The rule tests feed hand-made node results and a table of P90 values to
 * Analyze and compare the proposals with numbers that follow from the default configuration
 * (headroom 1.3, retry share 0.3, smallest change 0.15). The tests of Evolve and ObserveAndEvolve
 * write through the stores and read versions and traces back, because swallowed failures show only
 * in what was stored or logged. The last test runs several observers at once on one blueprint.
 */
#include "evolution/workflow_evolution.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "storage/test_support.hpp"
#include "storage/workflow_version_store.hpp"

namespace tovarin::evolution {
namespace {

// Duration statistics from a table: a category with a P90 has history.
class TableStats final : public EvoStatsProvider {
 public:
  explicit TableStats(std::map<std::string, int64_t> p90) : p90_(std::move(p90)) {}
  int64_t EstimateP90(const std::string& category) override {
    auto it = p90_.find(category);
    // An unlisted category yields 60000 while HasHistory answers false. A proposal built on 60000
    // would therefore reveal that the history check had been skipped.
    return it == p90_.end() ? 60000 : it->second;
  }
  bool HasHistory(const std::string& category) override { return p90_.contains(category); }

 private:
  std::map<std::string, int64_t> p90_;
};

// The last two arguments are both plain integers, so swapping them would compile: milliseconds
// come first, then the retry count.
EvoNodeSpec Spec(std::string id, std::string category, int64_t timeout, int64_t retries) {
  return EvoNodeSpec{std::move(id), "node", std::move(category), timeout, retries};
}
EvoNodeResult Ok(std::string id, int64_t duration) {
  return EvoNodeResult{std::move(id), std::string(kEvoNodeSuccess), duration};
}

class WorkflowEvolutionTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because both stores are built on db_.
    DBFixture::SetUp();
    versions_ = storage::NewWorkflowVersionStore(db_, logging::Logger());
    traces_ = storage::NewExecutionTraceStore(db_, logging::Logger());
    // The engine logs into logs_, while the stores get a default logger, so searches in logs_ see
    // the engine's lines and not the stores'.
    evo_ = NewWorkflowEvolution(DefaultWorkflowEvolutionConfig(), logging::NewCaptureLogger(logs_));
  }

  // An error fails the expectation and then becomes "no suggestion", so a test that expects no
  // suggestion cannot pass on a failed analysis.
  std::optional<WorkflowSuggestion> Analyze(const std::vector<EvoNodeResult>& results,
                                            const std::vector<EvoNodeSpec>& specs,
                                            std::shared_ptr<EvoStatsProvider> stats) {
    auto s = evo_->Analyze(Context(), results, specs, stats);
    EXPECT_TRUE(s);
    return s.value_or(std::nullopt);
  }
  std::vector<BlueprintVersion> Versions(const std::string& name) {
    return versions_->GetVersions(Context(), name).value();
  }

  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::WorkflowVersionStoreImpl> versions_;
  std::shared_ptr<storage::ExecutionTraceStoreImpl> traces_;
  std::shared_ptr<WorkflowEvolutionImpl> evo_;
};

TEST_F(WorkflowEvolutionTest, TimeoutRuleTable) {
  struct Case {
    int64_t p90;
    int64_t timeout;
    std::optional<int64_t> target;  // nullopt: no proposal
    // Empty when the wording is not checked for this row.
    std::string reason;
  };
  // The target is P90 x 1.3 with the fraction dropped, and the change is measured against the
  // current time-out. For 4000 that is 5200, a change of 4800/10000 = 0.48. For 8000 it is 10400,
  // only 0.04, so nothing is proposed. For 6539 the product 8500.7 becomes 8500, which lands
  // exactly on the 0.15 limit; rounding up to 8501 would miss it.
  const std::vector<Case> cases = {
      {4000, 10000, 5200, "P90 耗时 4000ms，当前超时 10000ms（40%），建议收紧到 5200ms（P90×1.3 安全系数）"},
      {8000, 10000, std::nullopt, ""},
      {9000, 6000, 11700, "P90 耗时 9000ms，当前超时 6000ms（150%），建议调大到 11700ms（P90×1.3 安全系数）"},
      {6539, 10000, 8500, ""},          // a change of exactly 0.15 passes
      {6540, 10000, std::nullopt, ""},  // 8502: 0.1498
      {4000, 0, std::nullopt, ""},      // no time-out to tune
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p90 " << c.p90 << " timeout " << c.timeout);
    auto stats = std::make_shared<TableStats>(std::map<std::string, int64_t>{{"llm", c.p90}});
    // Retries 0 keep the retry rule out of the way.
    auto s = Analyze({Ok("n1", 100000)}, {Spec("n1", "llm", c.timeout, 0)}, stats);
    if (!c.target) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    ASSERT_EQ(s->mutations.size(), 1u);
    const auto& m = s->mutations[0];
    EXPECT_EQ(m.mutation_type, "param_tuning");
    EXPECT_EQ(m.original.at("timeout_ms"), c.timeout);
    EXPECT_EQ(m.mutated.at("timeout_ms"), *c.target);
    if (!c.reason.empty()) {
      EXPECT_EQ(m.reason, c.reason);
      // A single mutation lends its own reason to the suggestion unchanged; the summary form
      // starts at two.
      EXPECT_EQ(s->reason, c.reason);
    }
    EXPECT_TRUE(s->id.starts_with("wf-sug-"));
    // Seven characters of prefix plus eight hex digits.
    EXPECT_EQ(s->id.size(), 15u);
    EXPECT_EQ(s->id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(s->confidence, 1.0);
    // Analyze is told no blueprint, so the name stays empty until a caller fills it in before
    // Evolve.
    EXPECT_EQ(s->blueprint_name, "");
  }
}

TEST_F(WorkflowEvolutionTest, RetryRuleTable) {
  struct Case {
    int64_t retries;
    int64_t duration;
    std::optional<int64_t> proposed;
  };
  // The proposal is half the retries, rounded down but not below 1: 5 gives 2 and 3 gives 1. One
  // retry would stay at 1, which is no change, and zero has nothing to cut. With a time-out of
  // 10000 the 0.3 share ends at 3000 ms.
  const std::vector<Case> cases = {
      {1, 100, std::nullopt}, {2, 100, 1}, {3, 100, 1}, {4, 100, 2}, {5, 100, 2},
      {4, 3000, 2},                // exactly 30 % of the time-out still qualifies
      {4, 3001, std::nullopt},     // above it does not
      {0, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "retries " << c.retries << " duration " << c.duration);
    // No statistics: no time-out proposal, the retry rule still applies.
    auto s = Analyze({Ok("n1", c.duration)}, {Spec("n1", "llm", 10000, c.retries)}, nullptr);
    if (!c.proposed) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    ASSERT_EQ(s->mutations.size(), 1u);
    EXPECT_EQ(s->mutations[0].original.at("retry_count"), c.retries);
    EXPECT_EQ(s->mutations[0].mutated.at("retry_count"), *c.proposed);
  }
  // The table does list the empty category, and a P90 of 4000 would propose 5200 ms for a named
  // one, so only the empty name can hold the time-out proposal back.
  auto s = Analyze({Ok("n1", 3000)}, {Spec("n1", "", 10000, 4)}, std::make_shared<TableStats>(
                                                                      std::map<std::string, int64_t>{{"", 4000}}));
  ASSERT_TRUE(s);  // an empty category gets no time-out proposal either
  ASSERT_EQ(s->mutations.size(), 1u);
  EXPECT_EQ(s->mutations[0].reason, "节点实际耗时 3000ms 远低于 Timeout 10000ms（30%），建议 retry_count 从 4 降到 2");
}

TEST_F(WorkflowEvolutionTest, BothRulesOrderAndSummary) {
  auto stats = std::make_shared<TableStats>(std::map<std::string, int64_t>{{"llm", 4000}, {"tool", 9000}});
  const std::vector<EvoNodeSpec> specs = {Spec("a", "llm", 10000, 4), Spec("b", "tool", 6000, 0),
                                          Spec("c", "llm", 10000, 0)};
  // Mutations follow the order of the results, not of the specs, which is why "b" comes before
  // "a". The failed "c" is passed over although its statistics would justify 5200 ms, and "ghost"
  // has no spec to tune. "b" yields 11700 ms, "a" yields 5200 ms and then 4 to 2 retries, three
  // mutations in all.
  const std::vector<EvoNodeResult> results = {
      Ok("b", 100), {"c", "FAILED", 100}, Ok("ghost", 100), Ok("a", 1000)};
  auto s = Analyze(results, specs, stats);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->mutations.size(), 3u);
  EXPECT_EQ(s->mutations[0].node_id, "b");
  EXPECT_EQ(s->mutations[1].node_id, "a");
  EXPECT_TRUE(s->mutations[1].mutated.contains("timeout_ms"));  // time-out first
  EXPECT_EQ(s->mutations[2].node_id, "a");
  EXPECT_TRUE(s->mutations[2].mutated.contains("retry_count"));
  // The first reason is cut to 60 bytes.
  const std::string first = s->mutations[0].reason;
  EXPECT_EQ(s->reason, "发现 3 项参数优化建议：" + first.substr(0, 60) + "... 等");

  EXPECT_EQ(buildReason({}), "");
  NodeMutation short_reason{"x", "param_tuning", {}, {}, "短"};
  // A first reason that fits into 60 bytes is quoted whole, without the dots.
  EXPECT_EQ(buildReason({short_reason, short_reason}), "发现 2 项参数优化建议：短 等");
  EXPECT_EQ(mutationConfidence(NodeMutation{"x", "other", {}, {}, ""}), 0.5);
}

TEST_F(WorkflowEvolutionTest, ToInt64) {
  EXPECT_EQ(toInt64(Json(42)), 42);
  EXPECT_EQ(toInt64(Json(uint64_t{7})), 7);
  // Halves move away from zero in both directions, so 2.5 gives 3 and -2.5 gives -3; rounding to
  // even would give 2 and -2.
  EXPECT_EQ(toInt64(Json(2.5)), 3);
  EXPECT_EQ(toInt64(Json(-2.5)), -3);
  EXPECT_EQ(toInt64(Json(2.4)), 2);
  EXPECT_EQ(toInt64(Json::parse("8500.0")), 8500);  // as read back from a stored version
  // The last value, 2 to the power 63, is one more than the largest signed 64-bit integer, so it
  // must be refused and not wrap to a negative number.
  for (const Json& bad : {Json("5"), Json(true), Json(nullptr), Json::array({1}), Json(1e300),
                          Json(std::numeric_limits<double>::quiet_NaN()), Json(uint64_t{1} << 63)}) {
    EXPECT_FALSE(toInt64(bad)) << bad.dump();
  }
}

TEST_F(WorkflowEvolutionTest, ApplyMutations) {
  auto tuning = [](Json mutated) {
    NodeMutation m{"n1", "param_tuning", {}, {}, ""};
    for (auto& [k, v] : mutated.items()) m.mutated[k] = v;
    return m;
  };
  struct Case {
    Json mutated;
    int64_t timeout;
    int64_t retries;
  };
  // Every row starts from a time-out of 10000 and 4 retries. A time-out must be above zero to be
  // taken, whereas a retry count of 0 is valid and only negative ones are ignored. Fractions are
  // rounded before that check, so 2.5 retries become 3.
  const std::vector<Case> cases = {
      {{{"timeout_ms", 5200}, {"retry_count", 1}}, 5200, 1},
      {{{"timeout_ms", 0}}, 10000, 4},
      {{{"retry_count", -1}}, 10000, 4},
      {{{"retry_count", 2.5}}, 10000, 3},
      {{{"retry_count", -2.5}}, 10000, 4},  // -3: ignored
      {{{"retry_count", 0}}, 10000, 0},
      {{{"timeout_ms", "9000"}}, 10000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mutated.dump());
    std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 4)};
    // A value that cannot be used is skipped and the call still succeeds; an unsupported mutation
    // type, tested below, is an error.
    ASSERT_TRUE(applySpecMutations(specs, {tuning(c.mutated)}));
    EXPECT_EQ(specs[0].timeout_ms, c.timeout);
    EXPECT_EQ(specs[0].retry_count, c.retries);
  }
  std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 4)};
  auto bad_type = applySpecMutations(specs, {NodeMutation{"n1", "rewire", {}, {}, ""}});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(), "apply mutation to n1: unsupported mutation type: rewire");
}

TEST_F(WorkflowEvolutionTest, EvolveNumbersVersionsAndStoresCopies) {
  WorkflowSuggestion s;
  s.blueprint_name = "conv:1";
  s.mutations = {NodeMutation{"n1", "param_tuning", {{"timeout_ms", 10000}}, {{"timeout_ms", 5200}}, "r"}};
  s.confidence = 1.0;
  const std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 2), Spec("n2", "tool", 3000, 1)};

  auto v1 = evo_->Evolve(Context(), &s, specs, versions_);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->version, "v1");
  EXPECT_TRUE(v1->id.starts_with("bpv-"));
  EXPECT_EQ(v1->status, "candidate");
  EXPECT_EQ(specs[0].timeout_ms, 10000);  // the caller's node settings are untouched
  auto stored = versions_->GetVersion(Context(), v1->id)->value();
  // Only the mutated node differs from the input; "n2" is stored with its settings as passed in.
  EXPECT_EQ(stored.node_specs->at(0).timeout_ms, 5200);
  EXPECT_EQ(stored.node_specs->at(1).timeout_ms, 3000);
  ASSERT_EQ(stored.changes->size(), 1u);
  EXPECT_FALSE(stored.activated_at);
  EXPECT_EQ(logs_->Find({"工作流进化: 新版本蓝图已生成", "\"to\":\"v1\"", "\"mutations\":1"}).size(), 1u);

  auto v2 = evo_->Evolve(Context(), &s, specs, versions_);
  // With v2 archived, numbering by the remaining versions alone would hand out the label v2 a
  // second time.
  ASSERT_TRUE(versions_->ArchiveVersion(Context(), "conv:1", v2->id));
  auto v3 = evo_->Evolve(Context(), &s, specs, versions_);
  EXPECT_EQ(v3->version, "v3");  // archived versions still count

  // A stored version's mutations (numbers read back from JSON) apply again.
  WorkflowSuggestion replay;
  replay.blueprint_name = "conv:2";
  replay.mutations = *stored.changes;
  auto again = evo_->Evolve(Context(), &replay, specs, versions_);
  ASSERT_TRUE(again);
  // The specs passed in still say 10000, so 5200 can only come from the replayed mutation.
  EXPECT_EQ(again->node_specs->at(0).timeout_ms, 5200);
}

TEST_F(WorkflowEvolutionTest, EvolveFailures) {
  const std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 2)};
  WorkflowSuggestion s;
  s.blueprint_name = "conv:1";
  s.mutations = {NodeMutation{"n9", "param_tuning", {}, {{"timeout_ms", 5200}}, "r"}};
  auto unknown = evo_->Evolve(Context(), &s, specs, versions_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "apply mutations: node n9 not found in specs");
  // The mutations are applied before anything is stored, so a failure there leaves no partial
  // version behind.
  EXPECT_TRUE(Versions("conv:1").empty());

  // The suggestion still names the unknown node "n9", yet the parameter error is the one reported:
  // the arguments are checked before any mutation is applied.
  for (auto r : {evo_->Evolve(Context(), nullptr, specs, versions_), evo_->Evolve(Context(), &s, {}, versions_),
                 evo_->Evolve(Context(), &s, specs, nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid parameters for Evolve");
  }
  auto list = evo_->ListVersions(Context(), "conv:1", nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "versionStore is nil");
}

TEST_F(WorkflowEvolutionTest, ObserveAndEvolve) {
  auto stats = std::make_shared<TableStats>(std::map<std::string, int64_t>{{"llm", 4000}});
  const std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 2)};

  // Every node failed: the trace is kept, no version is made.
  ExecutionTrace failed{.execution_id = "e1", .blueprint_name = "conv:a", .version = "current", .num_nodes = 1,
                        .num_failed = 1};
  ObserveAndEvolve(Context(), evo_, traces_, versions_, &failed, specs, {{"n1", "FAILED", 500}}, stats,
                   logging::Logger());
  // The id is written into the caller's own trace, which is why the trace is passed by pointer.
  EXPECT_TRUE(failed.id.starts_with("wft-"));
  EXPECT_EQ(traces_->GetRecentTraces(Context(), "conv:a", 10)->size(), 1u);
  EXPECT_TRUE(Versions("conv:a").empty());

  // A successful run makes a version named after the trace's blueprint.
  auto run_logs = std::make_shared<logging::LogCapture>();
  ExecutionTrace ok{.execution_id = "e2", .blueprint_name = "conv:a", .version = "current"};
  ObserveAndEvolve(Context(), evo_, traces_, versions_, &ok, specs, {Ok("n1", 1000)}, stats,
                   logging::NewCaptureLogger(run_logs));
  auto vs = Versions("conv:a");
  ASSERT_EQ(vs.size(), 1u);
  EXPECT_EQ(vs[0].node_specs->at(0).timeout_ms, 5200);
  // The run took 1000 ms, 10 % of the time-out, so the retry rule halves 2 to 1 alongside the
  // time-out change. These are the two mutations in the log line below.
  EXPECT_EQ(vs[0].node_specs->at(0).retry_count, 1);
  // The trace's version label "current" is not taken over as the parent.
  EXPECT_EQ(vs[0].parent_version, "");
  // This line goes to the logger given to the call, not to the engine's own one behind logs_.
  EXPECT_EQ(run_logs->Find({"TP-WF-EVO: 工作流新版本已生成", "\"version\":\"v1\"", "\"mutations\":2"}).size(), 1u);

  // Missing pieces: nothing is stored.
  ExecutionTrace none{.blueprint_name = "conv:b"};
  // Unlike the run whose nodes all failed, these calls do not even keep the trace: a missing
  // version store or empty specs end the work before the first write.
  ObserveAndEvolve(Context(), evo_, traces_, nullptr, &none, specs, {Ok("n1", 1000)}, stats, logging::Logger());
  ObserveAndEvolve(Context(), evo_, traces_, versions_, &none, {}, {Ok("n1", 1000)}, stats, logging::Logger());
  EXPECT_TRUE(traces_->GetRecentTraces(Context(), "conv:b", 10)->empty());
}

TEST_F(WorkflowEvolutionTest, ConcurrentRunsOfOneBlueprintGetDistinctVersions) {
  auto stats = std::make_shared<TableStats>(std::map<std::string, int64_t>{{"llm", 4000}});
  const std::vector<EvoNodeSpec> specs = {Spec("n1", "llm", 10000, 2)};
  constexpr int kRuns = 8;
  {
    // Leaving this block joins the threads, so the versions are counted after all runs have ended
    // and the objects captured by reference outlive their users. The index is captured by value
    // because the loop goes on changing it.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        ExecutionTrace t{.execution_id = "e" + std::to_string(i), .blueprint_name = "conv:same"};
        ObserveAndEvolve(Context(), evo_, traces_, versions_, &t, specs, {Ok("n1", 1000)}, stats, logging::Logger());
      });
    }
  }
  std::set<std::string> labels;
  for (const auto& v : Versions("conv:same")) labels.insert(v.version);
  // The set merges equal labels, so eight entries mean that no two runs shared one. A run that
  // lost a conflict for good would report nothing, as failures are swallowed, and would show here
  // as a missing label.
  EXPECT_EQ(labels.size(), static_cast<size_t>(kRuns));
  EXPECT_TRUE(labels.contains("v8"));
}

}  // namespace
}  // namespace tovarin::evolution
