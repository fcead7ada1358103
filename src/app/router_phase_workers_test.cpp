#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"

namespace tovarin::app {
namespace {

using ::testing::HasSubstr;

// Records the runs it is asked for and completes each at once.
class RecordingExecutor : public agent::SubagentExecutor {
 public:
  std::vector<agent::SubagentSpec> specs;
  Result<agent::SubagentResult> Run(const Context&, agent::SubagentSpec spec) override {
    specs.push_back(std::move(spec));
    return agent::SubagentResult{.reason = "completed", .output = "ok"};
  }
  Result<agent::ParallelResult> RunParallel(const Context&, agent::RunParallelOpts) override {
    return agent::ParallelResult{};
  }
  void SetModelFn(agent::ModelFn) override {}
};

class WorkersPhaseTest : public testing::RouterPhaseTest {};

std::vector<std::string> Names(const std::vector<fc::FCToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.function.name);
  return out;
}

TEST_F(WorkersPhaseTest, WorkerLevelsTakeTheirSetsFromTheMainRegistry) {
  BuildStoresAndContext();
  auto exec = std::make_shared<RecordingExecutor>();
  rc.subagentExec = exec;
  rc.tools.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
  const auto ok = [](const Context&, const SortedJson&) -> Result<Json> { return Json("ok"); };
  rc.tools.chat_registry->RegisterTool(
      "file", "files", ok,
      SortedJson{{"type", "object"},
                 {"properties", {{"action", {{"type", "string"}, {"enum", {"read", "write", "delete"}}}}}}});
  for (const char* name : {"calculator", "bash_exec", "web_fetch"}) {
    rc.tools.chat_registry->RegisterTool(name, name, ok, SortedJson{{"type", "object"}});
  }
  runner.routerPhaseWorkers(rc);

  ASSERT_NE(rc.workerSessions, nullptr);
  EXPECT_EQ(Names(rc.workerSessions->GetConfig("lite")->ToolDefs), (std::vector<std::string>{"calculator", "file"}));
  EXPECT_EQ(Names(rc.workerSessions->GetConfig("expert")->ToolDefs),
            (std::vector<std::string>{"calculator", "web_fetch", "file"}));
  EXPECT_EQ(Names(rc.workerSessions->GetConfig("pro")->ToolDefs),
            (std::vector<std::string>{"bash_exec", "calculator", "file", "web_fetch"}));
  EXPECT_EQ(rc.workerSessions->GetConfig("lite")->ToolDefs[1].function.parameters["properties"]["action"]["enum"],
            SortedJson({"read", "write"}));
  // The phase registers the kanban tool into the main registry before the
  // levels' sets are derived; no level takes it.
  EXPECT_EQ(cap->Find({"TP-KANBAN: Kanban 工具已注册到主 registry", "\"main_registry_count_after_kanban\":5"}).size(),
            1u);
  const auto line = cap->Find({"TP-4LAYER-01"});
  ASSERT_EQ(line.size(), 1u);
  EXPECT_THAT(line[0], HasSubstr("mcp_all_tools"));

  // The manager runs its jobs on the phase's executor, and a Pro job is
  // offered to the routing context's orchestrator holder first.
  struct Taker : agent::TaskOrchestrator {
    std::pair<std::string, bool> Orchestrate(const Context&, const std::string&, const std::string&) override {
      return {"dag-9", true};
    }
  };
  auto lite = rc.workerSessions->ExecuteTaskWithContext(Context(), "conv", "lite", "t", "", 0, 2);
  ASSERT_TRUE(lite);
  EXPECT_EQ(exec->specs.size(), 1u);
  rc.taskOrchestratorRef->Set(std::make_shared<Taker>());
  auto pro = rc.workerSessions->ExecuteTaskWithContext(Context(), "conv", "pro", "t", "", 1, 2);
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->dag_task_id, "dag-9");
  EXPECT_EQ(exec->specs.size(), 1u);
}

TEST_F(WorkersPhaseTest, WithoutAnExecutorThereAreNoWorkerSessions) {
  BuildStoresAndContext();
  runner.routerPhaseWorkers(rc);
  EXPECT_EQ(rc.workerSessions, nullptr);
  EXPECT_TRUE(cap->Find({"TP-4LAYER-01"}).empty());
}

// The supervisor without a run store: one empty record per beat, its loop
// in the long-lived group until supervisorCancel; the DAG runs reach the
// supervisor tools through their own store.
TEST_F(WorkersPhaseTest, TheSupervisorBeatsInTheBackgroundGroupUntilCancelled) {
  BuildStoresAndContext();
  runner.heartbeat = std::make_shared<TaskGroup>("heartbeat");
  TaskGroup dag_tasks("dag");
  runner.dagEngine = workflow::NewDAGEngineWith(SystemClock(), &dag_tasks);
  runner.routerPhaseWorkers(rc);

  ASSERT_TRUE(rc.supervisor);
  EXPECT_EQ(rc.supervisor->run_store, nullptr);
  EXPECT_EQ(rc.supervisor->scheduler_control, nullptr);
  EXPECT_EQ(rc.supervisor->notifier, runner.stores.runtime.supervisor_notifier);
  ASSERT_TRUE(rc.supervisorRunStore);
  EXPECT_TRUE(rc.supervisorRunStore->ListAll(Context())->empty());
  EXPECT_EQ(cap->Find({"TP-97: Supervisor 心跳已启动", "\"interval\":\"5m0s\""}).size(), 1u);
  EXPECT_EQ(runner.heartbeat->RunningNames(), std::vector<std::string>{"supervisor-heartbeat"});

  // The first beat runs at once on the real clock; its log line follows the
  // stored record. Cancelling before it would fail its save.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cap->Contains("supervisor heartbeat skipped (agentRunStore nil, L1 degraded)") &&
         std::chrono::steady_clock::now() < until) {
    Context().WaitFor(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(runner.supervisorCancel);
  runner.supervisorCancel();
  ASSERT_TRUE(runner.heartbeat->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(cap->Contains("supervisor heartbeat skipped (agentRunStore nil, L1 degraded)"));
  EXPECT_TRUE(cap->Contains("supervisor heartbeat 退出（ctx 取消）"));
  auto saved = runner.stores.runtime.heartbeats->List(Context(), 10);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].suspicious_items, "null");
  EXPECT_EQ((*saved)[0].actions_taken, "null");
  EXPECT_TRUE(dag_tasks.Stop(std::chrono::seconds(5)));
}

// The supervisor's tools go into their own registry; the chat sees only the
// heartbeat list. Without the DAG runs' store the three run readers are left
// out.
TEST_F(WorkersPhaseTest, SupervisorToolsJoinTheirOwnRegistry) {
  for (const bool with_runs : {true, false}) {
    BuildStoresAndContext();
    rc.tools.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
    rc.tools.supervisor_registry = std::make_shared<fc::mcp::ToolRegistry>();
    rc.supervisorRunStore = nullptr;
    TaskGroup dag_tasks("dag");
    runner.dagEngine = with_runs ? workflow::NewDAGEngineWith(SystemClock(), &dag_tasks) : nullptr;
    runner.routerPhaseWorkers(rc);

    const auto sup = rc.tools.supervisor_registry->ToolsetMap();
    EXPECT_EQ(sup.size(), with_runs ? 10u : 7u);
    EXPECT_EQ(sup.contains("agent_run_list"), with_runs);
    EXPECT_EQ(sup.at("agent_run_stop"), "supervisor");
    EXPECT_EQ(sup.at("notification_send"), "notification");
    const auto chat = rc.tools.chat_registry->ListTools();
    auto listed = std::find_if(chat.begin(), chat.end(), [](const auto& t) { return t.name == "notification_list"; });
    ASSERT_NE(listed, chat.end());
    EXPECT_THAT(listed->description, HasSubstr("用于排查运行状态异常原因"));
    EXPECT_EQ(listed->toolset, "notification");
    EXPECT_FALSE(rc.tools.chat_registry->Has("agent_run_stop"));
    EXPECT_EQ(cap->Find({"TP-97 + TP-SUPERVISOR-REGISTRY: 监督工具已隔离",
                         with_runs ? "\"supervisor_tools\":10" : "\"supervisor_tools\":7",
                         "\"readonly_in_main\":\"notification_list\""})
                  .size(),
              1u);
    // The chat's copy reads the stored beats.
    auto out = rc.tools.chat_registry->CallTool(Context(), "notification_list", {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out)["total"], 0);
    auto stop = rc.tools.supervisor_registry->CallTool(Context(), "agent_run_stop",
                                                       {{"run_id", "r"}, {"_caller_role", "supervisor"}});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message(), "agent_run_stop disabled: SchedulerControl not configured");
    runner.dagEngine = nullptr;
    EXPECT_TRUE(dag_tasks.Stop(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace tovarin::app
