/*
 * Turns the measured results of a workflow run into a new candidate version of its blueprint by
 * tuning node timeouts and retry counts. ObserveAndEvolve drives the path: it saves the trace, has
 * the results analysed against the node specs and the P90 history, and hands any suggestion on to
 * be applied to a copy of the specs and stored. Analysis only proposes; the caller's specs are
 * never changed. Evolve numbers and saves the version under a lock chosen by blueprint name, so
 * the name must be set on the suggestion first.
 */
#include "evolution/workflow_evolution.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace tovarin::evolution {

using logging::F;

namespace {

constexpr std::string_view kTimeoutKey = "timeout_ms";
constexpr std::string_view kRetryKey = "retry_count";

// Evolutions of one blueprint run one at a time from reading the stored
// versions to saving the new one, so two runs ending together cannot both
// take the same version number. A fixed set of locks picked by the name's
// hash: nothing grows with the number of conversations.
constexpr size_t kBlueprintLocks = 64;
std::mutex& blueprintLock(const std::string& name) {
  static std::array<std::mutex, kBlueprintLocks> locks;
  // Two names may land on the same lock and then merely wait for each other, while one name gets
  // the same lock for the life of the process. Code holding one must not take another, even for a
  // different name: it could be the same mutex.
  return locks[std::hash<std::string>{}(name) % kBlueprintLocks];
}

// Eight characters of a UUID keep the id short, but leave it unlikely to repeat rather than
// certain not to.
std::string shortID(std::string_view prefix) { return std::string(prefix) + NewUUID().substr(0, 8); }

}  // namespace

// Both the retry and the improvement ratio are measured against a node's current timeout: a node
// that took at most 30% of it may lose retries, and a timeout change below 15% of it is dropped.
WorkflowEvolutionConfig DefaultWorkflowEvolutionConfig() {
  return {.timeout_headroom_ratio = 1.3,
          .retry_reduction_threshold = 0.3,
          .min_improvement_ratio = 0.15,
          .fast_node_threshold_ms = defaultFastNodeThresholdMs,
          .min_executions = defaultMinExecutionsForEvo};
}

std::shared_ptr<WorkflowEvolutionImpl> NewWorkflowEvolution(WorkflowEvolutionConfig config, logging::Logger logger) {
  return std::make_shared<WorkflowEvolutionImpl>(config, std::move(logger));
}

// Zero stands for no usable history, whether the provider, the category or the records are absent;
// analyzeTimeout then proposes nothing.
int64_t getP90(const std::shared_ptr<EvoStatsProvider>& stats, const std::string& category) {
  if (!stats || category.empty() || !stats->HasHistory(category)) return 0;
  return stats->EstimateP90(category);
}

// The two analysers below produce only parameter tuning, so the average taken in Analyze comes out
// as 1.0.
double mutationConfidence(const NodeMutation& m) { return m.mutation_type == kMutationParamTuning ? 1.0 : 0.5; }

std::string buildReason(const std::vector<NodeMutation>& mutations) {
  if (mutations.empty()) return "";
  if (mutations.size() == 1) return mutations.front().reason;
  std::string first = mutations.front().reason;
  if (first.size() > 60) first = first.substr(0, 60) + "...";
  return fmt::format("发现 {} 项参数优化建议：{} 等", mutations.size(), first);
}

std::optional<int64_t> toInt64(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values count as integers too, and one above the int64_t maximum has to be refused
    // before the cast would change its value.
    if (value.is_number_unsigned()) {
      const auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    // So 2.5 becomes 3 and -2.5 becomes -3. The range is checked after rounding, because casting a
    // double that does not fit is undefined.
    const double r = std::round(value.get<double>());  // halves away from zero
    // 2^63 itself is outside the range; NaN fails both comparisons.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(r);
  }
  return std::nullopt;
}

// A key that is absent, unreadable or out of range leaves its field as it was and is no error.
// Zero is accepted for retries but not for the timeout.
Status applyOneMutation(EvoNodeSpec& spec, const NodeMutation& mutation) {
  if (mutation.mutation_type != kMutationParamTuning) {
    return Fail(fmt::format("unsupported mutation type: {}", mutation.mutation_type));
  }
  if (auto it = mutation.mutated.find(std::string(kTimeoutKey)); it != mutation.mutated.end()) {
    if (auto v = toInt64(it->second); v && *v > 0) spec.timeout_ms = *v;
  }
  if (auto it = mutation.mutated.find(std::string(kRetryKey)); it != mutation.mutated.end()) {
    if (auto v = toInt64(it->second); v && *v >= 0) spec.retry_count = *v;
  }
  return {};
}

// Stops at the first mutation that fails and leaves the earlier ones applied, so callers pass a
// copy they can throw away. The map points into specs, which must not grow meanwhile; when an id
// is repeated, the last spec with it is the one changed.
Status applySpecMutations(std::vector<EvoNodeSpec>& specs, const std::vector<NodeMutation>& mutations) {
  std::unordered_map<std::string, EvoNodeSpec*> by_id;
  for (auto& s : specs) by_id[s.id] = &s;
  for (const auto& m : mutations) {
    auto it = by_id.find(m.node_id);
    if (it == by_id.end()) return Fail(fmt::format("node {} not found in specs", m.node_id));
    if (auto st = applyOneMutation(*it->second, m); !st) return Fail(Wrap(st.error(), "apply mutation to {}", m.node_id));
  }
  return {};
}

// Aims the timeout at the P90 times the headroom ratio; the node's own result plays no part. With
// the default ratios and a P90 of 1000 ms the target is 1300 ms: a timeout of 1200 stays, since
// 100/1200 is about 8%, while 2000 is tightened, since 700/2000 is 35%.
std::optional<NodeMutation> WorkflowEvolutionImpl::analyzeTimeout(
    const EvoNodeSpec& spec, const EvoNodeResult&, const std::shared_ptr<EvoStatsProvider>& stats) const {
  const int64_t timeout = spec.timeout_ms;
  if (timeout <= 0) return std::nullopt;
  const int64_t p90 = getP90(stats, spec.category);
  if (p90 <= 0) return std::nullopt;
  const double raw = config_.timeout_headroom_ratio * static_cast<double>(p90);
  // Written as a negated comparison so that NaN is refused as well; from 2^63 on the cast below
  // would be undefined.
  if (!(raw < 9223372036854775808.0)) return std::nullopt;
  const auto target = static_cast<int64_t>(raw);  // truncated toward zero
  if (target <= 0 || target == timeout) return std::nullopt;
  // Both values are positive here, so the subtraction cannot overflow and the divisor is not zero.
  const double change = std::fabs(static_cast<double>(target - timeout)) / static_cast<double>(timeout);
  if (change < config_.min_improvement_ratio) return std::nullopt;
  NodeMutation m;
  m.node_id = spec.id;
  m.mutation_type = std::string(kMutationParamTuning);
  m.original[std::string(kTimeoutKey)] = timeout;
  m.mutated[std::string(kTimeoutKey)] = target;
  m.reason = fmt::format("P90 耗时 {}ms，当前超时 {}ms（{:.0f}%），建议{}到 {}ms（P90×{:.1f} 安全系数）", p90, timeout,
                         static_cast<double>(p90) / static_cast<double>(timeout) * 100, target < timeout ? "收紧" : "调大",
                         target, config_.timeout_headroom_ratio);
  return m;
}

// Halves the retries of a node that finished well within its timeout, but never below one. With
// the default ratio a timeout of 10000 ms sets the limit at 3000 ms: a node that took 2500 ms with
// 5 retries is offered 2, and one with a single retry is left alone.
std::optional<NodeMutation> WorkflowEvolutionImpl::analyzeRetry(const EvoNodeSpec& spec,
                                                                const EvoNodeResult& result) const {
  const int64_t retries = spec.retry_count;
  const int64_t timeout = spec.timeout_ms;
  if (retries <= 0 || timeout <= 0) return std::nullopt;
  const auto limit = static_cast<int64_t>(static_cast<double>(timeout) * config_.retry_reduction_threshold);
  if (result.duration_ms > limit) return std::nullopt;
  const int64_t proposed = std::max<int64_t>(retries / 2, 1);
  if (proposed == retries) return std::nullopt;
  NodeMutation m;
  m.node_id = spec.id;
  m.mutation_type = std::string(kMutationParamTuning);
  m.original[std::string(kRetryKey)] = retries;
  m.mutated[std::string(kRetryKey)] = proposed;
  m.reason = fmt::format("节点实际耗时 {}ms 远低于 Timeout {}ms（{:.0f}%），建议 retry_count 从 {} 降到 {}",
                         result.duration_ms, timeout,
                         static_cast<double>(result.duration_ms) / static_cast<double>(timeout) * 100, retries,
                         proposed);
  return m;
}

// An empty optional means there is nothing to tune and is not an error. Results that did not
// succeed, or whose node has no spec, are passed over.
Result<std::optional<WorkflowSuggestion>> WorkflowEvolutionImpl::Analyze(
    const Context&, const std::vector<EvoNodeResult>& results, const std::vector<EvoNodeSpec>& specs,
    const std::shared_ptr<EvoStatsProvider>& stats) {
  if (results.empty() || specs.empty()) return std::optional<WorkflowSuggestion>();
  std::unordered_map<std::string, const EvoNodeSpec*> by_id;
  for (const auto& s : specs) by_id[s.id] = &s;

  std::vector<NodeMutation> mutations;
  for (const auto& r : results) {
    if (r.status != kEvoNodeSuccess) continue;
    auto it = by_id.find(r.node_id);
    if (it == by_id.end()) continue;
    if (auto m = analyzeTimeout(*it->second, r, stats)) mutations.push_back(std::move(*m));
    // Judged by the spec as it stands, so a timeout proposed just above does not shift the limit
    // used here. One node can therefore yield two mutations.
    if (auto m = analyzeRetry(*it->second, r)) mutations.push_back(std::move(*m));
  }
  if (mutations.empty()) return std::optional<WorkflowSuggestion>();

  double sum = 0;
  for (const auto& m : mutations) sum += mutationConfidence(m);
  WorkflowSuggestion s;
  s.id = shortID("wf-sug-");
  s.reason = buildReason(mutations);
  s.confidence = sum / static_cast<double>(mutations.size());
  // Moved last, because the reason and the average above still read the list.
  s.mutations = std::move(mutations);
  return std::optional<WorkflowSuggestion>(std::move(s));
}

Result<BlueprintVersion> WorkflowEvolutionImpl::Evolve(const Context& ctx, const WorkflowSuggestion* suggestion,
                                                       const std::vector<EvoNodeSpec>& specs,
                                                       const std::shared_ptr<WorkflowVersionStore>& store) {
  if (suggestion == nullptr || specs.empty() || !store) return Fail("invalid parameters for Evolve");
  // Mutations are applied to a copy and before the lock is taken, so a suggestion that does not
  // fit the specs fails without touching the store.
  std::vector<EvoNodeSpec> copies = specs;
  if (auto st = applySpecMutations(copies, suggestion->mutations); !st) {
    return Fail(Wrap(st.error(), "apply mutations"));
  }

  BlueprintVersion v;
  {
    std::lock_guard lock(blueprintLock(suggestion->blueprint_name));
    size_t existing = 0;
    if (auto versions = store->GetVersions(ctx, suggestion->blueprint_name)) {
      existing = versions->size();
    } else {
      log_.Warn("获取已有版本失败，使用 v1", {logging::Err(versions.error())});
    }
    v.id = shortID("bpv-");
    v.blueprint_name = suggestion->blueprint_name;
    // The number is the count of stored versions plus one: three stored versions make this one v4.
    v.version = "v" + std::to_string(existing + 1);
    v.node_specs = std::move(copies);
    v.status = std::string(kBlueprintCandidate);
    v.parent_version = suggestion->version_from;
    v.changes = suggestion->mutations;
    v.created_at = Time::Now().Unix();
    // SaveVersion takes a mutable pointer; giving it a copy keeps whatever it writes there out of
    // the version returned.
    BlueprintVersion to_store = v;
    if (auto saved = store->SaveVersion(ctx, &to_store); !saved) return Fail(Wrap(saved.error(), "save version"));
  }
  log_.Info("工作流进化: 新版本蓝图已生成",
            {F("blueprint", v.blueprint_name), F("from", v.parent_version), F("to", v.version),
             F("mutations", static_cast<int64_t>(suggestion->mutations.size())), F("confidence", suggestion->confidence)});
  return v;
}

Result<std::vector<BlueprintVersion>> WorkflowEvolutionImpl::ListVersions(
    const Context& ctx, const std::string& blueprint_name, const std::shared_ptr<WorkflowVersionStore>& store) {
  if (!store) return Fail("versionStore is nil");
  return store->GetVersions(ctx, blueprint_name);
}

void ObserveAndEvolve(const Context& ctx, const std::shared_ptr<WorkflowEvolution>& evo,
                      const std::shared_ptr<ExecutionTraceStore>& traces,
                      const std::shared_ptr<WorkflowVersionStore>& versions, ExecutionTrace* trace,
                      const std::vector<EvoNodeSpec>& specs, const std::vector<EvoNodeResult>& results,
                      const std::shared_ptr<EvoStatsProvider>& stats, const logging::Logger& logger) {
  if (!evo || !traces || !versions || trace == nullptr || specs.empty()) return;
  // The trace goes first, and without it nothing is evolved. Once saved it stays, even if a later
  // step fails; failures are logged, not returned to the caller.
  if (auto st = traces->SaveTrace(ctx, trace); !st) {
    logger.Warn("TP-WF-EVO: 保存 Trace 失败", {logging::Err(st.error())});
    return;
  }
  auto suggestion = evo->Analyze(ctx, results, specs, stats);
  if (!suggestion) {
    logger.Warn("TP-WF-EVO: Analyze 失败", {logging::Err(suggestion.error())});
    return;
  }
  // The outer result was fine but holds no suggestion, so the call ends quietly.
  if (!*suggestion) return;
  WorkflowSuggestion& s = **suggestion;
  // Analyze leaves the blueprint name unset, and Evolve locks, counts and saves by it.
  s.blueprint_name = trace->blueprint_name;
  auto v = evo->Evolve(ctx, &s, specs, versions);
  if (!v) {
    logger.Warn("TP-WF-EVO: Evolve 失败", {logging::Err(v.error())});
    return;
  }
  logger.Info("TP-WF-EVO: 工作流新版本已生成",
              {F("blueprint", s.blueprint_name), F("version", v->version),
               F("mutations", static_cast<int64_t>(s.mutations.size())), F("confidence", s.confidence)});
}

}  // namespace tovarin::evolution
