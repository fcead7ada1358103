// Doubles for the control-tool tests: a sub-agent executor that plays a
// script from its own thread, an event sink that records frames, and the
// built-in expert table with a claim check that flags "已创建" without rows.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agenttools/fc_tools.hpp"
#include "common/json.hpp"
#include "workflow/dag.hpp"

namespace tovarin::agenttools::testing {

// One step of a scripted sub-agent run.
struct ScriptStep {
  bool tool = false;  // a tool event, else a chunk
  std::string kind;   // chunk type, or tool event type
  std::string text;   // chunk text, or tool name
  std::string args;
  std::string result;
};

class ScriptedExecutor final : public agent::SubagentExecutor {
 public:
  std::vector<ScriptStep> script;
  agent::ParallelTaskResult result;  // task_id is filled from the request
  std::optional<Error> fail;         // RunParallel answers this error

  // The last request, as received.
  agent::RunParallelOpts last;
  std::string last_model;
  int calls = 0;

  Result<agent::SubagentResult> Run(const Context& ctx, agent::SubagentSpec spec) override;
  // Plays the script on a thread of its own, then answers the result.
  Result<agent::ParallelResult> RunParallel(const Context& ctx, agent::RunParallelOpts opts) override;
  void SetModelFn(agent::ModelFn) override {}
};

// Records every frame (event name and payload), thread-safe.
class RecordingSink {
 public:
  SSEEventCallback Callback();
  std::vector<SortedJson> Frames() const;
  std::vector<std::string> Events() const;
  // Frames whose payload "type" is t.
  std::vector<SortedJson> OfType(const std::string& t) const;
  // Until at least n frames have arrived (or ~5 s pass).
  bool AwaitFrames(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, SortedJson>> frames_;
};

// The eight built-in expert types, their templates and models, and a claim
// check flagging "已创建" with no kanban, goal or artifact row.
class TableDelegation final : public ExpertDelegation {
 public:
  std::vector<std::string> BuiltinExpertTypes() const override;
  std::string ExpertTypeToName(const std::string& expert_type) const override;
  std::string ExpertTypeToModel(const std::string& expert_type, const std::string& user_model) const override;
  ClaimVerdict ClaimSideEffectCheck(const std::string& reply, int64_t kanban, int64_t goal,
                                    int64_t artifact) const override;
};

// A DAG node executor for decomposition runs: each node sends one chunk
// ("片段-" and its id) through the run's bridge, then, while held, waits for
// Release or the end of its context, and answers its planned result.
class ScriptedNodes final : public workflow::NodeExecutor {
 public:
  struct Plan {
    std::string status = "SUCCESS";
    Json output = "完成";
    std::map<std::string, Json> metadata;
  };
  // Set before the run starts.
  std::map<std::string, Plan> plans;
  bool hold = false;

  Result<std::optional<workflow::NodeResult>> ExecuteNode(const Context& ctx, const workflow::DAGNode& node,
                                                          const std::vector<workflow::NodeResult>& upstream) override;
  // Until n nodes have started (or ~10 s pass).
  bool AwaitStarted(int n);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

}  // namespace tovarin::agenttools::testing
