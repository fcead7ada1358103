/*
 * Puts one question to several models in parallel and reduces their answers to one. Ask picks the
 * models, the runner calls them through a closure that holds the prompts, and aggregate turns the
 * non-empty answers into votes, which it groups, judges or merges. A failed model call stays as
 * error text in its own result, so the others still count; a failed judge or merge call falls back
 * to the first vote. The runner's tasks share one lock and return their slots through it. The last
 * part lets the subagent executor use the service for code reviews.
 */
#include "agent/moa.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <utility>

#include "agent/subagent_executor.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::agent {

namespace {

// Used for the models' answers and for the merge; the judge gets the lower value below.
constexpr double kMoATemperature = 0.3;
constexpr double kJudgeTemperature = 0.1;
// Compared with >=, so exactly 0.6 is enough: "a b c d" and "a b c e" share 3 of 5 distinct words
// and land in one group.
constexpr double kMajorityThreshold = 0.6;
// Charged per 1000 tokens, input and output alike, when the price table lacks the model.
constexpr double kUnknownModelPrice = 0.002;

// Steady time keeps wall clock changes out of the figure. The cast truncates, so 1999 microseconds
// give 1 ms.
int64_t millisSince(Clock& clock, SteadyTime t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - t0).count();
}

ports::LLMRequest moaRequest(const std::string& model, const std::string& system, const std::string& user,
                             double temperature) {
  ports::LLMRequest req;
  req.model = model;
  req.messages = std::vector<ports::LLMMessage>{{.role = "system", .content = system},
                                                {.role = "user", .content = user}};
  req.temperature = temperature;
  return req;
}

}  // namespace

// ---- configuration and cost -----------------------------------------------------------

MoAServiceConfig DefaultMoAServiceConfig() {
  // With no reference models set, Ask fails unless its caller names models, and best or ensemble
  // over several votes ends in the fallback.
  return {.ReferenceModels = {},
          .DefaultStrategy = std::string(MoAStrategyEnsemble),
          .MaxWorkers = 8,
          .SingleTimeout = std::chrono::seconds(30),
          .MinModels = 2,
          .EnableCostTracking = true};
}

std::shared_ptr<MoACostTracker> NewMoACostTracker() {
  auto t = std::make_shared<MoACostTracker>();
  // Filled before the tracker is handed out and not changed by its methods, which is why Calculate
  // can read it without the lock. A tracker built without this function has an empty table and
  // charges the unknown price for each model.
  t->modelPrices_ = {
      {"deepseek-v4-pro", {0.004, 0.012}}, {"deepseek-v4", {0.002, 0.008}},    {"qwen-plus", {0.002, 0.006}},
      {"qwen-turbo", {0.0005, 0.002}},     {"qwen-max", {0.02, 0.06}},         {"agnes-2.0-flash", {0.0005, 0.0015}},
      {"agnes-2.0", {0.002, 0.006}},       {"gpt-4o", {0.018, 0.072}},         {"gpt-4o-mini", {0.00015, 0.0006}},
      {"claude-3.5", {0.018, 0.09}},
  };
  return t;
}

// For qwen-plus, 2000 tokens in and 500 out cost 2 * 0.002 + 0.5 * 0.006 = 0.007; a model missing
// from the table would cost 2 * 0.002 + 0.5 * 0.002 = 0.005. The name must match the table
// exactly.
double MoACostTracker::Calculate(const std::string& model, int64_t tokens_in, int64_t tokens_out) const {
  moaModelPrice p{kUnknownModelPrice, kUnknownModelPrice};
  if (auto it = modelPrices_.find(model); it != modelPrices_.end()) p = it->second;
  return static_cast<double>(tokens_in) / 1000 * p.Input + static_cast<double>(tokens_out) / 1000 * p.Output;
}

// Prices the call before taking the lock, which keeps the locked part short. A model's first call
// creates its zeroed record through operator[].
void MoACostTracker::Record(const std::string& model, int64_t tokens_in, int64_t tokens_out) {
  const double cost = Calculate(model, tokens_in, tokens_out);
  std::unique_lock lock(mu_);
  auto& r = records_[model];
  ++r.Calls;
  r.TokensIn += tokens_in;
  r.TokensOut += tokens_out;
  r.Cost += cost;
}

// Copies under the shared lock, so the caller can read the totals while further calls are being
// recorded.
std::map<std::string, moaCostRecord> MoACostTracker::Snapshot() const {
  std::shared_lock lock(mu_);
  return records_;
}

// ---- the parallel runner --------------------------------------------------------------

MoAConcurrentRunner::MoAConcurrentRunner(int maxWorkers, Duration singleTimeout,
                                         std::shared_ptr<MoACostTracker> costTracker, std::shared_ptr<Clock> clock,
                                         TaskGroup* tasks)
    : maxWorkers_(maxWorkers > 0 ? maxWorkers : 8),
      singleTimeout_(singleTimeout > Duration::zero() ? singleTimeout : std::chrono::seconds(30)),
      costTracker_(costTracker ? std::move(costTracker) : NewMoACostTracker()),
      clock_(clock ? std::move(clock) : SystemClock()),
      tasks_(tasks) {}

// The constructor replaces unusable values: a worker count of 0 or less becomes 8, a limit of 0 or
// less becomes 30 seconds, and a null tracker becomes a new one. The task group is held as a bare
// pointer, so it must outlive the runner's use of it.
std::shared_ptr<MoAConcurrentRunner> NewMoAConcurrentRunner(int maxWorkers, Duration singleTimeout,
                                                            std::shared_ptr<MoACostTracker> costTracker,
                                                            std::shared_ptr<Clock> clock, TaskGroup* tasks) {
  return std::make_shared<MoAConcurrentRunner>(maxWorkers, singleTimeout, std::move(costTracker), std::move(clock),
                                               tasks);
}

namespace {
// One parallel run: the slot pool, the result places and the count of
// tasks still going, all under one lock.
struct moaRun {
  std::mutex mu;
  // Shared by tasks waiting for a slot and by the caller waiting for the end. Signals use
  // notify_all, since notify_one could wake the wrong kind of waiter.
  std::condition_variable cv;
  int freeSlots = 0;
  size_t remaining = 0;
  std::vector<MoAModelResult> results;
};
}  // namespace

// Starts a task per model, waits for them and adds up the results. A model's failure does not fail
// the run; it becomes the Error of that model's result. Cancelling ctx does not make this return
// at once: tasks still waiting for a slot give up, but a call already running has to end by
// itself.
Result<MoAConcurrentResult> MoAConcurrentRunner::RunConcurrently(const Context& ctx,
                                                                 const std::vector<std::string>& models,
                                                                 const std::vector<ports::LLMMessage>& messages,
                                                                 const MoACallModelFunc& callModel) {
  if (!callModel) return Fail("callModel 回调不能为 nil");
  if (models.empty()) return MoAConcurrentResult{};
  const SteadyTime start = clock_->SteadyNow();
  // Shared ownership keeps the lock and condition variable alive for a task that is still leaving
  // finish when the caller has already seen the count reach zero.
  auto run = std::make_shared<moaRun>();
  run->freeSlots = maxWorkers_;
  run->remaining = models.size();
  run->results.resize(models.size());
  // Takes the lock before notifying, so a cancellation cannot slip in between a waiter's check of
  // its condition and its going to sleep, where the signal would be lost.
  auto wake = [run] {
    std::lock_guard lock(run->mu);
    run->cv.notify_all();
  };
  auto caller_done = ctx.OnDone(wake);
  TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
  // Local copies let the task lambda capture these values instead of the runner itself.
  auto clock = clock_;
  auto tracker = costTracker_;
  const Duration limit = singleTimeout_;

  for (size_t i = 0; i < models.size(); ++i) {
    const std::string model = models[i];
    // Must run exactly once per model: a missed call leaves the caller waiting forever, and a
    // second one would wrap the unsigned count. Writing to place i keeps the results in model
    // order, whichever call ends first.
    auto finish = [run, i, model](MoAModelResult r) {
      std::lock_guard lock(run->mu);
      r.Model = model;
      run->results[i] = std::move(r);
      --run->remaining;
      run->cv.notify_all();
    };
    auto started = group.Go("moa-" + model, [=](const Context& task_ctx) {
      // Joins two sources of cancellation: call_parent ends when the caller's ctx does, and also
      // when the task group cancels task_ctx. Its end then wakes the slot wait below.
      auto [call_parent, cancel_parent] = WithCancel(ctx);
      auto group_done = task_ctx.OnDone(cancel_parent);
      auto parent_done = call_parent.OnDone(wake);
      {
        std::unique_lock lock(run->mu);
        run->cv.wait(lock, [&] { return run->freeSlots > 0 || call_parent.Done(); });
        // A free slot wins over cancellation: if both hold, the task goes on and callModel
        // receives a context that is already done. Only a task without a slot gives up here.
        if (run->freeSlots == 0) {
          // finish locks the same non-recursive mutex, so it has to be released first.
          lock.unlock();
          finish({.Error = fmt::format("模型 {} 调用失败: {}", model, call_parent.Err().message())});
          return;
        }
        --run->freeSlots;
      }
      // The call's own limit starts only now that it holds a slot.
      auto [call_ctx, cancel] = WithClockTimeout(call_parent, clock, limit);
      // Taken after the slot wait, so DurationMs covers the call alone. With one worker and two
      // calls of 100 ms each, both report about 100 while TotalDurationMs is about 200.
      const SteadyTime t0 = clock->SteadyNow();
      auto out = callModel(call_ctx, model, messages);
      MoAModelResult r;
      r.DurationMs = millisSince(*clock, t0);
      if (out) {
        r.Response = out->response;
        r.TokensIn = out->tokens_in;
        r.TokensOut = out->tokens_out;
      }
      {
        std::lock_guard lock(run->mu);
        // A failed call has left both token counts at 0, so its cost is 0 and it adds nothing to
        // the total. It is not recorded in the tracker either.
        r.Cost = tracker->Calculate(model, r.TokensIn, r.TokensOut);
        if (!out) {
          r.Error = out.error().message();
        } else {
          tracker->Record(model, r.TokensIn, r.TokensOut);
        }
      }
      // Both cancels run without run->mu held, because the end of call_parent triggers wake, which
      // takes that mutex.
      cancel();
      cancel_parent();
      {
        // The slot goes back before finish, whose notify_all is what wakes the tasks waiting for
        // it. In the reverse order they could wake, find no slot and sleep on with no further
        // signal.
        std::lock_guard lock(run->mu);
        ++run->freeSlots;
      }
      finish(std::move(r));
    });
    // The task will not run, so its result is filled in here; otherwise the remaining count would
    // never reach zero.
    if (!started) finish({.Error = fmt::format("模型 {} 调用失败: {}", model, started.error().message())});
  }
  {
    std::unique_lock lock(run->mu);
    // Waits for the count alone and not for ctx, so each result place is filled before the vector
    // is moved out.
    run->cv.wait(lock, [&] { return run->remaining == 0; });
  }
  MoAConcurrentResult out;
  out.Results = std::move(run->results);
  out.TotalDurationMs = millisSince(*clock_, start);
  for (const auto& r : out.Results) {
    (r.Error.empty() ? out.SuccessCount : out.FailureCount)++;
    out.TotalCost += r.Cost;
  }
  return out;
}

// ---- similarity -----------------------------------------------------------------------

std::unordered_set<std::string> tokenSet(std::string_view text) {
  // Text without white space, such as an unspaced Chinese sentence, is a single word, so two such
  // texts are similar only when they are identical.
  auto words = Fields(text);
  return {words.begin(), words.end()};
}

double JaccardSimilarity(std::string_view a, std::string_view b) {
  const auto sa = tokenSet(a), sb = tokenSet(b);
  // Must come first, as the division below would otherwise be 0 by 0.
  if (sa.empty() && sb.empty()) return 1;
  if (sa.empty() || sb.empty()) return 0;
  size_t common = 0;
  for (const auto& w : sa) common += sb.count(w);
  // Shared words are in both sizes and are subtracted once: "a b c" and "b c d" give 2 / (3 + 3 -
  // 2) = 0.5.
  return static_cast<double>(common) / static_cast<double>(sa.size() + sb.size() - common);
}

// The outcome depends on vote order, because a vote is compared with a group's first member and
// not with later ones. Two votes in one group may therefore be less similar to each other than the
// threshold.
std::vector<std::vector<AgentVote>> GroupBySimilarity(const std::vector<AgentVote>& votes, double threshold) {
  std::vector<std::vector<AgentVote>> groups;
  for (const auto& v : votes) {
    bool placed = false;
    for (auto& g : groups) {
      if (JaccardSimilarity(g.front().Answer, v.Answer) >= threshold) {
        g.push_back(v);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({v});
  }
  return groups;
}

// ---- the service ----------------------------------------------------------------------

MoAService::MoAService(MoAServiceConfig config, std::shared_ptr<ports::LLMClient> llm, logging::Logger logger,
                       std::shared_ptr<Clock> clock, TaskGroup* tasks)
    : config_(std::move(config)),
      llm_(std::move(llm)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()) {
  // Corrects config_ itself, so Config() shows the values in force, and does so before the runner
  // is built from them.
  if (config_.MaxWorkers <= 0) config_.MaxWorkers = 8;
  if (config_.SingleTimeout <= Duration::zero()) config_.SingleTimeout = std::chrono::seconds(30);
  if (config_.MinModels <= 0) config_.MinModels = 2;
  if (config_.DefaultStrategy.empty()) config_.DefaultStrategy = std::string(MoAStrategyEnsemble);
  // Without cost tracking the runner still makes its own tracker, so the costs in the results are
  // filled in; CostTracker() just does not hand it out.
  runner_ = NewMoAConcurrentRunner(config_.MaxWorkers, config_.SingleTimeout,
                                   config_.EnableCostTracking ? NewMoACostTracker() : nullptr, clock_, tasks);
}

std::shared_ptr<MoAService> NewMoAService(MoAServiceConfig config, std::shared_ptr<ports::LLMClient> llm,
                                          logging::Logger logger, std::shared_ptr<Clock> clock, TaskGroup* tasks) {
  return std::make_shared<MoAService>(std::move(config), std::move(llm), std::move(logger), std::move(clock), tasks);
}

std::shared_ptr<MoACostTracker> MoAService::CostTracker() const {
  return config_.EnableCostTracking ? runner_->CostTracker() : nullptr;
}

// The closure owns copies of the client pointer and prompts, so it does not depend on this service
// staying alive. It ignores the message list it is given and builds the request from the prompts,
// which is why Ask passes an empty list.
MoACallModelFunc MoAService::makeCallModel(const std::string& systemPrompt, const std::string& userPrompt) const {
  auto llm = llm_;
  return [llm, systemPrompt, userPrompt](const Context& ctx, const std::string& model,
                                         const std::vector<ports::LLMMessage>&) -> Result<MoACallOutput> {
    if (!llm) return Fail(fmt::format("模型 {} 调用失败: LLMClient 未注入", model));
    auto resp = llm->Complete(llmctx::WithRoute(ctx, std::string(kMoARoute)),
                              moaRequest(model, systemPrompt, userPrompt, kMoATemperature));
    if (!resp) return Fail(Wrap(resp.error(), "模型 {} 调用失败", model));
    MoACallOutput out{.response = resp->content};
    // A reply without usage figures leaves the counts at 0: the call is still counted, at no cost.
    if (resp->usage) {
      out.tokens_in = resp->usage->prompt_tokens;
      out.tokens_out = resp->usage->completion_tokens;
    }
    return out;
  };
}

// Calls the client directly, past the runner, so neither SingleTimeout nor the cost tracker
// applies; only ctx bounds the call. ModelResults stays empty and the cost 0, and an error goes
// straight to the caller.
Result<MoAServiceResult> MoAService::askSingleModel(const Context& ctx, const std::string& systemPrompt,
                                                    const std::string& userPrompt, const std::string& model) {
  if (!llm_) return Fail("单模型调用失败: LLMClient 未注入");
  const SteadyTime t0 = clock_->SteadyNow();
  auto resp = llm_->Complete(llmctx::WithRoute(ctx, std::string(kMoARoute)),
                             moaRequest(model, systemPrompt, userPrompt, kMoATemperature));
  if (!resp) return Fail(Wrap(resp.error(), "单模型调用失败"));
  MoAServiceResult r;
  r.Answer = resp->content;
  // Reported as majority whatever strategy the caller asked for.
  r.Strategy = std::string(MoAStrategyMajority);
  r.Winner = model;
  r.LatencyMS = millisSince(*clock_, t0);
  r.ModelsUsed = 1;
  return r;
}

// Empty arguments fall back to the configuration: no strategy means DefaultStrategy, no models
// means ReferenceModels.
Result<MoAServiceResult> MoAService::Ask(const Context& ctx, const std::string& systemPrompt,
                                         const std::string& userPrompt, std::vector<std::string> models,
                                         MoAVoteStrategy strategy) {
  if (strategy.empty()) strategy = config_.DefaultStrategy;
  if (models.empty()) models = config_.ReferenceModels;
  if (models.empty()) return Fail("MoA 无可用模型");
  // Too few models means a single call, not a smaller vote: with MinModels 3 and two models given,
  // only the first is asked.
  if (static_cast<int>(models.size()) < config_.MinModels) {
    logger_.Info("MoA 单模型降级", {logging::F("model_count", static_cast<int64_t>(models.size())),
                                    logging::F("min_models", static_cast<int64_t>(config_.MinModels))});
    return askSingleModel(ctx, systemPrompt, userPrompt, models.front());
  }
  auto results = runner_->RunConcurrently(ctx, models, {}, makeCallModel(systemPrompt, userPrompt));
  if (!results) return Fail(Wrap(results.error(), "MoA 并发执行失败"));
  return aggregate(ctx, *results, strategy, systemPrompt, userPrompt);
}

Result<MoAServiceResult> MoAService::aggregate(const Context& ctx, const MoAConcurrentResult& results,
                                               const MoAVoteStrategy& strategy, const std::string& systemPrompt,
                                               const std::string& userPrompt) {
  std::vector<AgentVote> votes;
  for (const auto& r : results.Results) {
    // An empty reply casts no vote although its call succeeded, so ModelsUsed below can be larger
    // than the number of votes.
    if (r.Error.empty() && !r.Response.empty()) votes.push_back({.AgentID = r.Model, .Answer = r.Response});
  }
  if (votes.empty()) return Fail("所有模型调用均失败");

  MoAServiceResult out;
  out.ModelResults = results.Results;
  // Time and cost cover the parallel calls; a judge or merge call made later is not added.
  out.LatencyMS = results.TotalDurationMs;
  out.TotalCost = results.TotalCost;
  out.ModelsUsed = results.SuccessCount;
  out.ModelsFailed = results.FailureCount;
  // Votes are in model order, so the first vote belongs to the earliest listed model that
  // answered.
  auto fallback = [&](std::string_view strat) {
    out.Strategy = std::string(strat);
    out.Answer = votes.front().Answer;
    out.Winner = "fallback:" + votes.front().AgentID;
    return out;
  };

  // With one vote there is nothing to compare, so no further model call is made and the strategy
  // is reported as it was requested.
  if (votes.size() == 1) {
    out.Strategy = strategy;
    out.Answer = votes.front().Answer;
    out.Winner = votes.front().AgentID;
    return out;
  }

  if (strategy == MoAStrategyMajority) {
    auto groups = GroupBySimilarity(votes, kMajorityThreshold);
    // Only a strictly larger group replaces the winner, so the earliest group wins a tie. Sizes 1,
    // 2, 2 choose index 1; three unrelated answers give 1, 1, 1 and choose the first.
    size_t win = 0;
    for (size_t i = 1; i < groups.size(); ++i) {
      if (groups[i].size() > groups[win].size()) win = i;
    }
    // Looks for a tie only to log it once; the winner is already settled.
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i != win && groups[i].size() == groups[win].size()) {
        logger_.Warn("MoA MajorityVote 平局，取第一组", {logging::F("group_size", static_cast<int64_t>(groups[win].size())),
                                                        logging::F("total_groups", static_cast<int64_t>(groups.size()))});
        break;
      }
    }
    out.Strategy = std::string(MoAStrategyMajority);
    out.Answer = groups[win].front().Answer;
    out.Winner = groups[win].front().AgentID;
    return out;
  }

  // Judging and merging use the first reference model; with none configured
  // the first answer stands, as when that call fails.
  const bool best = strategy == MoAStrategyBest;
  // Any strategy other than majority and best is handled and reported as ensemble from here on.
  const std::string_view strat = best ? MoAStrategyBest : MoAStrategyEnsemble;
  if (config_.ReferenceModels.empty() || !llm_) return fallback(strat);
  // Taken from the configuration even when the caller passed its own models, so the judge need not
  // be among those that answered.
  const std::string& judge = config_.ReferenceModels.front();
  const Context route_ctx = llmctx::WithRoute(ctx, std::string(kMoARoute));

  if (best) {
    std::string user = "## 原始问题\n" + userPrompt + "\n\n## 各模型回答\n";
    for (size_t i = 0; i < votes.size(); ++i) {
      user += fmt::format("\n### 模型 {}: {}\n{}\n", i + 1, votes[i].AgentID, votes[i].Answer);
    }
    user += "\n请从以上回答中选出最佳答案。返回 JSON：\n{\"winner_model\":\"模型名\",\"reason\":\"选择原因\"}";
    auto resp = llm_->Complete(
        route_ctx, moaRequest(judge, "你是一个裁判，负责从多个模型的回答中选出最佳答案。必须只返回 JSON。", user,
                              kJudgeTemperature));
    if (!resp) {
      logger_.Warn("MoA BestVote 裁判调用失败，降级为第一个答案", {logging::F("error", resp.error().message())});
      return fallback(strat);
    }
    // The reply is searched for model names and not parsed, so prose or a code fence around the
    // JSON does no harm. Both sides are lowered to ignore case, and a reply that names no voter
    // leaves the first vote chosen.
    const std::string verdict = ToLower(resp->content);
    const AgentVote* chosen = &votes.front();
    for (const auto& v : votes) {
      if (verdict.find(ToLower(v.AgentID)) != std::string::npos) {
        chosen = &v;
        break;
      }
    }
    out.Strategy = std::string(MoAStrategyBest);
    out.Answer = chosen->Answer;
    out.Winner = chosen->AgentID;
    return out;
  }

  std::string user = "## 原始任务\n" + userPrompt + "\n\n## 各模型的独立分析\n";
  for (const auto& v : votes) user += fmt::format("\n### 模型 {} 的分析\n{}\n", v.AgentID, v.Answer);
  user += "\n请综合以上所有模型的分析，融合成一个完整、准确、无冗余的最终答案。直接输出内容，不要包含其他说明。";
  // The merge keeps the caller's system prompt and appends its own instruction, so format rules
  // set there, such as JSON only, still reach the merging model. The judge above gets a prompt of
  // its own instead.
  auto resp = llm_->Complete(
      route_ctx,
      moaRequest(judge, systemPrompt + "\n\n你需要综合以上所有参考模型的分析，融合出最终答案。", user, kMoATemperature));
  if (!resp) {
    logger_.Warn("MoA Ensemble 汇总调用失败，降级为第一个答案", {logging::F("error", resp.error().message())});
    return fallback(strat);
  }
  out.Strategy = std::string(MoAStrategyEnsemble);
  out.Answer = resp->content;
  out.Winner = "ensemble";
  return out;
}

// ---- the four task questions ----------------------------------------------------------

Result<MoAServiceResult> MoAService::ReviewCode(const Context& ctx, const std::string& diff,
                                                const std::string& language, std::vector<std::string> models) {
  // The language goes into the prompt and also labels the code fence around the diff.
  const std::string system = fmt::format(
      "你是一名资深的 {} 代码审查专家。请审查代码变更并列出：\n"
      "1. Bug 与逻辑错误（标注严重程度：critical / high / medium / low）\n"
      "2. 安全风险\n"
      "3. 性能问题\n"
      "4. 代码风格问题\n"
      "5. 缺失的边界条件与错误处理\n"
      "每个问题给出：文件与行号、类型与严重程度、问题描述、修复建议。\n"
      "只报告真实存在的问题；如果没有发现严重问题，请说明\"未发现严重问题\"。",
      language);
  const std::string user = fmt::format("请审查以下代码变更：\n\n```{}\n{}\n```", language, diff);
  return Ask(ctx, system, user, std::move(models), std::string(MoAStrategyMajority));
}

Result<MoAServiceResult> MoAService::DecideArchitecture(const Context& ctx, const std::string& question,
                                                        const std::vector<std::string>& candidates,
                                                        std::vector<std::string> models) {
  const std::string system =
      "你是一名资深系统架构师。请：\n"
      "1. 分析问题的核心约束与权衡\n"
      "2. 提出具体方案（技术选型、架构描述、关键接口）\n"
      "3. 评估各方案的优点、缺点与风险\n"
      "4. 推荐一个方案并说明理由\n"
      "直接给出分析，不要寒暄。";
  std::string user;
  // Candidates are numbered from 1 in the order given; without them the model is asked for a
  // design of its own.
  if (!candidates.empty()) {
    user = fmt::format("## 问题\n{}\n\n## 候选方案\n", question);
    for (size_t i = 0; i < candidates.size(); ++i) user += fmt::format("\n### 方案 {}\n{}\n", i + 1, candidates[i]);
    user += "\n请评估以上方案，选出最佳方案并说明理由。如所有方案都有问题，请提出你自己的方案。";
  } else {
    user = fmt::format("## 问题\n{}\n\n请提出你的架构方案。", question);
  }
  return Ask(ctx, system, user, std::move(models), std::string(MoAStrategyBest));
}

Result<MoAServiceResult> MoAService::DecomposeTask(const Context& ctx, const std::string& task,
                                                   const std::vector<std::string>& availableTools,
                                                   std::vector<std::string> models) {
  // This text passes through fmt::format, so literal JSON braces are doubled; a single brace would
  // be read as a placeholder.
  const std::string system = fmt::format(
      "你是一名任务拆解专家。请把任务拆解为由原子子任务组成的 DAG：\n"
      "- 每个子任务只包含一次工具调用或一个推理步骤\n"
      "- 用 task_id 表示依赖关系\n"
      "- assignee 为角色名或工具名，未指定时为 \"default\"\n"
      "- 给出 input_spec 与 output_spec\n"
      "可用工具：{}\n"
      "只输出 JSON，不要使用代码块，格式为：\n"
      "{{\"plan_id\":\"...\",\"executive_summary\":\"...\",\"tasks\":[{{\"task_id\":\"...\",\"title\":\"...\","
      "\"dependencies\":[],\"assignee\":\"...\",\"input_spec\":\"...\",\"output_spec\":\"...\"}}]}}",
      Join(availableTools, ", "));
  return Ask(ctx, system, task, std::move(models), std::string(MoAStrategyEnsemble));
}

Result<MoAServiceResult> MoAService::VerifyChange(const Context& ctx, const std::string& description,
                                                  const std::string& codeBefore, const std::string& codeAfter,
                                                  std::vector<std::string> models) {
  // A plain string that is not formatted, so its JSON braces stay single, unlike those in
  // DecomposeTask.
  const std::string system =
      "你是一名系统安全审查员，负责评估一次代码变更。请从六个维度判断：\n"
      "1. 是否可能出现死循环\n"
      "2. 是否泄漏后台任务或调用上下文\n"
      "3. 共享状态是否缺少保护、队列是否可能死锁\n"
      "4. 新增路径的错误处理\n"
      "5. 向后兼容性\n"
      "6. 复杂度的变化\n"
      "只输出 JSON：{\"safe_to_deploy\":true或false,\"risk_level\":\"low|medium|high|critical\","
      "\"issues\":[{\"severity\":\"...\",\"description\":\"...\",\"location\":\"...\",\"suggestion\":\"...\"}],"
      "\"recommendation\":\"...\"}";
  const std::string user = fmt::format("## 变更描述\n{}\n\n## 修改前\n```cpp\n{}\n```\n\n## 修改后\n```cpp\n{}\n```",
                                       description, codeBefore, codeAfter);
  return Ask(ctx, system, user, std::move(models), std::string(MoAStrategyMajority));
}

// ---- the executor's review ------------------------------------------------------------

void subagentExecutorImpl::SetMoAService(std::shared_ptr<MoAService> service) {
  // moaMu_ guards only the pointer. A review already running keeps the service it started with.
  std::lock_guard lock(moaMu_);
  moaService_ = std::move(service);
}

// Has three outcomes: an empty optional when no service is set, an error when the review failed,
// and otherwise the result.
Result<std::optional<MoAServiceResult>> subagentExecutorImpl::ReviewCode(const Context& ctx, const std::string& diff,
                                                                         const std::string& language) {
  std::shared_ptr<MoAService> service;
  {
    // Copies the pointer and releases the lock before the slow model calls, so SetMoAService need
    // not wait for them; the copy keeps the service alive meanwhile.
    std::lock_guard lock(moaMu_);
    service = moaService_;
  }
  if (!service) return std::optional<MoAServiceResult>();
  // The empty model list makes Ask use the configured reference models.
  auto r = service->ReviewCode(ctx, diff, language, {});
  if (!r) {
    d_.log.Warn("MoA 审查失败，跳过", {logging::F("error", r.error().message())});
    return Fail(r.error());
  }
  return std::optional<MoAServiceResult>(std::move(*r));
}

bool TryInjectMoAServiceIntoSubagentExecutor(const std::shared_ptr<SubagentExecutor>& exec,
                                             std::shared_ptr<MoAService> service) {
  // A null exec also gives null here and so returns false. A null service is refused too, which
  // leaves one set earlier in place.
  auto* impl = dynamic_cast<subagentExecutorImpl*>(exec.get());
  if (impl == nullptr || !service) return false;
  impl->SetMoAService(std::move(service));
  return true;
}

}  // namespace tovarin::agent
