/*
 * Test doubles that stand in for the model router, the tool runner, the sub-agent executor and the
 * task store. A Chat call counts itself, runs the hook, may wait for a permit, and then goes to
 * the inner router or fails with its context's error. The test thread steers this through Hold,
 * HoldMatching and Release, and watches it through AwaitHeld and AwaitCalls. The router, tools and
 * executor guard their state with a mutex but run caller-supplied functions outside it.
 */
#include "agent/subagent_testing.hpp"

#include <algorithm>

namespace tovarin::agent::testing {

void HoldingRouter::Hold(bool on) {
  std::lock_guard lk(mu_);
  // Turning holding off frees no call that already waits, because the wait in Chat looks only at
  // permits and the context. A text set by HoldMatching also stays in force for a later
  // Hold(true).
  hold_ = on;
}

void HoldingRouter::HoldMatching(std::string text) {
  std::lock_guard lk(mu_);
  hold_ = true;
  hold_text_ = std::move(text);
}

void HoldingRouter::Release(int n) {
  {
    std::lock_guard lk(mu_);
    // Permits add up and outlast the moment: Release(2) with one held call leaves one permit for a
    // later one.
    permits_ += n;
  }
  cv_.notify_all();
}

bool HoldingRouter::AwaitHeld(int n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return held_ >= n; });
}

int HoldingRouter::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

bool HoldingRouter::AwaitCalls(int n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return calls_ >= n; });
}

int HoldingRouter::MaxInFlight() const {
  std::lock_guard lk(mu_);
  return max_in_flight_;
}

void HoldingRouter::OnChat(std::function<void(const Context&, const llm::ChatRequest&)> fn) {
  std::lock_guard lk(mu_);
  on_chat_ = std::move(fn);
}

Result<llm::ChatResponse> HoldingRouter::Chat(const Context& ctx, const llm::ChatRequest& req) {
  std::function<void(const Context&, const llm::ChatRequest&)> hook;
  // Registered before the lock: it runs at once when ctx has already ended.
  DoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    // Passing through the mutex first means a Chat thread that has just found its context alive is
    // already asleep when this notify comes, so the wake-up is not lost.
    cv_.notify_all();
  });
  {
    std::unique_lock lk(mu_);
    ++in_flight_;
    ++calls_;
    cv_.notify_all();
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    hook = on_chat_;
  }
  // Before the hold: what a call reports while it waits comes first.
  if (hook) hook(ctx, req);
  {
    std::unique_lock lk(mu_);
    const bool matches = hold_text_.empty() ||
                         (!req.messages.empty() && req.messages.back().content.find(hold_text_) != std::string::npos);
    if (hold_ && matches) {
      ++held_;
      cv_.notify_all();
      // With a permit already there this returns without giving up the lock, so AwaitHeld never
      // sees that call as held.
      cv_.wait(lk, [&] { return permits_ > 0 || ctx.Done(); });
      --held_;
      // A call whose context ended takes no permit, which leaves it for another held call.
      if (permits_ > 0 && !ctx.Done()) --permits_;
    }
  }
  Result<llm::ChatResponse> out = ctx.Done() ? Result<llm::ChatResponse>(Fail(ctx.Err())) : inner_->Chat(ctx, req);
  {
    std::lock_guard lk(mu_);
    --in_flight_;
  }
  return out;
}

void ListingTools::Add(fc::ToolInfo info, Fn fn) {
  std::lock_guard lk(mu_);
  // The name is read here, before info is moved from below. Adding a name again replaces its
  // function, if one is given, yet lists the tool twice.
  if (fn) fns_[info.name] = std::move(fn);
  infos_.push_back(std::move(info));
}

fc::ToolExecResult ListingTools::Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) {
  Fn fn;
  {
    std::lock_guard lk(mu_);
    if (auto it = fns_.find(tool_name); it != fns_.end()) fn = it->second;
  }
  if (fn) return fn(ctx, args);
  return fc::ToolExecResult{.result = "ok:" + tool_name, .success = true};
}

std::vector<fc::ToolInfo> ListingTools::ListToolDetails() {
  std::lock_guard lk(mu_);
  return infos_;
}

void ScriptedExecutor::Add(Result<SubagentResult> outcome) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(outcome));
}

void ScriptedExecutor::OnRun(std::function<void(const Context&, const SubagentSpec&)> fn) {
  std::lock_guard lk(mu_);
  on_run_ = std::move(fn);
}

std::vector<ScriptedExecutor::Seen> ScriptedExecutor::Runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

Result<SubagentResult> ScriptedExecutor::Run(const Context& ctx, SubagentSpec spec) {
  std::function<void(const Context&, const SubagentSpec&)> hook;
  Result<SubagentResult> out = SubagentResult{.reason = "completed", .output = "ok"};
  {
    std::lock_guard lk(mu_);
    runs_.push_back(Seen{ctx, spec});
    hook = on_run_;
    if (!script_.empty()) {
      // With two outcomes, next_ of 0, 1, 2 picks index 0, 1, 1, so the last one repeats.
      out = script_[std::min(next_, script_.size() - 1)];
      ++next_;
    }
  }
  if (hook) hook(ctx, spec);
  return out;
}

Result<ParallelResult> ScriptedExecutor::RunParallel(const Context&, RunParallelOpts) { return ParallelResult{}; }

Status ProgressTasks::AppendProgress(const Context&, const std::string& task_id, const std::string& line) {
  progress.emplace_back(task_id, line);
  return Ok();
}
Status ProgressTasks::Create(const Context&, storage::agent::AgentTask*) { return Ok(); }
Result<std::optional<storage::agent::AgentTask>> ProgressTasks::Get(const Context&, const std::string&) {
  return std::optional<storage::agent::AgentTask>();
}
Result<storage::agent::TaskList> ProgressTasks::List(const Context&, const storage::agent::TaskListFilter&) {
  return storage::agent::TaskList{};
}
Result<int64_t> ProgressTasks::MarkInterruptedOnStartup(const Context&) { return 0; }
Status ProgressTasks::UpdateStatus(const Context&, const std::string&, const std::string&,
                                   const storage::agent::TaskOutcome*) {
  return Ok();
}

}  // namespace tovarin::agent::testing
