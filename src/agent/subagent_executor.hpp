// The sub-agent executor: runs a SubagentSpec as a short series of plain
// model completions or through the function-calling loop, watches its
// start-up and progress with the guards, turns what came back into a
// SubagentResult and stores the exchange of a successful tool run. It keeps
// no state between runs; any number of runs may overlap. Also here: the
// decorator that adds the memory snapshot to the prompts of parallel tasks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/startup_guard.hpp"
#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "fc/catalogue.hpp"
#include "fc/ports.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"
#include "foundation/ports/messages.hpp"

namespace tovarin::agent {

inline constexpr std::string_view kDefaultSubagentSystemPrompt = "你是一个 AI 助手，请根据用户任务完成工作。";
inline constexpr std::string_view kSubagentRoute = "subagent";
inline constexpr double kSubagentTemperature = 0.3;

// The collaborators, all set at wiring time.
struct SubagentExecutorDeps {
  std::shared_ptr<ports::LLMClient> llm;
  logging::Logger log;
  std::string model;  // the default model
  ModelFn model_fn;
  std::shared_ptr<fc::FCToolCaller> fc_caller;
  std::shared_ptr<fc::ToolRunner> tool_runner;
  std::shared_ptr<ports::MessageRepository> message_repo;
  std::string tenant_id;
  std::shared_ptr<fc::ModelRouter> model_router;  // the model catalogue
  std::shared_ptr<fc::FCStreamCaller> fc_stream_caller;
  // Every limit and wait; null: the system clock.
  std::shared_ptr<Clock> clock;
  // Where the run's turns, guard watchers and parallel tasks run; null: ProcessTasks().
  TaskGroup* tasks = nullptr;
};

struct parallelBatch;
class MoAService;
struct MoAServiceResult;

class subagentExecutorImpl final : public SubagentExecutor {
 public:
  explicit subagentExecutorImpl(SubagentExecutorDeps deps);

  Result<SubagentResult> Run(const Context& ctx, SubagentSpec spec) override;
  Result<ParallelResult> RunParallel(const Context& ctx, RunParallelOpts opts) override;
  void SetModelFn(ModelFn fn) override;
  void SetFcStreamCaller(std::shared_ptr<fc::FCStreamCaller> caller);
  // The mixture-of-agents reviewer (null: none).
  void SetMoAService(std::shared_ptr<MoAService> service);
  // Without a reviewer: nothing and no error. A failed review is logged and returned.
  Result<std::optional<MoAServiceResult>> ReviewCode(const Context& ctx, const std::string& diff,
                                                     const std::string& language);

  // The tools of the runner named in names, in the runner's order.
  std::vector<fc::FCToolDef> resolveTaskTools(const std::vector<std::string>& names) const;
  // The user's model of the context, the task's own, the model function's, the default.
  std::string resolveSpecModel(const Context& ctx, const SubagentSpec& spec) const;

 private:
  SubagentResult runPlainText(const Context& ctx, const SubagentSpec& spec);
  Result<SubagentResult> runWithFCLoop(const Context& ctx, const SubagentSpec& spec);
  Result<std::string> callLLM(const Context& ctx, const std::string& system_prompt, const std::string& prompt);
  void persistSubagentMessage(const Context& ctx, const std::string& session_id, const std::string& task,
                              const std::string& content);
  ParallelTaskResult runParallelTask(const Context& batch_ctx, const RunParallelOpts& opts, int64_t index,
                                     parallelBatch& batch);
  TaskGroup& tasks() const;

  SubagentExecutorDeps d_;
  mutable std::mutex moaMu_;
  std::shared_ptr<MoAService> moaService_;
};

std::shared_ptr<subagentExecutorImpl> NewSubagentExecutor(SubagentExecutorDeps deps);

// The base prompt (or the default line), the context and, with tools, the
// block of tool rules.
std::string buildSystemPrompt(const SubagentSpec& spec);
// Turn 0 (or nothing produced yet): the task; later the task with what is
// done so far and a request to go on.
std::string buildSubagentPrompt(const std::string& task, int64_t turn, const std::string& so_far);
// "cancelled", "timeout", "error" or "completed", first match wins.
std::string classifySubagentReason(const Context& parent, const Context& run, const Error& run_err, int64_t completed,
                                   int64_t max);

// The last tool call, when it failed: outside the environment (true, note).
std::pair<bool, std::string> selfCheckLastToolFailure(const std::vector<fc::ToolCallRec>& calls);
// When the self-check did not fire and the last call failed in the environment.
std::pair<bool, std::string> envToolDegradeOf(const std::vector<fc::ToolCallRec>& calls);
bool isEnvironmentToolFailure(const std::string& error_text);

// Hands runs on unchanged; adds the memory snapshot to the system prompt of
// every parallel task that lists the "memory" tool.
class memorySegmentExecutor final : public SubagentExecutor {
 public:
  memorySegmentExecutor(std::shared_ptr<SubagentExecutor> inner, std::shared_ptr<MemorySegmentProvider> provider,
                        logging::Logger logger)
      : inner_(std::move(inner)), provider_(std::move(provider)), logger_(std::move(logger)) {}
  Result<SubagentResult> Run(const Context& ctx, SubagentSpec spec) override;
  Result<ParallelResult> RunParallel(const Context& ctx, RunParallelOpts opts) override;
  void SetModelFn(ModelFn fn) override;

 private:
  std::shared_ptr<SubagentExecutor> inner_;
  std::shared_ptr<MemorySegmentProvider> provider_;
  logging::Logger logger_;
};

}  // namespace tovarin::agent
