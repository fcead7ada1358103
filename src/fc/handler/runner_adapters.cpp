/*
 * Routes a tool call through a list of runners and handles "spawn_worker" calls. The chain relies
 * on the success flag meaning "taken", not "worked", so the worker runner sets it even on refusals
 * and failures and carries the problem in the text and error. For a worker call, the dispatch
 * record in the context is checked and updated first; then level "lite" runs to completion here,
 * while other levels are handed to the background and answered with a suspension marker.
 */
#include "fc/handler/runner_adapters.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "fc/suspend_marker.hpp"

namespace tovarin::fc::handler {

namespace {

constexpr const char* kSpawnWorker = "spawn_worker";

constexpr const char* kRefusedAgain =
    "spawn_worker 本轮已派发过，不可再派同一档位（同一档位只允许一次；首次派发后允许换到不同档位补派一次，总上限 2 "
    "次）。若首次派发的结果不理想，请改用能力更完整的档位（level=pro 或 level=specialist）补派一次；若已用掉补救机会，"
    "必须直接将 Worker 返回的结果（成功或失败）如实告诉用户，不得编造执行结果。";


// The encoders of the services the result goes to escape these characters.
std::string encode(const Json& j) { return Dump(j, {.escape_html = true, .go_numbers = true}); }

}  // namespace

ToolExecResult ChainToolRunner::Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) {
  ToolExecResult declined;
  for (const auto& runner : runners_) {
    if (!runner) continue;
    ToolExecResult r = runner->Execute(ctx, tool_name, args);
    if (r.success) return r;
    // An empty text means the runner had nothing to say about this tool, so it must not displace
    // an earlier message.
    if (!r.result.empty()) declined = std::move(r);
  }
  declined.success = false;
  return declined;
}

std::vector<ToolInfo> ChainToolRunner::ListToolDetails() {
  std::vector<ToolInfo> out;
  for (const auto& runner : runners_) {
    ToolDetailLister* lister = runner ? AsToolDetailLister(runner.get()) : nullptr;
    if (lister == nullptr) continue;
    for (auto& info : lister->ListToolDetails()) out.push_back(std::move(info));
  }
  return out;
}

std::string SpawnWorkerToolRunner::generateTaskID() {
  // fetch_add returns the old value, hence the + 1. Being atomic, it gives concurrent calls
  // different numbers.
  const uint64_t n = task_id_seed_.fetch_add(1) + 1;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("async-{}-{}", n, nanos);
}

ToolExecResult SpawnWorkerToolRunner::Execute(const Context& ctx, const std::string& tool_name,
                                              const SortedJson& args) {
  if (tool_name != kSpawnWorker || !tool_) return ToolExecResult{};
  std::string level = StringArg(args, "level");
  if (level.empty()) level = "lite";

  if (tool_->SpawnWorkerCalled(ctx)) {
    // Must come before MarkSpawnWorkerRetried, since a recorded retry makes this answer false.
    if (!tool_->SpawnWorkerRetryAllowed(ctx, level)) {
      Json refusal = Json::object();
      refusal["error"] = kRefusedAgain;
      return ToolExecResult{encode(refusal), true, Error::New("spawn_worker: 本轮已派发过，不可再派同一档位")};
    }
    tool_->MarkSpawnWorkerRetried(ctx);
  }
  // Recorded before the run, so a dispatch that fails still counts.
  tool_->MarkSpawnWorkerCalled(ctx, level);

  if (level != "lite") return executeAsync(ctx, args, level);

  auto value = tool_->Execute(ctx, args);
  if (!value) {
    tool_->MarkSpawnWorkerFailed(ctx, level);
    return ToolExecResult{value.error().message(), true, value.error()};
  }
  // A missing result or an "error" status is recorded as failed, yet the model still gets the
  // JSON, or "null", without an error. "partial" counts as delivered, which rules out a second
  // dispatch.
  if (!value->has_value() || (*value)->status == "error") {
    tool_->MarkSpawnWorkerFailed(ctx, level);
  } else if ((*value)->status == "partial") {
    tool_->MarkSpawnWorkerDelivered(ctx);
  }
  return ToolExecResult{value->has_value() ? encode((*value)->json) : std::string("null"), true, Error()};
}

ToolExecResult SpawnWorkerToolRunner::executeAsync(const Context& ctx, const SortedJson& args,
                                                   const std::string& level) {
  const std::string task_id = generateTaskID();
  std::string call_id = StringArg(args, "_tool_call_id");
  // The job's arguments and the marker must carry the same call id; without one from the caller,
  // the task id serves for both.
  if (call_id.empty()) call_id = task_id;
  // args is const, and a key can only be set on an object, so other values are replaced by an
  // empty one.
  SortedJson copy = args.is_object() ? args : SortedJson::object();
  copy["_tool_call_id"] = call_id;
  if (auto st = tool_->ExecuteAsync(ctx, copy, task_id); !st) {
    tool_->MarkSpawnWorkerFailed(ctx, level);
    return ToolExecResult{st.error().message(), true, st.error()};
  }
  return ToolExecResult{BuildAsyncSuspendMarker(task_id, call_id, kSpawnWorker), true, Error()};
}

std::vector<ToolInfo> SpawnWorkerToolRunner::ListToolDetails() {
  if (!tool_) return {};
  FCToolDef def = tool_->ToolDef();
  return {ToolInfo{def.function.name, def.function.description, def.function.parameters}};
}

}  // namespace tovarin::fc::handler
