/*
 * Checks the store and its conversions on executions written straight into a DAG engine, with no
 * workflow run. The fixture wires a fake clock, a task group and an engine to the store, and Put
 * adds executions with chosen statuses and start times. Two tests read executions back through the
 * store; the goal test calls dagExecGoal directly on hand-made nodes.
 */
#include "workflow/agent_run_store.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;
using storage::supervisor::SupervisedRun;

// Members are built in this order: the engine takes the clock and the address of the task group,
// and the store takes the engine, so each must stay below what it uses.
struct RunStoreFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TaskGroup tasks{"run-store-test"};
  std::shared_ptr<DAGEngineImpl> engine = NewDAGEngineWith(clock, &tasks);
  DAGExecutionAgentRunStore store{engine};
  const Time t0 = Time::FromUnix(1700000000);

  // An execution started `minutes` after t0.
  void Put(std::string id, std::string status, int minutes, std::vector<std::string> names = {"n"}) {
    DAGExecution e;
    e.id = std::move(id);
    e.status = std::move(status);
    // Lists are ordered by start time, so the minutes decide where an execution appears.
    e.started_at = t0.Add(std::chrono::minutes(minutes));
    for (auto& n : names) e.nodes.push_back(DAGNode{.id = n, .name = n});
    engine->PutExecutionForTesting(e);
  }
  // Joins id and state, as in "odd=IDLE", so one comparison checks both the order and the mapping.
  static std::vector<std::string> Ids(const std::vector<SupervisedRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id + "=" + r.state);
    return out;
  }
};

TEST_F(RunStoreFixture, MapsEveryStatusAndListsRunningBeforeReplanning) {
  EXPECT_TRUE(store.ListAll(Context())->empty());
  EXPECT_TRUE(store.ListRunning(Context())->empty());

  // Start times rise with each Put, so the full list below is this sequence reversed; "WAITING"
  // has no case of its own and ends as idle.
  Put("pending", "PENDING", 1);
  Put("running-old", "RUNNING", 2);
  Put("replanning", "REPLANNING", 3);
  Put("paused", "PAUSED", 4);
  Put("completed", "COMPLETED", 5);
  Put("compensated", "COMPENSATED", 6);
  Put("failed", "FAILED", 7);
  Put("cancelled", "CANCELLED", 8);
  Put("running-new", "RUNNING", 9);
  Put("odd", "WAITING", 10);

  EXPECT_EQ(Ids(store.ListAll(Context()).value()),
            (std::vector<std::string>{"odd=IDLE", "running-new=RUNNING", "cancelled=CANCELLED", "failed=FAILED",
                                      "compensated=COMPLETED", "completed=COMPLETED", "paused=PAUSED",
                                      "replanning=RUNNING", "running-old=RUNNING", "pending=IDLE"}));
  // The replanning run started at minute 3, after running-old at minute 2, yet comes last: the two
  // groups are not merged by time.
  EXPECT_EQ(Ids(store.ListRunning(Context()).value()),
            (std::vector<std::string>{"running-new=RUNNING", "running-old=RUNNING", "replanning=RUNNING"}));
  // The call succeeds, and the state read back is still the old one.
  EXPECT_TRUE(store.UpdateState(Context(), "running-new", "PAUSED"));
  EXPECT_EQ(store.Get(Context(), "running-new").value()->state, "RUNNING");
}

TEST_F(RunStoreFixture, ConvertsCountsTimesAndGoals) {
  DAGExecution e;
  e.id = "exec-1";
  e.status = "RUNNING";
  e.started_at = t0;
  e.nodes = {DAGNode{.id = "a", .name = "搜索"}, DAGNode{.id = "b", .name = "汇总"}, DAGNode{.id = "c", .name = "写"}};
  // SUCCESS and TIMEOUT count as finished, RUNNING and PARTIAL_FAILED do not, which gives 2; "d"
  // has no node but is still looked at.
  e.node_statuses = {{"a", "SUCCESS"}, {"b", "TIMEOUT"}, {"c", "RUNNING"}, {"d", "PARTIAL_FAILED"}};
  engine->PutExecutionForTesting(e);
  auto run = store.Get(Context(), "exec-1").value().value();
  EXPECT_EQ(run.run_count, 2);
  EXPECT_EQ(run.goal, "搜索; 汇总; 写");
  EXPECT_EQ(run.created_at, t0);
  EXPECT_EQ(run.updated_at, t0);  // still running
  Json j = ToJson(run);
  EXPECT_EQ(j["run_count"], 2);
  EXPECT_TRUE(j.contains("updated_at"));

  e.completed_at = t0.Add(5min);
  e.status = "COMPLETED";
  // Converted directly, so the engine's execution needs no update.
  EXPECT_EQ(dagExecToSupervisedRun(e).updated_at, t0.Add(5min));

  auto missing = store.Get(Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "execution nope not found");

  DAGExecutionAgentRunStore unset(nullptr);
  EXPECT_EQ(unset.ListAll(Context()).error().message(), "DAGExecutionAgentRunStore not configured");
  EXPECT_EQ(unset.Get(Context(), "x").error().message(), "DAGExecutionAgentRunStore not configured");
  EXPECT_TRUE(unset.UpdateState(Context(), "x", "IDLE"));
}

TEST(DagExecGoal, TakesTheFirstTaskTextElseJoinsNamesCutAt200Bytes) {
  const auto exec = [](std::vector<DAGNode> nodes) {
    DAGExecution e;
    e.nodes = std::move(nodes);
    return e;
  };
  EXPECT_EQ(dagExecGoal(exec({})), "");
  EXPECT_EQ(dagExecGoal(exec({DAGNode{.name = "a", .metadata = {{"task", Json("写一份周报")}}}, DAGNode{.name = "b"}})),
            "写一份周报");
  // An empty text, a number and a "task" on the second node each fall back to the joined names.
  EXPECT_EQ(dagExecGoal(exec({DAGNode{.name = "a", .metadata = {{"task", Json("")}}}, DAGNode{.name = "b"}})), "a; b");
  EXPECT_EQ(dagExecGoal(exec({DAGNode{.name = "a", .metadata = {{"task", Json(7)}}}, DAGNode{.name = "b"}})), "a; b");
  EXPECT_EQ(dagExecGoal(exec({DAGNode{.name = "a"}, DAGNode{.name = "b", .metadata = {{"task", Json("x")}}}})),
            "a; b");

  // 99 + 2 + 99 bytes reach exactly 200: cut there, the third name never joins.
  const std::string g = dagExecGoal(
      exec({DAGNode{.name = std::string(99, 'x')}, DAGNode{.name = std::string(99, 'y')}, DAGNode{.name = "z"}}));
  EXPECT_EQ(g.size(), 203u);
  EXPECT_EQ(g, std::string(99, 'x') + "; " + std::string(99, 'y') + "...");

  // A cut through a character: the goal still encodes, with U+FFFD.
  std::string han;
  // Each character takes 3 bytes, and 200 = 66 * 3 + 2, so the cut keeps two bytes of the 67th.
  for (int i = 0; i < 70; ++i) han += "汉";  // 210 bytes
  const std::string cut = dagExecGoal(exec({DAGNode{.name = han}}));
  EXPECT_EQ(cut.size(), 203u);
  EXPECT_FALSE(ValidUTF8(cut));
  const std::string encoded = Dump(Json{{"goal", cut}});
  EXPECT_NE(encoded.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(ParseJson(encoded));
}

}  // namespace
}  // namespace tovarin::workflow
