// The HTTP side of workflow evolution: blueprints and their versions, the
// difference between two versions, applying (the only way a candidate takes
// effect: it writes the per-category overrides later DAG runs read) and
// reverting a version, execution traces and a blueprint's recent state.
#pragma once

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "evolution/workflow_evolution.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::evolution::handler {

// The body of POST "/analyze"; both members optional.
struct TriggerAnalyzeRequest {
  static constexpr std::string_view kRecordName = "TriggerAnalyzeRequest";
  std::string blueprint_name;
  std::string execution_id;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("BlueprintName", "blueprint_name", r.blueprint_name);
    v("ExecutionID", "execution_id", r.execution_id);
  }
};

// Keeps no state between requests; each store may be absent, which the
// endpoints that need it answer with 50300 before any other check.
class WorkflowEvolutionHandler {
 public:
  WorkflowEvolutionHandler(std::shared_ptr<WorkflowEvolution> evo, std::shared_ptr<WorkflowVersionStore> versions,
                           std::shared_ptr<ExecutionTraceStore> traces, logging::Logger logger)
      : evo_(std::move(evo)), versions_(std::move(versions)), traces_(std::move(traces)), log_(std::move(logger)) {}

  // Without it, applying a version writes no override.
  void SetCategoryOverrideStore(std::shared_ptr<CategoryOverrideStore> store) { overrides_ = std::move(store); }

  void ListBlueprints(net::Request& c);
  void ListBlueprintVersions(net::Request& c);
  void GetVersion(net::Request& c);
  void ApplyVersion(net::Request& c);
  void RevertVersion(net::Request& c);
  void DiffVersions(net::Request& c);
  void ListTraces(net::Request& c);
  void TriggerAnalyze(net::Request& c);

  // Per category, the largest time-out and retry count among the version's
  // nodes, with the version text as source. The first failed write stops.
  Status writeCategoryOverrides(const Context& ctx, const BlueprintVersion* version);

 private:
  std::shared_ptr<WorkflowEvolution> evo_;  // held; no endpoint calls it
  std::shared_ptr<WorkflowVersionStore> versions_;
  std::shared_ptr<ExecutionTraceStore> traces_;
  std::shared_ptr<CategoryOverrideStore> overrides_;
  logging::Logger log_;
};

std::shared_ptr<WorkflowEvolutionHandler> NewWorkflowEvolutionHandler(std::shared_ptr<WorkflowEvolution> evo,
                                                                      std::shared_ptr<WorkflowVersionStore> versions,
                                                                      std::shared_ptr<ExecutionTraceStore> traces,
                                                                      logging::Logger logger);

// The changes from base to current: per node present in both, a time-out
// entry then a retry entry where they differ; "node_added" with the whole
// node settings for a node the base lacks. Removed nodes give nothing.
Json compareNodeSpecs(const BlueprintVersion& base, const BlueprintVersion& current);

// The eight routes on group (the "/evolution/workflows" sub-group of the
// authenticated "/api/v1" group).
void MountWorkflowEvolutionRoutes(net::RouterGroup& group, const std::shared_ptr<WorkflowEvolutionHandler>& h);
// The routes as the mount line lists them.
inline constexpr std::string_view kWorkflowEvolutionEndpoints =
    "GET /blueprints, GET /blueprints/:name/versions, GET /versions/:id, POST /versions/:id/apply, "
    "POST /versions/:id/revert, GET /versions/:id/diff, GET /traces, POST /analyze";

}  // namespace tovarin::evolution::handler
