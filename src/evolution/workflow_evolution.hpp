// Workflow evolution: tunes the time-out and retry count of DAG nodes from
// finished runs. A run is stored as an execution trace; its successful node
// results are compared with the duration statistics of their categories, and
// where that suggests changes a new candidate version of the run's blueprint
// is stored. A candidate changes nothing until a user applies it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::evolution {

using storage::evolution::BlueprintSummary;
using storage::evolution::BlueprintVersion;
using storage::evolution::BlueprintVersionStatus;
using storage::evolution::CategoryOverride;
using storage::evolution::CategoryOverrideStore;
using storage::evolution::EvoNodeSpec;
using storage::evolution::ExecutionTrace;
using storage::evolution::ExecutionTraceStore;
using storage::evolution::MutationType;
using storage::evolution::NodeMutation;
using storage::evolution::WorkflowVersionStore;

// "SUCCESS" or "FAILED"; the analysis reads only "SUCCESS".
using EvoNodeStatus = std::string;
inline constexpr std::string_view kEvoNodeSuccess = "SUCCESS";
inline constexpr std::string_view kEvoNodeFailed = "FAILED";

inline constexpr std::string_view kMutationParamTuning = "param_tuning";

inline constexpr std::string_view kBlueprintCandidate = "candidate";
inline constexpr std::string_view kBlueprintActive = "active";
inline constexpr std::string_view kBlueprintArchived = "archived";

// The outcome of one node in one run.
struct EvoNodeResult {
  static constexpr std::string_view kRecordName = "EvoNodeResult";
  std::string node_id;
  EvoNodeStatus status;
  int64_t duration_ms = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("NodeID", "node_id", r.node_id);
    v("Status", "status", r.status);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

// The outcome of one analysis; held in memory only.
struct WorkflowSuggestion {
  static constexpr std::string_view kRecordName = "WorkflowSuggestion";
  std::string id;  // "wf-sug-" + 8 hex digits
  std::string blueprint_name;
  std::string version_from;
  std::string version_to;
  std::vector<NodeMutation> mutations;
  std::string reason;
  double confidence = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("BlueprintName", "blueprint_name", r.blueprint_name);
    v("VersionFrom", "version_from", r.version_from);
    v("VersionTo", "version_to", r.version_to);
    v("Mutations", "mutations", r.mutations);
    v("Reason", "reason", r.reason);
    v("Confidence", "confidence", r.confidence);
  }
};

inline constexpr int64_t defaultFastNodeThresholdMs = 2000;
inline constexpr int64_t defaultMinExecutionsForEvo = 3;

struct WorkflowEvolutionConfig {
  static constexpr std::string_view kRecordName = "WorkflowEvolutionConfig";
  double timeout_headroom_ratio = 0;     // target time-out = P90 x this
  double retry_reduction_threshold = 0;  // retries cut when a node took at most this share of its time-out
  double min_improvement_ratio = 0;      // smallest relative time-out change proposed
  int64_t fast_node_threshold_ms = 0;    // logged at start-up only
  int64_t min_executions = 0;            // carried

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TimeoutHeadroomRatio", "timeout_headroom_ratio", r.timeout_headroom_ratio);
    v("RetryReductionThreshold", "retry_reduction_threshold", r.retry_reduction_threshold);
    v("MinImprovementRatio", "min_improvement_ratio", r.min_improvement_ratio);
    v("FastNodeThresholdMs", "fast_node_threshold_ms", r.fast_node_threshold_ms);
    v("MinExecutions", "min_executions", r.min_executions);
  }
};

// 1.3, 0.3, 0.15, 2000, 3.
WorkflowEvolutionConfig DefaultWorkflowEvolutionConfig();

// The duration statistics of node categories.
class EvoStatsProvider {
 public:
  virtual ~EvoStatsProvider() = default;
  // The 90th-percentile duration of the category's nodes in milliseconds.
  virtual int64_t EstimateP90(const std::string& category) = 0;
  // Whether any duration is recorded for the category.
  virtual bool HasHistory(const std::string& category) = 0;
};

class WorkflowEvolution {
 public:
  virtual ~WorkflowEvolution() = default;
  // No suggestion (and no error) when nothing should change.
  virtual Result<std::optional<WorkflowSuggestion>> Analyze(const Context& ctx,
                                                            const std::vector<EvoNodeResult>& results,
                                                            const std::vector<EvoNodeSpec>& specs,
                                                            const std::shared_ptr<EvoStatsProvider>& stats) = 0;
  // Stores a new candidate version with the suggestion's mutations applied
  // to copies of specs.
  virtual Result<BlueprintVersion> Evolve(const Context& ctx, const WorkflowSuggestion* suggestion,
                                          const std::vector<EvoNodeSpec>& specs,
                                          const std::shared_ptr<WorkflowVersionStore>& store) = 0;
  // The blueprint's versions, newest first.
  virtual Result<std::vector<BlueprintVersion>> ListVersions(const Context& ctx, const std::string& blueprint_name,
                                                             const std::shared_ptr<WorkflowVersionStore>& store) = 0;
};

// Holds the configuration and the logger and never changes, so any number
// of tasks may use one instance at once.
class WorkflowEvolutionImpl final : public WorkflowEvolution {
 public:
  WorkflowEvolutionImpl(WorkflowEvolutionConfig config, logging::Logger logger)
      : config_(config), log_(std::move(logger)) {}

  Result<std::optional<WorkflowSuggestion>> Analyze(const Context& ctx, const std::vector<EvoNodeResult>& results,
                                                    const std::vector<EvoNodeSpec>& specs,
                                                    const std::shared_ptr<EvoStatsProvider>& stats) override;
  Result<BlueprintVersion> Evolve(const Context& ctx, const WorkflowSuggestion* suggestion,
                                  const std::vector<EvoNodeSpec>& specs,
                                  const std::shared_ptr<WorkflowVersionStore>& store) override;
  Result<std::vector<BlueprintVersion>> ListVersions(const Context& ctx, const std::string& blueprint_name,
                                                     const std::shared_ptr<WorkflowVersionStore>& store) override;

  const WorkflowEvolutionConfig& Config() const { return config_; }

  // The rules, one mutation at most each.
  std::optional<NodeMutation> analyzeTimeout(const EvoNodeSpec& spec, const EvoNodeResult& result,
                                             const std::shared_ptr<EvoStatsProvider>& stats) const;
  std::optional<NodeMutation> analyzeRetry(const EvoNodeSpec& spec, const EvoNodeResult& result) const;

 private:
  WorkflowEvolutionConfig config_;
  logging::Logger log_;
};

std::shared_ptr<WorkflowEvolutionImpl> NewWorkflowEvolution(WorkflowEvolutionConfig config, logging::Logger logger);

// 0 without statistics, for an empty category or one without history.
int64_t getP90(const std::shared_ptr<EvoStatsProvider>& stats, const std::string& category);
// 1.0 for "param_tuning", 0.5 for any other type.
double mutationConfidence(const NodeMutation& m);
// "" for none, the reason for one, a summary naming the first (cut to 60
// bytes) for several.
std::string buildReason(const std::vector<NodeMutation>& mutations);
// Applies the mutations in order to specs (by node id); an unknown node or
// an unsupported type stops the work.
Status applySpecMutations(std::vector<EvoNodeSpec>& specs, const std::vector<NodeMutation>& mutations);
Status applyOneMutation(EvoNodeSpec& spec, const NodeMutation& mutation);
// Integers unchanged, floating-point numbers to the nearest integer (halves
// away from zero); texts, other kinds and values outside the 64-bit range
// do not convert.
std::optional<int64_t> toInt64(const Json& value);

// Stores the trace, analyses the run and stores a candidate version when the
// analysis suggests one. Never fails its caller: failures are logged (to
// logger, which may discard) and swallowed.
void ObserveAndEvolve(const Context& ctx, const std::shared_ptr<WorkflowEvolution>& evo,
                      const std::shared_ptr<ExecutionTraceStore>& traces,
                      const std::shared_ptr<WorkflowVersionStore>& versions, ExecutionTrace* trace,
                      const std::vector<EvoNodeSpec>& specs, const std::vector<EvoNodeResult>& results,
                      const std::shared_ptr<EvoStatsProvider>& stats, const logging::Logger& logger);

}  // namespace tovarin::evolution
