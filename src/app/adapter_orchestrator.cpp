/*
 * Plans the task, then submits a successful plan of two or more nodes. A missing collaborator, a
 * failed plan or a refused submission returns false, and the caller keeps the job.
 */
#include "app/adapter_orchestrator.hpp"

namespace tovarin::app {

using logging::F;

std::pair<std::string, bool> liteTaskOrchestrator::Orchestrate(const Context& ctx, const std::string& task,
                                                               const std::string& background) {
  if (!plan_ || !engine_ || !nodeExec_ || !submit_) return {"", false};
  const workflow::PlanPhaseResult planned = plan_->PlanPhase(ctx, task, background);
  if (!planned.success || planned.nodes.size() < 2) return {"", false};
  auto submitted = submit_(ctx, deps_, engine_, nodeExec_, planned.nodes, task, Time::Now());
  if (!submitted) {
    logger_.Warn("TP68: 编排链提交失败（fail-open，落回 pro 自身 FC）", {F("error", submitted.error())});
    return {"", false};
  }
  // The run is already submitted here, so an answer without a text id still returns true:
  // {"task_id": 7} gives {"", true}. Returning false would get the same job done twice.
  if (submitted->is_object()) {
    auto it = submitted->find("task_id");
    if (it != submitted->end() && it->is_string()) return {it->get<std::string>(), true};
  }
  return {"", true};
}

}  // namespace tovarin::app
