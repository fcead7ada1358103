/*
 * Runs a DAG node by handing it to a subagent runner and turns the outcome into a NodeResult.
 * ExecuteNode picks the way: a placeholder without a runner, ExecuteNodeStreaming when the context
 * has a bridge, runOnce otherwise. runOnce has buildSpec make the request, hooks the chunk and
 * tool callbacks onto it, runs it, and then derives status, error and metadata. A failed run comes
 * back as a NodeResult with a failed status, not as an error Result. The default tools, the
 * selector and the clock are guarded by mu_ and copied out under it.
 */
#include "workflow/subagent_node_executor.hpp"

#include <fmt/format.h>

#include <set>

#include "agent/context_keys.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/node_prompt.hpp"

namespace tovarin::workflow {

namespace {

constexpr std::string_view kExecutorName = "subagent";

// Null for a missing key, which the parsing helpers below accept. The pointer leads into the
// node's own metadata and is good for as long as the node is left unchanged.
const Json* MetaEntry(const DAGNode& node, const char* key) {
  auto it = node.metadata.find(key);
  return it == node.metadata.end() ? nullptr : &it->second;
}

void SendChunk(const std::shared_ptr<StreamBridge>& bridge, const DAGNode& node, std::string content) {
  // Without a bridge this does nothing, so runOnce can call it unconditionally.
  if (!bridge) return;
  NodeStreamEvent ev = nodeStreamEventOf(kNodeEventChunk, node);
  ev.content = std::move(content);
  bridge->SendNodeEvent(ev);
}

int64_t WholeMillis(const Time& from, const Time& to) {
  // Cuts off the fraction: 1999.9 ms gives 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)).count();
}

void PutCallCounts(std::map<std::string, Json>& meta, const agent::ToolCallStats& stats) {
  meta["tool_call_count"] = stats.Total;
  meta["write_call_count"] = stats.Writes;
  meta["write_call_ok_count"] = stats.WritesOK;
}

bool IsEarlyEnd(const std::string& reason) {
  // Ends that may still have left usable text. runOnce rates them as partly failed when there is
  // output and as failed when there is none.
  return reason == "timeout" || reason == "max_rounds" || reason == "cancelled" || reason == "truncated";
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

std::shared_ptr<SubagentNodeExecutor> NewSubagentNodeExecutor(std::shared_ptr<agent::SubagentExecutor> runner) {
  return std::make_shared<SubagentNodeExecutor>(std::move(runner));
}

void SubagentNodeExecutor::SetBridge(std::shared_ptr<StreamBridge> bridge) { bridge_.Set(std::move(bridge)); }

void SubagentNodeExecutor::SetDefaultTools(std::vector<fc::FCToolDef> tools) {
  std::lock_guard lk(mu_);
  defaultTools_ = std::move(tools);
}

void SubagentNodeExecutor::SetToolSelector(std::shared_ptr<fc::tool::ToolSelector> selector) {
  std::lock_guard lk(mu_);
  toolSelector_ = std::move(selector);
}

void SubagentNodeExecutor::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

std::shared_ptr<Clock> SubagentNodeExecutor::clock() const {
  std::lock_guard lk(mu_);
  // Returns a shared copy, so a run keeps its clock even if SetClock swaps it meanwhile.
  return clock_ ? clock_ : SystemClock();
}

// ---- running a node ----------------------------------------------------------------------

NodeResult SubagentNodeExecutor::placeholder() {
  NodeResult r;
  // The status is success although nothing ran; "degraded" in the metadata is what tells the two
  // apart. The caller fills in node_id.
  r.status = std::string(kNodeStatusSuccess);
  r.output = "[noop] SubagentNodeExecutor runner 未注入，返回占位结果";
  r.metadata = {{"degraded", true}, {"executor", std::string(kExecutorName)}};
  r.started_at = r.completed_at = clock()->Now();
  return r;
}

Result<std::optional<NodeResult>> SubagentNodeExecutor::ExecuteNode(const Context& ctx, const DAGNode& node,
                                                                    const std::vector<NodeResult>& upstream) {
  // Checked before the bridge, so a placeholder from this method sends no chunk, even when the
  // context has a bridge.
  if (!runner_) {
    NodeResult r = placeholder();
    r.node_id = node.id;
    return std::optional<NodeResult>(std::move(r));
  }
  if (bridge_.For(ctx)) return ExecuteNodeStreaming(ctx, node, upstream, bridgeEmitFor(bridge_, ctx, node));
  return std::optional<NodeResult>(runOnce(ctx, node, upstream));
}

Result<std::optional<NodeResult>> SubagentNodeExecutor::ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                                             const std::vector<NodeResult>& upstream,
                                                                             const NodeEventEmit& emit) {
  NodeResult r;
  if (!runner_) {
    r = placeholder();
    r.node_id = node.id;
  } else {
    // runOnce looks up the bridge for itself, so its progress and tool events do not pass through
    // emit.
    r = runOnce(ctx, node, upstream);
  }
  // The whole output goes out as one chunk after the run. Null and empty outputs send nothing, a
  // string goes out without quotes, and other values are formatted first. The result of emit is
  // ignored, so a failed send does not fail the node.
  if (emit && !r.output.is_null()) {
    std::string text = r.output.is_string() ? r.output.get<std::string>() : GoV(r.output);
    if (!text.empty()) {
      NodeStreamEvent ev = nodeStreamEventOf(kNodeEventChunk, node);
      ev.content = std::move(text);
      (void)emit(ev);
    }
  }
  return std::optional<NodeResult>(std::move(r));
}

NodeResult SubagentNodeExecutor::runOnce(const Context& ctx, const DAGNode& node,
                                         const std::vector<NodeResult>& upstream) {
  // Taken once so that start and end come from the same clock; otherwise the duration could mix
  // two.
  auto clk = clock();
  const Time start = clk->Now();
  const std::shared_ptr<StreamBridge> bridge = bridge_.For(ctx);
  SendChunk(bridge, node, fmt::format("正在执行：{}...", node.name));

  agent::SubagentSpec spec = buildSpec(ctx, node, upstream);
  // Files written during the run are attributed to the node.
  const Context run_ctx = node.name.empty() ? ctx : agent::WithArtifactSourceTask(ctx, node.name);

  if (bridge) {
    // The callbacks hold their own copies of the bridge and the node, so they do not depend on
    // this call's references.
    spec.on_chunk = [bridge, node](const std::string&, const std::string& text) {
      if (!text.empty()) SendChunk(bridge, node, text);
    };
  }
  // Set even without a bridge, because emitNodeToolEvent reports through the context on its own.
  spec.on_tool_event = [bridge, node, ctx](const std::string& type, const std::string& tool,
                                           const std::string& params, const std::string&) {
    // Other event types are passed over here; the end of a tool call arrives through
    // on_tool_result, which also knows whether it succeeded.
    if (type != "tool_start" || tool.empty()) return;
    if (bridge) {
      NodeStreamEvent ev = nodeStreamEventOf(kNodeEventToolStart, node);
      ev.tool_name = tool;
      ev.tool_args = params;
      bridge->SendNodeEvent(ev);
    }
    emitNodeToolEvent(ctx, node.id, true, tool, params, "", "", false);
  };
  spec.on_tool_result = [bridge, node, ctx](const std::string& tool, const std::string& result, bool success,
                                            const std::string& error_text) {
    if (tool.empty()) return;
    if (bridge) {
      NodeStreamEvent ev = nodeStreamEventOf(kNodeEventToolEnd, node);
      ev.tool_name = tool;
      ev.result = result;
      ev.success = success;
      // The bridge event gets the error text on failure only, while emitNodeToolEvent below is
      // given it in either case.
      if (!success) ev.error = error_text;
      bridge->SendNodeEvent(ev);
    }
    emitNodeToolEvent(ctx, node.id, false, tool, "", result, error_text, success);
  };

  // Read before the spec is moved into Run, as the metadata below still needs them.
  const std::string role = spec.role;
  const int64_t max_turns = spec.max_turns;
  const bool has_tools = !spec.tools.empty();
  Result<agent::SubagentResult> run = runner_->Run(run_ctx, std::move(spec));

  const Time end = clk->Now();
  // Sent before the result is looked at, so the closing line goes out for failed runs as well.
  SendChunk(bridge, node, fmt::format("执行完成：{} (耗时 {})", node.name, roundedElapsedText(end.Sub(start))));

  NodeResult r;
  r.node_id = node.id;
  r.started_at = start;
  r.completed_at = end;
  r.duration_ms = WholeMillis(start, end);

  // The runner itself failed, so there are no turns, tokens or tool calls to report; the metadata
  // describes the request instead.
  if (!run) {
    r.status = std::string(kNodeStatusFailed);
    r.error = fmt::format("SubagentExecutor 调用失败: {}", run.error().message());
    r.logs = {fmt::format("[subagent_node_executor] run error: {}", run.error().message())};
    r.metadata = {{"executor", std::string(kExecutorName)},
                  {"role", role},
                  {"max_turns", max_turns},
                  {"has_tools", has_tools}};
    return r;
  }

  const agent::SubagentResult& sr = *run;
  // Falls back to the partial text, so work done before an early end is not lost.
  const std::string output = sr.output.empty() ? sr.partial_result : sr.output;
  std::string status;
  // The order decides. A reported failure comes first, then failed tools or lack of progress, then
  // early ends. A run with reason "timeout", no output and tool_call_failed set is therefore
  // partly failed; without that flag it would be failed.
  if (sr.status == agent::SubagentFailed || sr.reason == "error") {
    status = std::string(kNodeStatusFailed);
  } else if (sr.tool_call_failed || sr.no_progress_degraded) {
    status = std::string(kNodeStatusPartialFailed);
  } else if (IsEarlyEnd(sr.reason)) {
    status = output.empty() ? std::string(kNodeStatusFailed) : std::string(kNodeStatusPartialFailed);
  } else {
    status = std::string(kNodeStatusSuccess);
  }

  const agent::ToolCallStats stats = agent::StatsOfToolCalls(sr.tool_calls);
  std::map<std::string, Json> meta = {{"executor", std::string(kExecutorName)},
                                      {"role", role},
                                      {"completed_turns", sr.completed_turns},
                                      {"reason", sr.reason},
                                      {"session_id", sr.session_id},
                                      {"subagent_status", agent::String(sr.status)},
                                      {"has_tools", has_tools},
                                      {"tokens_in", sr.tokens_in},
                                      {"tokens_out", sr.tokens_out}};
  PutCallCounts(meta, stats);
  // These keys are written just when they apply, so a reader can go by their presence.
  if (sr.env_tool_degraded) {
    meta["env_tool_degraded"] = true;
    meta["env_tool_note"] = sr.env_tool_note;
  }
  if (sr.tool_call_failed) {
    meta["tool_call_failed"] = true;
    meta["tool_failure_note"] = sr.tool_failure_note;
  }
  if (sr.no_progress_degraded) meta["no_progress_degraded"] = true;
  if (!sr.error.empty()) meta["subagent_error"] = sr.error;

  std::string artifact_note;
  const std::vector<std::string> declared = parseDeclaredArtifacts(MetaEntry(node, "declared_artifacts"));
  if (!declared.empty()) {
    meta["declared_artifacts"] = declared;
    auto [degrade, note] = shouldDegradeForDeclaredArtifacts(declared, stats);
    // Only a success is lowered. A worse status already has its own cause, and its error text must
    // not be replaced by the artifact note. Example: one declared file, five tool calls and no
    // write turn success into partly failed.
    if (degrade && status == kNodeStatusSuccess) {
      meta["declared_artifacts_missing"] = true;
      meta["artifact_failure_note"] = note;
      status = std::string(kNodeStatusPartialFailed);
      artifact_note = note;
    }
  }

  r.status = status;
  r.output = output;
  // A success leaves the error unset; a failure gets a fixed text when the subagent gave none.
  if (status == kNodeStatusFailed) {
    r.error = sr.error.empty() ? "subagent 执行失败" : sr.error;
  } else if (status == kNodeStatusPartialFailed) {
    // The artifact note goes first because the subagent saw its run as a success, so
    // partialFailureMessage would find nothing better than its general text.
    r.error = artifact_note.empty() ? partialFailureMessage(&sr) : artifact_note;
  }
  r.metadata = std::move(meta);
  r.logs = {fmt::format("[subagent_node_executor] run done: reason={} turns={}", sr.reason, sr.completed_turns)};
  return r;
}

// ---- the run request ----------------------------------------------------------------------------

agent::SubagentSpec SubagentNodeExecutor::buildSpec(const Context& ctx, const DAGNode& node,
                                                    const std::vector<NodeResult>& upstream) {
  agent::SubagentSpec spec;
  spec.timeout = subagentDefaultTimeout;
  spec.max_turns = subagentDefaultMaxTurns;
  // A model chosen in the context is set on the spec; without one the spec's model is left as it
  // was.
  if (std::string model = agent::UserModelFromContext(ctx); !model.empty()) spec.model = std::move(model);

  auto [role, role_ok] = stringifyMetadata(MetaEntry(node, "role"));
  // A role in the metadata wins over the node's category.
  spec.role = !role.empty() ? role : node.category;

  std::vector<std::string> lines;
  auto [task, task_ok] = stringifyMetadata(MetaEntry(node, "task"));
  // The first line is the task, or the node's name if there is none. With the task "write report"
  // and the input_spec "csv", the text becomes "write report", a line break and "输入要求: csv".
  lines.push_back(!task.empty() ? task : node.name);
  if (auto [in, ok] = stringifyMetadata(MetaEntry(node, "input_spec")); !in.empty()) lines.push_back("输入要求: " + in);
  if (auto [out, ok] = stringifyMetadata(MetaEntry(node, "output_spec")); !out.empty()) {
    lines.push_back("输出要求: " + out);
  }
  spec.task = Join(lines, "\n");
  spec.context = buildUpstreamContext(upstream);

  const Json* declared_tools = MetaEntry(node, "tools");
  if (declared_tools != nullptr && !declared_tools->is_null()) {
    // A list that can't be decoded is not an error for the node; like an empty one, it leaves
    // spec.tools empty and so leads to the default tools.
    if (auto tools = parseFCToolDefs(declared_tools); tools && !tools->empty()) spec.tools = std::move(*tools);
  }
  // The selection goes by the finished task text, so spec.task has to be joined before this.
  if (spec.tools.empty()) spec.tools = selectToolsForTask(spec.task);
  return spec;
}

std::vector<fc::FCToolDef> SubagentNodeExecutor::selectToolsForTask(const std::string& task) {
  std::vector<fc::FCToolDef> defaults;
  std::shared_ptr<fc::tool::ToolSelector> selector;
  {
    std::lock_guard lk(mu_);
    defaults = defaultTools_;
    selector = toolSelector_;
  }
  if (!selector || defaults.empty()) return defaults;
  // The selection is the executor's own business: it outlives no caller's
  // deadline and is cut short by none.
  auto picked = selector->SelectTools(Context::Background(), task, {});
  // A failed or empty selection gives all defaults, so a node is not left without tools because
  // the selector had no answer.
  if (!picked || picked->empty()) return defaults;
  std::set<std::string> names;
  for (const auto& s : *picked) names.insert(s.tool_name);
  std::vector<fc::FCToolDef> kept;
  for (const auto& d : defaults) {
    // The selection acts as a filter on the defaults: their order is kept and unknown names are
    // ignored. With the defaults read, write and exec, picking exec, read and foo keeps read and
    // exec.
    if (names.count(d.function.name) > 0) kept.push_back(d);
  }
  // If no picked name is among the defaults, the full set is used.
  return kept.empty() ? defaults : kept;
}

// ---- helpers ---------------------------------------------------------------------------

std::string buildUpstreamContext(const std::vector<NodeResult>& upstream) { return upstreamResultsBlock(upstream); }

std::pair<std::string, bool> stringifyMetadata(const Json* value) {
  // The flag is false just for a missing or null value. An empty string gives an empty text with
  // true, which is why buildSpec tests the text and not the flag.
  if (value == nullptr || value->is_null()) return {"", false};
  if (value->is_string()) return {value->get<std::string>(), true};
  if (value->is_binary()) {
    const auto& bytes = value->get_binary();
    // The bytes are taken over as they are, without a check that they form valid text.
    return {std::string(bytes.begin(), bytes.end()), true};
  }
  // Numbers, booleans, lists and objects become JSON text.
  return {Dump(*value, DumpOptions{.escape_html = true, .go_numbers = true}), true};
}

Result<std::vector<fc::FCToolDef>> parseFCToolDefs(const Json* value) {
  // No value means no tools, which is not an error; a value of the wrong shape is.
  if (value == nullptr || value->is_null()) return std::vector<fc::FCToolDef>{};
  auto decoded = FromJson<std::vector<fc::FCToolDef>>(*value);
  if (!decoded) return Fail(Wrap(decoded.error(), "unmarshal tools 失败"));
  return decoded;
}

std::string partialFailureMessage(const agent::SubagentResult* result) {
  if (result == nullptr) return "节点部分失败（无结果详情）";
  const auto& r = *result;
  // Goes from the most specific cause to the most general: lack of progress hides a tool failure,
  // and a tool failure hides the reason. A tool failure without a note falls through to the
  // reason.
  if (r.no_progress_degraded) {
    return "FC 循环连续多轮零产出（noProgress 降级）：模型未返回内容且未调用任何工具，节点无有效产出";
  }
  if (r.tool_call_failed && !r.tool_failure_note.empty()) return r.tool_failure_note;
  const int64_t turns = r.completed_turns;
  if (r.reason == "timeout") {
    return fmt::format(
        "节点超时被中断（reason=timeout，已完成 {} 轮）：超时预算耗尽（非工具问题）；上游单轮延迟偏高时应上调节点超时，而不是重试",
        turns);
  }
  if (r.reason == "truncated") {
    return fmt::format("节点被 FC 护栏截断（reason=truncated，已完成 {} 轮）：常见于沙箱连续拦截/停滞/上下文保护（非工具问题）",
                       turns);
  }
  if (r.reason == "max_rounds") return fmt::format("节点达轮次上限被截断（reason=max_rounds，已完成 {} 轮）", turns);
  if (r.reason == "cancelled") return fmt::format("节点被取消（reason=cancelled，已完成 {} 轮）", turns);
  // Reached for reasons without a text of their own, so the raw reason is put into the message.
  return fmt::format("节点非正常完成（reason={}，已完成 {} 轮）", r.reason, turns);
}

std::vector<std::string> parseDeclaredArtifacts(const Json* value) {
  std::vector<std::string> raw;
  if (value == nullptr) return raw;
  if (value->is_array()) {
    for (const auto& item : *value) {
      // Items that are not strings are skipped without an error.
      if (item.is_string()) raw.push_back(item.get<std::string>());
    }
  } else if (value->is_string()) {
    // Line breaks and the ASCII and full-width list separators.
    std::string text = value->get<std::string>();
    // Every separator becomes a line break, so one split is enough. "a.md, b.md；c.md" gives
    // "a.md", " b.md" and "c.md"; the loop below trims them and drops empty pieces, such as those
    // left by "\r\n". Names with one of these separators inside can be declared in a list only.
    for (const char* sep : {"\r", ",", ";", "、", "，", "；"}) text = ReplaceAll(text, sep, "\n");
    raw = Split(text, "\n");
  }
  std::vector<std::string> out;
  for (const auto& item : raw) {
    std::string trimmed = TrimSpace(item);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::pair<bool, std::string> shouldDegradeForDeclaredArtifacts(const std::vector<std::string>& declared,
                                                               const agent::ToolCallStats& stats) {
  // One write is enough, whatever the number of declared files. WritesOK plays no part, and the
  // declared names are not compared with what was written.
  if (declared.empty() || stats.Writes > 0) return {false, ""};
  return {true, fmt::format("声明产出 {} 个文件但本次执行零写操作（工具调用 {} 次，全部为只读）", declared.size(),
                            stats.Total)};
}

std::string roundedElapsedText(Duration elapsed) {
  using std::chrono::nanoseconds;
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(elapsed).count();
  constexpr int64_t kSecond = 1000000000;
  const int64_t half = kSecond / 2;
  // Rounds halves away from zero: 1.4 s gives 1, 1.5 s gives 2 and -1.5 s gives -2. Integer
  // division cuts toward zero, so a negative value is turned positive for the rounding and then
  // back.
  const int64_t secs = ns >= 0 ? (ns + half) / kSecond : -((-ns + half) / kSecond);
  return FormatDuration(std::chrono::seconds(secs));
}

}  // namespace tovarin::workflow
