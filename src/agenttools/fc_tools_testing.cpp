/*
 * Plays scripted sub-agent runs and DAG nodes and records the events the tools send. The sink and
 * the nodes may be used from several threads, so each guards its state with a mutex and signals a
 * condition variable on which a test waits with a time limit. The executor instead joins its
 * thread before it answers. To hold a node, a test sets hold before the run, waits in
 * AwaitStarted, then calls Release.
 */
#include "agenttools/fc_tools_testing.hpp"

#include <thread>

#include "workflow/stream_bridge.hpp"

namespace tovarin::agenttools::testing {

// Scripts apply to RunParallel alone; a caller that takes this path gets an error, not an empty
// success.
Result<agent::SubagentResult> ScriptedExecutor::Run(const Context&, agent::SubagentSpec) {
  return Fail("not scripted");
}

Result<agent::ParallelResult> ScriptedExecutor::RunParallel(const Context&, agent::RunParallelOpts opts) {
  ++calls;
  // A copy, so clearing its callbacks below leaves those in opts ready for the playback.
  last = opts;
  // The callbacks hold the tool's dependencies, which hold this executor.
  last.on_chunk = nullptr;
  last.on_tool_event = nullptr;
  last_model = opts.tasks.empty() ? "" : opts.tasks.front().model;
  // Answered before the thread starts: no script step is sent, yet calls and last already show the
  // request.
  if (fail) return Fail(*fail);
  // The callbacks come from the sub-agent's task, never the caller's.
  std::thread runner([&] {
    for (const ScriptStep& s : script) {
      if (s.tool) {
        if (opts.on_tool_event) opts.on_tool_event(0, s.kind, s.text, s.args, s.result);
      } else if (opts.on_chunk) {
        opts.on_chunk(0, s.kind, s.text);
      }
    }
  });
  // Joining first means all callbacks have finished before the answer, and keeps the locals
  // captured by reference alive while the thread uses them.
  runner.join();
  agent::ParallelResult out;
  // Copied so that the task id filled in here does not stay in result for the next call. One
  // result is answered however many tasks were asked for.
  agent::ParallelTaskResult r = result;
  if (!opts.tasks.empty()) r.task_id = opts.tasks.front().id;
  out.results.push_back(r);
  return out;
}

SSEEventCallback RecordingSink::Callback() {
  return [this](const std::string& event, const SortedJson& payload) {
    {
      // The lock ends before the notification, so a woken waiter does not run straight into a held
      // mutex.
      std::lock_guard lock(mu_);
      frames_.emplace_back(event, payload);
    }
    cv_.notify_all();
    return Status{};
  };
}

std::vector<SortedJson> RecordingSink::Frames() const {
  std::lock_guard lock(mu_);
  std::vector<SortedJson> out;
  for (const auto& f : frames_) out.push_back(f.second);
  return out;
}

std::vector<std::string> RecordingSink::Events() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& f : frames_) out.push_back(f.first);
  return out;
}

std::vector<SortedJson> RecordingSink::OfType(const std::string& t) const {
  std::vector<SortedJson> out;
  // Works on the copy from Frames and takes no lock itself; holding mu_ here would deadlock, as
  // the mutex is not recursive.
  for (const SortedJson& f : Frames()) {
    if (f.value("type", "") == t) out.push_back(f);
  }
  return out;
}

bool RecordingSink::AwaitFrames(size_t n) const {
  std::unique_lock lock(mu_);
  // Frames that have already arrived satisfy the wait at once; false means the time ran out.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= n; });
}

std::vector<std::string> TableDelegation::BuiltinExpertTypes() const {
  return {"dev", "ops", "doc", "supervisor_readonly", "memory_skill", "integration", "media", "orchestration"};
}

std::string TableDelegation::ExpertTypeToName(const std::string& expert_type) const {
  static const std::map<std::string, std::string> names = {
      {"dev", "sys_dev_expert"},
      {"ops", "sys_ops_expert"},
      {"doc", "sys_doc_expert"},
      {"supervisor_readonly", "sys_supervisor_expert"},
      {"memory_skill", "sys_memory_skill_expert"},
      {"integration", "sys_integration_expert"},
      {"media", "sys_media_expert"},
      {"orchestration", "sys_orchestration_expert"}};
  auto it = names.find(expert_type);
  return it == names.end() ? "" : it->second;
}

std::string TableDelegation::ExpertTypeToModel(const std::string& expert_type, const std::string& user_model) const {
  // A model chosen by the user wins: "dev" with "x" gives "x", "dev" with "" gives "tovarin-pro".
  if (!user_model.empty()) return user_model;
  return expert_type == "dev" ? "tovarin-pro" : "tovarin-flash";
}

ExpertDelegation::ClaimVerdict TableDelegation::ClaimSideEffectCheck(const std::string& reply, int64_t kanban,
                                                                     int64_t goal, int64_t artifact) const {
  // The counts are summed, so one row of any kind clears the claim: 0, 1, 0 passes, 0, 0, 0 is
  // flagged.
  if (reply.find("已创建") == std::string::npos || kanban + goal + artifact > 0) return {};
  return {true, "⚠️ 未发现对应写入记录"};
}

Result<std::optional<workflow::NodeResult>> ScriptedNodes::ExecuteNode(const Context& ctx,
                                                                       const workflow::DAGNode& node,
                                                                       const std::vector<workflow::NodeResult>&) {
  // The chunk goes out before the node is counted as started, so after AwaitStarted(n) at least n
  // nodes are past this step.
  if (auto bridge = workflow::StreamBridgeFromContext(ctx)) {
    workflow::NodeStreamEvent ev = workflow::nodeStreamEventOf(workflow::kNodeEventChunk, node);
    ev.content = "片段-" + node.id;
    bridge->SendNodeEvent(ev);
  }
  std::unique_lock lk(mu_);
  ++started_;
  cv_.notify_all();
  if (hold) {
    DoneRegistration reg = ctx.OnDone([this] {
      // Taking the mutex keeps the wake-up from falling between the waiter's check of its
      // condition and its sleep.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    // Release wins over cancellation: if both have happened, the node still answers its plan.
    if (!released_) return Fail(ctx.Err());
  }
  auto it = plans.find(node.id);
  // A node without a plan succeeds with the default output.
  const Plan plan = it != plans.end() ? it->second : Plan{};
  workflow::NodeResult r;
  r.status = plan.status;
  r.output = plan.output;
  r.metadata = plan.metadata;
  return std::optional<workflow::NodeResult>(std::move(r));
}

bool ScriptedNodes::AwaitStarted(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return started_ >= n; });
}

void ScriptedNodes::Release() {
  std::lock_guard lk(mu_);
  // Stays set, so held nodes that start later do not wait.
  released_ = true;
  cv_.notify_all();
}

}  // namespace tovarin::agenttools::testing
