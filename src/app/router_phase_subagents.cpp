// Router phase 9: sub-agents and the control tools. Its steps run in this
// order, each once the work that builds its service exists; the phase mounts
// no routes and never fails.
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "app/subagent_wiring.hpp"

namespace tovarin::app {

void LiteRunner::routerPhaseSubagents(routerCtx& rc) {
  // 1-3 and 8. The sub-agent executor over phase 8's model adapters, tool
  // runner and message store and the model catalogue, with the
  // orchestration model function, wrapped by the memory-segment executor
  // over the chat handler, which gets the wrapper as its sub-agent executor.
  WireSubagentExecutor(rc);

  // 4. The built-in expert agents are seeded over the expert-template store
  //    (rc.stores->work.expert_templates).
  // 5. The empty late-bound references of task decomposition and
  //    orchestration, filled by phase 10 and the DAG engine.
  // 6-7. The control tools' dependencies, copied into the tools at
  //    registration (spawn_subagent, request_approval, ask_clarification).

  // 9. The knowledge full-text table is rebuilt when the memory stores are
  //    built (BuildMemoryStores), before the phases; a failure there only
  //    empties keyword search.
  // 10-12. The expert session registry's restore, the agent tool and the
  //    evolution report tool.
}

}  // namespace tovarin::app
