// Router phase 12: the chat handler of phase 7 completed with everything
// that talks to models or runs after a turn, and the routes of the pricing
// tier and the developer tool-execution endpoint. The orchestration chain,
// the job-queue worker, the memory extraction queue, the scheduler's
// execution callback and the tool catalogue join here with the work that
// builds them (each in its marked place below).
#include "agenttools/decompose_run.hpp"
#include "app/adapter_orchestrator.hpp"
#include "app/chat_wiring.hpp"
#include "app/expert_wiring.hpp"
#include "app/router_ctx.hpp"
#include "app/root_handlers.hpp"
#include "app/runner.hpp"
#include "app/scheduler_wiring.hpp"
#include "chat/handler/task_run.hpp"
#include "tools/researcher_lite.hpp"
#include "workflow/decomposer_llm.hpp"
#include "workflow/llm_node_executor.hpp"
#include "workflow/plan_phase.hpp"
#include "workflow/subagent_node_executor.hpp"
#include "market/handler/profile.hpp"

namespace tovarin::app {

namespace {

using logging::F;

constexpr int kExtractionWorkers = 3;

// The tools of DAG nodes: every tool the chat tool runner lists, in its
// order, once for model requests and once for the loop; a tool without an
// input schema takes an empty object schema.
struct NodeToolDefs {
  std::vector<llm::ToolDef> model;
  std::vector<fc::FCToolDef> loop;
};

NodeToolDefs DAGNodeToolDefs(fc::ToolDetailLister* lister) {
  NodeToolDefs out;
  if (lister == nullptr) return out;
  for (const auto& info : lister->ListToolDetails()) {
    SortedJson schema = info.input_schema;
    if (schema.is_null() || schema.empty()) {
      schema = SortedJson{{"type", "object"}, {"properties", SortedJson::object()}};
    }
    llm::ToolDef def;
    def.function.name = info.name;
    def.function.description = info.description;
    def.function.parameters = schema;
    out.model.push_back(def);
    fc::FCToolDef loop_def;
    loop_def.function.name = info.name;
    loop_def.function.description = info.description;
    loop_def.function.parameters = std::move(schema);
    out.loop.push_back(std::move(loop_def));
  }
  return out;
}

}  // namespace

void LiteRunner::routerPhaseChatLLM(routerCtx& rc) {
  const auto& log = rc.logger;
  const auto& models = rc.stores->models;
  auto router = models.llm ? models.llm->Router() : nullptr;

  // 1, 4-10. The model side of the handler (with its database and the
  // start-up repair of interrupted turns even without a router).
  if (rc.chatHandler) {
    CompleteChatHandler(*rc.chatHandler, {.router = router,
                                          .db = rc.db,
                                          .hub = rc.wsHub,
                                          .log = log,
                                          .catalog = rc.modelRouter,
                                          .model_repo = models.model_registry_store,
                                          .fast_model_fn = rc.fastModelFn,
                                          .persona = rc.stores->runtime.persona_service});
  }
  // 4. Self-evolution: every finished turn is reviewed, every stored turn
  // observed.
  if (rc.chatHandler) {
    rc.chatHandler->SetReviewer(rc.turnReviewer);
    log.Info("TurnReviewer 已注入 ChatLiteHandler（每轮轻量 Review 就绪）");
    rc.chatHandler->SetEvolutionEngine(rc.evoEngine);
    log.Info("P1 接线: EvolutionEngine 已注入 ChatLiteHandler（对话完成 → Observe）");
  }
  // 2. The orchestration chain: the model resolver and the two DAG node
  // executors. The DAG handler's setters, the planner and the task
  // orchestrator join here once they exist; until then workers run their
  // own loop.
  if (!router) log.Info("P2A-7: LLM Router 为 nil，DAG 路由降级为 noop（不影响 chat 路径）");
  if (router) {
    log.Info("ModelResolver 已注入（W4-P0-04: tier 档位解析，编排链默认 pro）",
             {F("default_model", rc.tools.agent_default_model)});
    const auto& runner = rc.tools.chat_executor;
    NodeToolDefs defs = DAGNodeToolDefs(runner.get());
    rc.llmNodeExec = workflow::NewLLMNodeExecutor(router, workflow::NewTierModelResolver(),
                                                  {workflow::WithToolRunner(runner, defs.model)});
    rc.subagentNodeExec = workflow::NewSubagentNodeExecutor(rc.subagentExec);
    const auto default_tools = static_cast<int64_t>(defs.loop.size());
    rc.subagentNodeExec->SetDefaultTools(std::move(defs.loop));
    if (rc.toolSel) rc.subagentNodeExec->SetToolSelector(rc.toolSel);
    // 4-5. The DAG handler's executors and model store.
    if (dagHandler) {
      dagHandler->SetNodeExecutor(rc.llmNodeExec);
      dagHandler->SetModelRepo(models.model_registry_store);
      dagHandler->SetSubagentExecutor(rc.subagentNodeExec);
    }
    log.Info("TP-DAG-THREE-TIER S-09: SubagentNodeExecutor 已注入 DAGLiteHandler（三层漏斗 L3 派发就绪）",
             {F("default_tools", default_tools), F("tool_selector_injected", rc.toolSel != nullptr)});
    // 6.
    if (rc.chatHandler) rc.chatHandler->SetDAGHandler(dagHandler);
  }
  // 2.7 The mixture of agents, offered to the sub-agent executor; the
  //     wrapped executor of phase 9 declines it.
  if (auto moa = InitializeLiteMoAService(rc.tools.productivity_llm, log);
      moa && agent::TryInjectMoAServiceIntoSubagentExecutor(rc.subagentExec, moa)) {
    log.Info("TP-MOA-HORIZONTAL: MoAService 已注入 SubagentExecutor（all 模式）");
  }
  // 8-11. The planner: the decomposer (always the "pro" model unless the
  // user chose one), the plan phase with web research, the decomposition
  // references and the task orchestrator of Pro workers.
  if (router) {
    auto decomposer = workflow::NewLLMTaskDecomposer(router, workflow::NewTierModelResolver());
    decomposer->ForceModel("tovarin-pro");
    if (rc.chatHandler) rc.chatHandler->SetTaskDecomposer(decomposer);
    auto plan_runner = workflow::NewPlanPhaseRunner(decomposer, log);
    plan_runner->SetResearcher(tools::NewLiteResearcher(log, tools::defaultResearchSearch));
    if (rc.chatHandler) rc.chatHandler->SetPlanPhaseRunner(plan_runner);
    if (rc.taskDecomposeRef) {
      rc.taskDecomposeRef->Set(plan_runner, nullptr);
      rc.taskDecomposeRef->SetDAG(dagEngine, rc.subagentNodeExec);
      cycleBreakers.push_back([ref = rc.taskDecomposeRef] {
        ref->Set(nullptr, nullptr);
        ref->SetDAG(nullptr, nullptr);
      });
    }
    log.Info("TP-4LAYER-03 A-01: DAGEngine + SubagentNodeExecutor 已注入 task_decompose（底层走 ExecuteDAGWithBridge）");
    // A plan of more than one node is submitted as a background
    // decomposition run (a caller may have put its own submission here).
    if (!rc.orchestrationSubmit) rc.orchestrationSubmit = agenttools::RunOrchestrationAsync;
    rc.taskOrchestratorRef->Set(std::make_shared<liteTaskOrchestrator>(
        rc.fcToolDeps.value_or(agenttools::FCToolDeps{}), dagEngine, rc.subagentNodeExec, plan_runner, log,
        rc.orchestrationSubmit));
    if (auto ref = rc.taskOrchestratorRef) cycleBreakers.push_back([ref] { ref->Set(nullptr); });
    log.Info("TP68: pro 首轮编排前置已填实（TaskOrchestratorRef ← PlanPhaseRunner + DAGEngine + SubagentNodeExecutor）");
    log.Info("TP-91 Phase 2.3: PlanPhaseRunner 已注入 ChatLiteHandler + task_decompose（chatViaDAG Re-plan + 断点续跑已启用）");
    log.Info("P2A-7: LLMNodeExecutor + LLMTaskDecomposer 已注入（DAG 路由就绪）");
  }
  // 12. Workflow evolution: phase 1's component and stores for the chat
  // handler and the DAG handler.
  if (rc.chatHandler) {
    rc.chatHandler->SetWorkflowEvolution(rc.wfEvolution, rc.wfVersionStore, rc.wfTraceStore);
    rc.chatHandler->SetCategoryOverrideStore(rc.wfOverrideStore);
    log.Info("TP-WF-EVO: 工作流进化已注入 ChatLiteHandler");
  }
  if (dagHandler) {
    dagHandler->SetWorkflowEvolution(rc.wfEvolution, rc.wfTraceStore, rc.wfVersionStore);
    log.Info("TP-WF-EVO: 工作流进化已注入 DAGLiteHandler");
  }
  // 3. The in-process job queue's workers: no task type is handled, so
  // every task fails with "unknown task type".
  if (taskQueue) {
    auto st = taskQueue->Run(
        [](workflow::AsyncTask& task) { return TaskQueueWorker(Context::Background(), task.type); });
    if (!st) log.Error("P2C-5: AsyncTaskQueue worker 异常退出", {F("error", st.error())});
    log.Info("P2C-5: AsyncTaskQueue worker 已启动（workers=1, 串行执行）");
  }
  // 11. The memory extraction queue: 3 workers over the memory store and
  // the completion port, naming the utility model per call (an empty name
  // skips the task); the chat turn submits to it, the manager keeps it.
  if (rc.stores->memory.memories) {
    extractionQueue = memory::NewExtractionQueue(rc.stores->memory.memories, rc.tools.productivity_llm, log,
                                                 rc.fastModelFn);
    extractionQueue->Start(kExtractionWorkers);
    if (rc.chatHandler) rc.chatHandler->SetExtractionQueue(extractionQueue);
    if (rc.memManager) rc.memManager->SetExtractionQueue(extractionQueue);
    log.Info("ExtractionQueue 已注入 ChatLiteHandler + MemoryManager（记忆异步提取就绪）",
             {F("workers", int64_t{kExtractionWorkers})});
  }
  // 13. The scheduler engine's execution callback: the chat handler's
  // ProcessTask on the fired task's description. Expired one-shots held at
  // start run from here on.
  if (rc.liteEngine && rc.chatHandler) {
    rc.liteEngine->SetExecuteCallback(SchedulerExecuteCallback(rc.chatHandler));
    log.Info("LiteEngine cron 回调已注入（连 chat handler.ProcessTask）");
  }

  if (!rc.engine) return;
  // 7. The current pricing tier, without a token and as the bare object,
  // from the one resolver of the process.
  log.Info("PeakResolver 已注入 ChatLiteHandler（峰谷路由就绪）",
           {F("hub_url", models.peak_resolver ? models.peak_resolver->HubBaseURL() : "")});
  rc.engine->GET("/hub/api/v1/billing/peak-window", PeakWindowHandler(models.peak_resolver));

  // 14. The developer tool-execution route, only for exactly "1".
  if (rc.chatHandler) {
    auto v4 = rc.engine->Group("/api/v4", rc.authMiddleware);
    if (chat::handler::MountToolExecuteRoute(v4, rc.chatHandler)) {
      log.Info("E2E 工具测试 API 已挂载（dev 显式开启 + JWT 认证）", {F("endpoint", "POST /api/v4/tools/execute")});
    } else {
      log.Info("E2E 工具测试 API 未挂载（A22：生产默认关闭；开发环境设 TOVARIN_DEV_TOOLS_EXECUTE=1 开启）");
    }
  }
  // 15. The tool catalogue over the chat registry, behind the token check.
  if (rc.engine && rc.authMiddleware) {
    auto catalog = market::handler::NewToolsCatalogHandler(rc.tools.chat_registry);
    rc.engine->GET("/api/v4/tools/catalog", rc.authMiddleware, [catalog](net::Request& c) { catalog->Catalog(c); });
    log.Info("工具目录 API 已挂载（JWT 认证）", {F("endpoint", "GET /api/v4/tools/catalog")});
  }
}

}  // namespace tovarin::app
