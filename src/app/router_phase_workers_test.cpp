#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/context_keys.hpp"
#include "agent/spawn_guard_port.hpp"
#include "agent/subagent_executor.hpp"
#include "app/router_phase_fixture.hpp"
#include "fc/catalogue.hpp"
#include "fc/handler/runner_adapters.hpp"
#include "fc/loop.hpp"
#include "fc/loop_testing.hpp"
#include "fc/model_adapter.hpp"
#include "fc/scripted_router.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/router_llm_client.hpp"
#include "storage/message_repository.hpp"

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

// The worker's tools: each run records the approval mode it ran under, and
// the first one queues a steering instruction for the running task, as a
// user would while the worker works.
class SteeredWorkerTools final : public fc::ToolRunner {
 public:
  explicit SteeredWorkerTools(std::shared_ptr<storage::TaskInstructionRepositoryDB> instr) : instr_(std::move(instr)) {}
  fc::ToolExecResult Execute(const Context& ctx, const std::string& name, const SortedJson&) override {
    std::lock_guard lk(mu);
    modes.push_back(agent::ApprovalModeFromContext(ctx));
    if (name == "calculator" && modes.size() == 1) {
      task_id = agent::TaskIDFromContext(ctx);
      EXPECT_TRUE(instr_->Append(ctx, task_id, "用表格列出"));
    }
    return fc::ToolExecResult{.result = "42", .success = true};
  }
  std::mutex mu;
  std::vector<std::string> modes;
  std::string task_id;

 private:
  std::shared_ptr<storage::TaskInstructionRepositoryDB> instr_;
};

// A turn of the main loop calls spawn_worker at level "expert" through the
// phase's runner chain and suspends; the background job runs the real
// session manager and executor over a scripted model, takes the instruction
// queued while it runs, and settles once: a "succeeded" row with its result,
// one brief in the conversation and one notification.
TEST_F(WorkersPhaseTest, ABackgroundExpertRunsEndToEndFromTheMainLoop) {
  llm::agent::testing::ResetModelResolve();
  BuildStoresAndContext();
  auto messages = std::make_shared<storage::MessageRepository>(db);
  rc.tools.message_repo = messages;
  // The turn's conversation, which the brief joins.
  ASSERT_TRUE(db->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES ('conv-e2e', 'default', 'u')"));
  ASSERT_TRUE(messages->Save(Context(), "default", "conv-e2e", "user", "帮我算"));
  auto worker_model = std::make_shared<fc::testing::ScriptedRouter>();
  auto catalogue = fc::NewModelRouter();
  catalogue->UpdateCatalog(
      {llm::chat::ModelEntry{.name = "tovarin-flash", .capabilities = {"function_calling"}, .enabled = true}});
  auto worker_tools = std::make_shared<SteeredWorkerTools>(runner.stores.work.task_instructions);
  TaskGroup worker_runs{"workers-e2e"};
  rc.subagentExec = agent::NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(worker_model),
                                                .log = rc.logger,
                                                .model = "default-model",
                                                .fc_caller = fc::NewFCCallerAdapter(worker_model),
                                                .tool_runner = worker_tools,
                                                .message_repo = messages,
                                                .tenant_id = "lite-admin",
                                                .model_router = catalogue,
                                                .tasks = &worker_runs});
  rc.tools.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
  rc.tools.chat_registry->RegisterTool(
      "calculator", "calculator", [](const Context&, const SortedJson&) -> Result<Json> { return Json("42"); },
      SortedJson{{"type", "object"}});
  runner.routerPhaseWorkers(rc);
  ASSERT_NE(rc.spawnWorkerTool, nullptr);
  ASSERT_NE(rc.asyncDispatcher, nullptr);
  std::mutex mu;
  std::vector<std::string> notified;
  rc.asyncDispatcher->SetBriefNotifier([&](const std::string&, const std::string& conv, const std::string&,
                                           const std::string& content, const std::string&) {
    std::lock_guard lk(mu);
    notified.push_back(conv + "|" + content);
  });

  // The worker calls a tool, then answers; the instruction queued by the
  // tool must reach its second call.
  llm::ChatResponse tool_round;
  tool_round.tool_calls.push_back(
      llm::ToolCall{.id = "w1", .type = "function", .function = {.name = "calculator", .arguments = "{}"}});
  worker_model->AddChat(tool_round);
  worker_model->AddChat(llm::ChatResponse{.model = "", .content = "| 项目 | 结果 |\n| 计算 | 42 |"});

  fc::testing::ScriptedModel main_model(
      {fc::testing::ModelStep{.calls = {fc::testing::Call("m1", "spawn_worker",
                                                          R"({"task":"算一下并汇报","level":"expert"})")}},
       fc::testing::ModelStep{.content = "已派发"}});
  fc::testing::ScriptedTools rest;
  fc::handler::ChainToolRunner chain({std::make_shared<fc::handler::SpawnWorkerToolRunner>(rc.spawnWorkerTool),
                                      std::shared_ptr<fc::ToolRunner>(&rest, [](fc::ToolRunner*) {})});
  fc::FCLoopConfig config;
  config.native_fc = true;
  config.session_id = "conv-e2e";
  config.tenant_id = "lite-admin";
  config.async_tool_names["spawn_worker"] = true;
  const Context turn = agent::InitSpawnWorkerGuard(agent::WithConversationID(Context(), "conv-e2e"));
  auto out = fc::RunFCLoopNativeFC(turn, &main_model, nullptr, &chain, "sys", {}, "帮我算", {rc.spawnWorkerTool->ToolDef()},
                                   config, [](const std::string&, const std::string&) {},
                                   [](const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&) {});
  ASSERT_TRUE(out.res.suspended) << out.res.content;
  const std::string task_id = out.res.suspended_task_id;
  ASSERT_TRUE(task_id.starts_with("async-")) << task_id;
  EXPECT_EQ(out.res.suspended_tool_call_id, "m1");
  EXPECT_TRUE(rest.runs.empty());

  auto settled = rc.asyncDispatcher->Wait(task_id);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(settled->Success) << settled->Err.message();

  auto row = runner.stores.work.agent_tasks->Get(Context(), task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "succeeded");
  EXPECT_EQ((*row)->conversation_id, "conv-e2e");
  EXPECT_THAT((*row)->progress_json, HasSubstr(R"("result")"));

  // The worker ran the expert level's tools in mode "auto" and saw the
  // instruction before its next call; the instruction is consumed.
  {
    std::lock_guard lk(worker_tools->mu);
    EXPECT_EQ(worker_tools->task_id, task_id);
    EXPECT_EQ(worker_tools->modes, std::vector<std::string>{"auto"});
  }
  const auto calls = worker_model->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls[0].request.messages.back().content, HasSubstr("算一下并汇报"));
  bool reminded = false;
  for (const auto& m : calls[1].request.messages) reminded = reminded || m.content.find("用表格列出") != std::string::npos;
  EXPECT_TRUE(reminded);
  auto instructions = runner.stores.work.task_instructions->ListByTask(Context(), task_id);
  ASSERT_TRUE(instructions && instructions->size() == 1u);
  EXPECT_EQ((*instructions)[0].status, "consumed");

  // One brief, stored and announced.
  auto stored = messages->ListBySession(Context(), "conv-e2e", 50, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].role, "assistant");
  EXPECT_THAT((*stored)[1].content, HasSubstr("| 计算 | 42 |"));
  std::lock_guard lk(mu);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0], "conv-e2e|" + (*stored)[1].content);
  EXPECT_TRUE(worker_runs.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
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
