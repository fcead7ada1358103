// Mixture of agents: one question put to several models at once, their
// answers combined by majority of similar answers, by a judging model, or
// by a merging model; four task-shaped questions with fixed prompts; the
// parallel runner with its worker limit and per-call limit, and the price
// table that totals each model's cost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::agent {

using MoAVoteStrategy = std::string;
inline constexpr std::string_view MoAStrategyMajority = "majority";
inline constexpr std::string_view MoAStrategyBest = "best";
inline constexpr std::string_view MoAStrategyEnsemble = "ensemble";
inline constexpr std::string_view kMoARoute = "moa";

struct MoAServiceConfig {
  std::vector<std::string> ReferenceModels;
  MoAVoteStrategy DefaultStrategy;
  int MaxWorkers = 0;
  Duration SingleTimeout{0};
  int MinModels = 0;
  bool EnableCostTracking = false;
};
MoAServiceConfig DefaultMoAServiceConfig();

struct moaModelPrice {
  double Input = 0;  // per 1000 tokens
  double Output = 0;
};
struct moaCostRecord {
  int64_t Calls = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Cost = 0;
};

class MoACostTracker {
 public:
  double Calculate(const std::string& model, int64_t tokens_in, int64_t tokens_out) const;
  void Record(const std::string& model, int64_t tokens_in, int64_t tokens_out);
  std::map<std::string, moaCostRecord> Snapshot() const;

 private:
  friend std::shared_ptr<MoACostTracker> NewMoACostTracker();
  std::map<std::string, moaModelPrice> modelPrices_;
  mutable std::shared_mutex mu_;
  std::map<std::string, moaCostRecord> records_;
};
std::shared_ptr<MoACostTracker> NewMoACostTracker();

struct MoAModelResult {
  static constexpr std::string_view kRecordName = "MoAModelResult";
  std::string Model;
  std::string Response;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Cost = 0;
  int64_t DurationMs = 0;
  std::string Error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.Model);
    v("Response", "response", r.Response);
    v("TokensIn", "tokens_in", r.TokensIn);
    v("TokensOut", "tokens_out", r.TokensOut);
    v("Cost", "cost", r.Cost);
    v("DurationMs", "duration_ms", r.DurationMs);
    v("Error", "error,omitempty", r.Error);
  }
};

struct MoAConcurrentResult {
  static constexpr std::string_view kRecordName = "MoAConcurrentResult";
  std::vector<MoAModelResult> Results;  // in model order
  double TotalCost = 0;
  int64_t TotalDurationMs = 0;
  int SuccessCount = 0;
  int FailureCount = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Results", "results", r.Results);
    v("TotalCost", "total_cost", r.TotalCost);
    v("TotalDurationMs", "total_duration_ms", r.TotalDurationMs);
    v("SuccessCount", "success_count", r.SuccessCount);
    v("FailureCount", "failure_count", r.FailureCount);
  }
};

struct MoAServiceResult {
  std::string Answer;
  std::vector<MoAModelResult> ModelResults;
  MoAVoteStrategy Strategy;
  std::string Winner;  // a model, "ensemble" or "fallback:<model>"
  int64_t LatencyMS = 0;
  double TotalCost = 0;
  int ModelsUsed = 0;
  int ModelsFailed = 0;
};

struct MoACallOutput {
  std::string response;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
};
using MoACallModelFunc = std::function<Result<MoACallOutput>(const Context& ctx, const std::string& model,
                                                             const std::vector<ports::LLMMessage>& messages)>;

class MoAConcurrentRunner {
 public:
  // clock null: the system clock; tasks null: ProcessTasks().
  MoAConcurrentRunner(int maxWorkers, Duration singleTimeout, std::shared_ptr<MoACostTracker> costTracker,
                      std::shared_ptr<Clock> clock = nullptr, TaskGroup* tasks = nullptr);

  // One task per model at once; at most maxWorkers call at a time, each
  // call's limit starting when it holds a slot. Returns when all are done.
  Result<MoAConcurrentResult> RunConcurrently(const Context& ctx, const std::vector<std::string>& models,
                                              const std::vector<ports::LLMMessage>& messages,
                                              const MoACallModelFunc& callModel);
  std::shared_ptr<MoACostTracker> CostTracker() const { return costTracker_; }

 private:
  int maxWorkers_;
  Duration singleTimeout_;
  std::shared_ptr<MoACostTracker> costTracker_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
};
std::shared_ptr<MoAConcurrentRunner> NewMoAConcurrentRunner(int maxWorkers, Duration singleTimeout,
                                                            std::shared_ptr<MoACostTracker> costTracker,
                                                            std::shared_ptr<Clock> clock = nullptr,
                                                            TaskGroup* tasks = nullptr);

struct AgentVote {
  std::string AgentID;
  std::string Answer;
  double Score = 0;
};

class MoAService {
 public:
  MoAService(MoAServiceConfig config, std::shared_ptr<ports::LLMClient> llm, logging::Logger logger,
             std::shared_ptr<Clock> clock = nullptr, TaskGroup* tasks = nullptr);

  Result<MoAServiceResult> Ask(const Context& ctx, const std::string& systemPrompt, const std::string& userPrompt,
                               std::vector<std::string> models, MoAVoteStrategy strategy);
  Result<MoAServiceResult> ReviewCode(const Context& ctx, const std::string& diff, const std::string& language,
                                      std::vector<std::string> models);
  Result<MoAServiceResult> DecideArchitecture(const Context& ctx, const std::string& question,
                                              const std::vector<std::string>& candidates,
                                              std::vector<std::string> models);
  Result<MoAServiceResult> DecomposeTask(const Context& ctx, const std::string& task,
                                         const std::vector<std::string>& availableTools,
                                         std::vector<std::string> models);
  Result<MoAServiceResult> VerifyChange(const Context& ctx, const std::string& description,
                                        const std::string& codeBefore, const std::string& codeAfter,
                                        std::vector<std::string> models);
  // The runner's tracker when cost tracking is on, else null.
  std::shared_ptr<MoACostTracker> CostTracker() const;
  const MoAServiceConfig& Config() const { return config_; }

 private:
  MoACallModelFunc makeCallModel(const std::string& systemPrompt, const std::string& userPrompt) const;
  Result<MoAServiceResult> askSingleModel(const Context& ctx, const std::string& systemPrompt,
                                          const std::string& userPrompt, const std::string& model);
  Result<MoAServiceResult> aggregate(const Context& ctx, const MoAConcurrentResult& results,
                                     const MoAVoteStrategy& strategy, const std::string& systemPrompt,
                                     const std::string& userPrompt);

  MoAServiceConfig config_;
  std::shared_ptr<MoAConcurrentRunner> runner_;
  std::shared_ptr<ports::LLMClient> llm_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
};
std::shared_ptr<MoAService> NewMoAService(MoAServiceConfig config, std::shared_ptr<ports::LLMClient> llm,
                                          logging::Logger logger, std::shared_ptr<Clock> clock = nullptr,
                                          TaskGroup* tasks = nullptr);

// Distinct words split at runs of Unicode white space, case kept.
std::unordered_set<std::string> tokenSet(std::string_view text);
// |a ∩ b| / |a ∪ b| of the word sets; 1 for two empty texts, 0 for one.
double JaccardSimilarity(std::string_view a, std::string_view b);
// Each vote joins the first group whose first member is similar enough.
std::vector<std::vector<AgentVote>> GroupBySimilarity(const std::vector<AgentVote>& votes, double threshold);

class SubagentExecutor;
// Gives the service to an undecorated executor only (true); anything else declines.
bool TryInjectMoAServiceIntoSubagentExecutor(const std::shared_ptr<SubagentExecutor>& exec,
                                             std::shared_ptr<MoAService> service);

}  // namespace tovarin::agent
