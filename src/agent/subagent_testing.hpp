// Doubles for the sub-agent tests: a model-call router that holds its plain
// answers until released (counting the calls in flight) in front of the
// scripted router, a tool runner that lists its tools, and an executor that
// plays scripted outcomes and records what it was asked.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "fc/ports.hpp"
#include "fc/scripted_router.hpp"
#include "llm/router.hpp"
#include "storage/agent/agent_task.hpp"

namespace tovarin::agent::testing {

// Chat calls go to the scripted router; while holding is on, each first
// waits for a release (or the end of its context).
class HoldingRouter final : public llm::ModelRouter {
 public:
  explicit HoldingRouter(std::shared_ptr<fc::testing::ScriptedRouter> inner) : inner_(std::move(inner)) {}

  void Hold(bool on);
  // Holds only calls whose last message contains text ("" holds all).
  void HoldMatching(std::string text);
  // Lets n held calls (present or future) go on.
  void Release(int n);
  // Until at least n calls are held at once (or ~5 s pass).
  bool AwaitHeld(int n) const;
  int Held() const;
  // Until at least n calls have come in (or ~5 s pass).
  bool AwaitCalls(int n) const;
  int MaxInFlight() const;
  // Runs inside each Chat call before it is held (on the calling thread).
  void OnChat(std::function<void(const Context&, const llm::ChatRequest&)> fn);

  Status AddModel(const Context& ctx, const llm::ModelDef& def) override { return inner_->AddModel(ctx, def); }
  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) override;
  Result<llm::StreamReceiver> ChatStream(const Context& ctx, const llm::ChatRequest& req) override {
    return inner_->ChatStream(ctx, req);
  }
  Status DeleteModel(const Context& ctx, const std::string& name) override { return inner_->DeleteModel(ctx, name); }
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context& ctx) override {
    return inner_->GetProviderStatus(ctx);
  }
  Result<std::vector<llm::ModelInfo>> ListModels(const Context& ctx) override { return inner_->ListModels(ctx); }
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override {
    return inner_->SetModelAvailability(ctx, name, available);
  }
  Status UpdateModel(const Context& ctx, const std::string& name, const llm::ModelDef& def) override {
    return inner_->UpdateModel(ctx, name, def);
  }

 private:
  std::shared_ptr<fc::testing::ScriptedRouter> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool hold_ = false;
  std::string hold_text_;
  int permits_ = 0;
  int held_ = 0;
  int calls_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::function<void(const Context&, const llm::ChatRequest&)> on_chat_;
};

// Tools by name with scripted answers; a tool without a script answers
// "ok:<name>". Lists the tools it was given.
class ListingTools final : public fc::ToolRunner, public fc::ToolDetailLister {
 public:
  using Fn = std::function<fc::ToolExecResult(const Context& ctx, const SortedJson& args)>;
  void Add(fc::ToolInfo info, Fn fn = nullptr);
  fc::ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  std::vector<fc::ToolInfo> ListToolDetails() override;

 private:
  std::mutex mu_;
  std::vector<fc::ToolInfo> infos_;
  std::map<std::string, Fn> fns_;
};

// Answers Run with the scripted outcomes in order (the last one repeats; an
// empty script gives a completed run with output "ok"), after calling the
// run's hook, if any. Records every spec and context it was given.
class ScriptedExecutor final : public SubagentExecutor {
 public:
  struct Seen {
    Context ctx;
    SubagentSpec spec;
  };
  void Add(Result<SubagentResult> outcome);
  // Runs inside Run, before the answer (on the calling thread).
  void OnRun(std::function<void(const Context&, const SubagentSpec&)> fn);
  std::vector<Seen> Runs() const;

  Result<SubagentResult> Run(const Context& ctx, SubagentSpec spec) override;
  Result<ParallelResult> RunParallel(const Context& ctx, RunParallelOpts opts) override;
  void SetModelFn(ModelFn) override {}

 private:
  mutable std::mutex mu_;
  std::vector<Result<SubagentResult>> script_;
  size_t next_ = 0;
  std::vector<Seen> runs_;
  std::function<void(const Context&, const SubagentSpec&)> on_run_;
};

// A task store that keeps only the progress lines appended to it; every
// other operation succeeds and changes nothing. Offers no optional face.
class ProgressTasks : public storage::agent::TaskRepository {
 public:
  std::vector<std::pair<std::string, std::string>> progress;  // (task id, line)
  Status AppendProgress(const Context& ctx, const std::string& task_id, const std::string& line) override;
  Status Create(const Context& ctx, storage::agent::AgentTask* task) override;
  Result<std::optional<storage::agent::AgentTask>> Get(const Context& ctx, const std::string& task_id) override;
  Result<storage::agent::TaskList> List(const Context& ctx, const storage::agent::TaskListFilter& filter) override;
  Result<int64_t> MarkInterruptedOnStartup(const Context& ctx) override;
  Status UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status,
                      const storage::agent::TaskOutcome* outcome) override;
};

}  // namespace tovarin::agent::testing
