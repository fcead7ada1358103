// Router phase 9: sub-agents and the control tools. Its steps run in this
// order, each once the work that builds its service exists; the phase mounts
// no routes and never fails.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "agenttools/agent_tool.hpp"
#include "agenttools/evolution_report_tool.hpp"
#include "agent/experts.hpp"
#include "agent/subagent_registry.hpp"
#include "app/expert_wiring.hpp"
#include "app/subagent_wiring.hpp"
#include "storage/agent_task_repository.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseSubagents(routerCtx& rc) {
  // 1-3 and 8. The sub-agent executor over phase 8's model adapters, tool
  // runner and message store and the model catalogue, with the
  // orchestration model function, wrapped by the memory-segment executor
  // over the chat handler, which gets the wrapper as its sub-agent executor.
  WireSubagentExecutor(rc);

  // 4. The built-in expert agents are seeded over the expert-template store.
  const auto expert_store = rc.stores ? rc.stores->work.expert_templates : nullptr;
  if (auto st = agent::SeedBuiltinExperts(Context::Background(), expert_store.get()); !st) {
    rc.logger.Warn("TP-4LAYER-02: SeedBuiltinExperts 失败（不阻塞启动，专家派生将降级）",
                   {logging::F("error", st.error().message())});
  } else {
    rc.logger.Info(
        "TP-4LAYER-02: 8 个内置专家 seed 完成（sys_dev/ops/doc/supervisor/memory_skill/integration/media/"
        "orchestration）");
  }
  // 5. The empty late-bound reference of task decomposition, filled by
  //    phases 10 and 12; the control tools hold the same object.
  rc.taskDecomposeRef = std::make_shared<agenttools::TaskDecomposeRef>();

  // 6. The control tools' dependencies, with the workflow evolution and its
  //    three stores of phase 1 (an entry phase 1 could not build stays
  //    empty, and each decomposition run then skips its observation).
  agenttools::FCToolDeps deps;
  deps.subagent_executor = rc.subagentExec;
  deps.approval_registry = rc.approvals.registry;
  deps.clarification_registry = rc.clarifications;
  if (rc.stores) deps.expert_agent_store = rc.stores->work.expert_templates;
  deps.task_decompose_ref = rc.taskDecomposeRef;
  deps.activity_repo = rc.agentActivityRepo;
  deps.tenant_id = std::string(kSubagentTenantID);
  deps.dag_event_repo = rc.dagEventRepo;
  deps.logger = rc.logger;
  if (rc.db) deps.side_effect_verifier = storage::NewAgentTaskRepository(rc.db, rc.logger);
  deps.approval_trace = rc.approvalRepo;
  deps.delegation = std::make_shared<expertDelegation>();
  deps.workflow_evolution = rc.wfEvolution;
  deps.trace_store = rc.wfTraceStore;
  deps.version_store = rc.wfVersionStore;
  deps.category_override_store = rc.wfOverrideStore;

  // 7. Each tool keeps its own copy; the record stays for later phases.
  if (rc.tools.chat_registry) agenttools::RegisterFCTools(*rc.tools.chat_registry, deps);
  rc.fcToolDeps = deps;
  rc.logger.Info(
      "TP-CLASSIFIER-KILL + TP-REQUEST-APPROVAL + TP-GAP-01: FC 工具已注册（task_decompose/spawn_subagent/request_approval/"
      "ask_clarification）+ PlanPhase+断点");

  // 9. The knowledge full-text table is rebuilt when the memory stores are
  //    built (BuildMemoryStores), before the phases; a failure there only
  //    empties keyword search.
  // 10. The expert session registry, restored from the templates.
  rc.expertSessions = std::make_shared<agent::SessionRegistry>(expert_store);
  if (auto st = rc.expertSessions->Restore(Context::Background()); !st) {
    rc.logger.Warn("Phase2: SessionRegistry 恢复失败（不影响启动，persistent 模式首次 spawn 重新绑定）",
                   {logging::F("error", st.error().message())});
  }
  // 11. The expert-agent tool over the template, knowledge-base and message
  //     stores.
  if (rc.tools.chat_registry) {
    agenttools::AgentMgmtDeps agent_deps{.log = rc.logger, .tenant_id = std::string(kSubagentTenantID)};
    if (rc.stores) {
      agent_deps.agent_store = rc.stores->work.expert_templates;
      agent_deps.kb_store = rc.stores->memory.knowledge_bases;
    }
    agent_deps.message_repo = rc.tools.message_repo;
    agent_deps.session_registry = std::make_shared<expertSessionRegistryAdapter>(rc.expertSessions);
    agenttools::RegisterAgentMgmtTools(*rc.tools.chat_registry, agent_deps);
    rc.logger.Info("Phase2: 专家智能体已就绪（Agent CRUD + SessionRegistry + KB RAG）");
  }
  // 12. The evolution report tool over the components that exist.
  if (rc.tools.chat_registry) {
    agenttools::EvolutionReportDeps report;
    report.engine = rc.evoEngine;
    report.workflow_evo = rc.wfEvolution;
    report.lessons = rc.lessonEngine;
    report.watchdog = rc.watchdog;
    if (rc.stores) {
      report.store = rc.stores->runtime.skills;
      report.wf_version_store = rc.stores->runtime.workflow_versions;
      report.wf_trace_store = rc.stores->runtime.workflow_traces;
    }
    agenttools::RegisterEvolutionReportTool(*rc.tools.chat_registry, report);
    rc.logger.Info("TP-EVO-REPORT: evolution_report 工具已注册");
  }
}

}  // namespace tovarin::app
