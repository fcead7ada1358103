// Router phase 9: sub-agents and the control tools. Its steps run in this
// order, each once the work that builds its service exists; the phase mounts
// no routes and never fails.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseSubagents(routerCtx& rc) {
  (void)rc;
  // SUB-AGENT EXECUTOR (steps 1-3): the executor over rc.tools.productivity_llm,
  // the logger, rc.tools.agent_default_model, rc.tools.fc_caller (both
  // callers), rc.tools.chat_executor, rc.tools.message_repo, tenant
  // "lite-admin" and the model catalogue; SetModelFn with the orchestration
  // model function; wrapped by the memory-segment executor over the chat
  // handler. The wrapper is what later steps and phases use.

  // 4. The built-in expert agents are seeded over the expert-template store
  //    (rc.stores->work.expert_templates).
  // 5. The empty late-bound references of task decomposition and
  //    orchestration, filled by phase 10 and the DAG engine.
  // 6-7. The control tools' dependencies, copied into the tools at
  //    registration (spawn_subagent, request_approval, ask_clarification).

  // SUB-AGENT EXECUTOR (step 8): the chat handler's sub-agent executor is
  // set to the wrapper.

  // 9. The knowledge full-text table is rebuilt when the memory stores are
  //    built (BuildMemoryStores), before the phases; a failure there only
  //    empties keyword search.
  // 10-12. The expert session registry's restore, the agent tool and the
  //    evolution report tool.
}

}  // namespace tovarin::app
