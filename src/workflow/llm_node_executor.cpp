/*
 * Runs one DAG node by asking a language model, either in one round or in a loop that runs the
 * tools the model calls and feeds their results back. ExecuteNode answers in one piece unless the
 * bridge has a stream for the context; then it shares the path of ExecuteNodeStreaming, which
 * emits events as pieces arrive. Both build a Call with the model, the messages and the logs, and
 * each outcome, failures included, comes back as a NodeResult made by Call::Result. The streaming
 * paths fall back to the blocking ones when the router gives neither a stream nor an error. The
 * loop and sandbox detectors belong to the executor, so calls reach them under a mutex.
 */
#include "workflow/llm_node_executor.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "fc/arg_decoder.hpp"
#include "fc/tool_failure.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"
#include "llm/builtin_models.hpp"
#include "workflow/dag_engine.hpp"
#include "workflow/node_prompt.hpp"

namespace tovarin::workflow {

using logging::F;

namespace {

// The two prefixes tell in a node's logs which path wrote a line, and a call that fell back
// carries the blocking one.
constexpr std::string_view kBlockingPrefix = "[llm_node_executor]";
constexpr std::string_view kStreamPrefix = "[llm_node_executor_stream]";
constexpr size_t kToolLogMaxBytes = 200;
// This text goes to the model as a system message, while kMeltdown goes to the logs and the
// result's error.
constexpr std::string_view kLoopReminder = "检测到重复工具调用，请改变策略或给出最终结论。";
constexpr std::string_view kMeltdown = "sandbox meltdown: consecutive sandbox violations";

// An empty answer counts as a failed node even though the model call itself went through.
std::string StatusByContent(const std::string& text) {
  return std::string(text.empty() ? kNodeStatusFailed : kNodeStatusSuccess);
}

// What one read of a model stream gave.
struct StreamRead {
  // Holds the content pieces only; reasoning is emitted but never added here, so it cannot become
  // the node's output.
  std::string text;
  std::vector<llm::ToolCall> tool_calls;  // of the done piece
  Error chunk_error;                      // ok() when none
};

// Reads pieces until the close, a done piece, an error piece or an emit
// failure (the last two keep the text read so far; only a done piece
// reached without an emit failure gives tool calls).
StreamRead ReadStream(const Context& ctx, llm::StreamReceiver& rx, const DAGNode& node, const NodeEventEmit& emit,
                      std::string& provider) {
  StreamRead out;
  // Reasoning and content events share this counter, and it starts at 0 for each read, so each
  // round of a streaming loop numbers its events anew.
  int64_t index = 0;
  auto send = [&](std::string_view type, const std::string& content) {
    NodeStreamEvent ev = nodeStreamEventOf(type, node);
    ev.content = content;
    ev.index = index++;
    return emit ? static_cast<bool>(emit(ev)) : true;
  };
  while (auto chunk = rx.Receive(ctx)) {
    // An error piece is dealt with before its other fields, so content it might carry is neither
    // added nor emitted.
    if (!chunk->error.ok()) {
      out.chunk_error = chunk->error;
      return out;
    }
    if (!chunk->provider.empty()) provider = chunk->provider;
    if (!chunk->reasoning.empty() && !send(kNodeEventReasoning, chunk->reasoning)) return out;
    if (!chunk->content.empty()) {
      // Added before the emit, so the text includes the piece whose emit failed.
      out.text += chunk->content;
      if (!send(kNodeEventChunk, chunk->content)) return out;
    }
    // Tested last, because a done piece may also carry content that has to be kept.
    if (chunk->done) {
      out.tool_calls = chunk->tool_calls;
      return out;
    }
  }
  return out;
}

// Limits the log line only; the model still gets the whole result. The limit is in bytes: a result
// of 200 is logged whole, one of 250 as its first 200 and the mark.
std::string ToolLogText(const std::string& result) {
  if (result.size() <= kToolLogMaxBytes) return result;
  return result.substr(0, kToolLogMaxBytes) + "...(截断)";
}

// The tool message the model gets for one call, and its log line.
std::string ToolMessage(std::string_view prefix, const std::string& name, const fc::ToolExecResult& res,
                        std::vector<std::string>& logs) {
  // An execution error becomes text for the model instead of ending the node, so the model can
  // react to it in the next round. A tool that ran but reported failure takes the path below,
  // where its own result is the message.
  if (!res.err.ok()) {
    logs.push_back(fmt::format("{} tool {} error: {}", prefix, name, res.err.message()));
    return fmt::format("工具 {} 执行错误: {}", name, res.err.message());
  }
  logs.push_back(fmt::format("{} tool {} {}: {}", prefix, name, res.success ? "ok" : "failed", ToolLogText(res.result)));
  return res.result;
}

}  // namespace

// What one node call keeps: it belongs to the call alone.
struct LLMNodeExecutor::Call {
  DAGNode node;
  // Taken at the entry point, so the duration also covers choosing the model and building the
  // prompts.
  Time start;
  std::string model;
  // The first two are the system and the user prompt, and later ones are only appended; the
  // fallback of the streaming loop relies on these two places.
  std::vector<llm::ChatMessage> messages;
  std::vector<std::string> logs;
  // Filled by the streaming paths as pieces arrive; the blocking ones take the provider from the
  // answer.
  std::string provider;

  NodeResult Result(std::string status, Json output, std::string error, std::map<std::string, Json> meta,
                    int64_t tokens) const {
    NodeResult r;
    r.node_id = node.id;
    r.status = std::move(status);
    r.output = std::move(output);
    r.error = std::move(error);
    r.metadata = std::move(meta);
    // The logs are copied at this moment, so a line has to be pushed before Result is called to be
    // part of it.
    r.logs = logs;
    r.tokens_used = tokens;
    r.started_at = start;
    r.completed_at = Time::Now();
    r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.completed_at.Sub(start)).count();
    return r;
  }
};

// ---- construction ----------------------------------------------------------------------

std::shared_ptr<LLMNodeExecutor> NewLLMNodeExecutor(std::shared_ptr<llm::ModelRouter> router,
                                                    std::shared_ptr<ModelResolver> resolver,
                                                    const std::vector<LLMNodeExecutorOption>& options) {
  auto e = std::make_shared<LLMNodeExecutor>(std::move(router), std::move(resolver));
  // Options apply in the order given, so a later one overrides what an earlier one set; empty ones
  // are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*e);
  }
  return e;
}

LLMNodeExecutorOption WithToolRunner(std::shared_ptr<fc::ToolRunner> runner, std::vector<llm::ToolDef> tools) {
  // The captures are const inside the lambda and so are copied into the executor, which lets one
  // option be applied to several executors.
  return [runner = std::move(runner), tools = std::move(tools)](LLMNodeExecutor& e) {
    // The runner and the definitions are set together or not at all, so an executor is never given
    // tools by this option without something to run them.
    if (!runner || tools.empty()) return;
    e.toolRunner_ = runner;
    e.toolDefs_ = tools;
  };
}

LLMNodeExecutorOption WithLoopDetector(std::shared_ptr<fc::LoopDetector> detector) {
  return [detector = std::move(detector)](LLMNodeExecutor& e) { e.loopDetector_ = detector; };
}

LLMNodeExecutorOption WithSandboxBlockDetector(std::shared_ptr<fc::SandboxBlockDetector> detector) {
  return [detector = std::move(detector)](LLMNodeExecutor& e) { e.sandboxBlockDetector_ = detector; };
}

void LLMNodeExecutor::SetBridge(std::shared_ptr<StreamBridge> bridge) { bridge_.Set(std::move(bridge)); }

// ---- model choice ----------------------------------------------------------------------

std::string tierModelResolver::Resolve(const Context& ctx, const std::string& userSpecified, const ModelCapability&) {
  if (!userSpecified.empty()) return userSpecified;
  const std::string user_model = llm::agent::UserModelFromContext(ctx);
  const llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(ctx);
  if (!tier.empty()) return llm::agent::PeakResolveSessionModel(user_model, "pro", tier);
  return llm::agent::ResolveSessionModel(user_model, "pro");
}

std::shared_ptr<ModelResolver> NewTierModelResolver() { return std::make_shared<tierModelResolver>(); }

// Without a router, a model name, a model list or a usable entry the answer is the default, so a
// failed lookup never stops the node's request.
int64_t ResolveMaxOutputTokens(const Context& ctx, const std::shared_ptr<llm::ModelRouter>& router,
                               const std::string& model) {
  if (!router || model.empty()) return DefaultMaxOutputTokens;
  auto models = router->ListModels(ctx);
  if (!models) return DefaultMaxOutputTokens;
  for (const auto& m : *models) {
    // An entry with the right name but no positive limit is passed over, so a later entry of the
    // same name can still decide.
    if (m.name != model || m.max_tokens <= 0) continue;
    if (m.routing_method != "newapi") return m.max_tokens;
    // For this routing method the limit in the entry is not used; the built-in table decides. If
    // the entry says 8000 and the table 4000, the result is 4000, and without a positive table
    // value it is the default.
    const auto& table = llm::SystemModelMaxOutputTokens();
    auto it = table.find(model);
    return it != table.end() && it->second > 0 ? it->second : DefaultMaxOutputTokens;
  }
  return DefaultMaxOutputTokens;
}

// The empty second argument means that no model was named by the caller. Without a resolver the
// model name is empty, which also leads to the default output limit.
std::string LLMNodeExecutor::resolveModel(const Context& ctx) {
  return resolver_ ? resolver_->Resolve(ctx, "", std::string(kCapabilityExecute)) : "";
}

llm::ChatRequest LLMNodeExecutor::request(const Context& ctx, const Call& call, bool with_tools) {
  llm::ChatRequest req;
  // The messages are copied, so the call keeps its own list for the next round. The output limit
  // is looked up again for each request, which asks the router for its model list every time.
  req.model = call.model;
  req.messages = call.messages;
  req.max_tokens = static_cast<int>(ResolveMaxOutputTokens(ctx, router_, call.model));
  if (with_tools) {
    req.tools = toolDefs_;
    // A tool choice is set only beside actual tools, so a request without tools carries neither.
    if (!toolDefs_.empty()) req.tool_choice = "auto";
  }
  return req;
}

// ---- entry points ----------------------------------------------------------------------

Result<std::optional<NodeResult>> LLMNodeExecutor::ExecuteNode(const Context& ctx, const DAGNode& node,
                                                               const std::vector<NodeResult>& upstream) {
  const Time start = Time::Now();
  Call call{.node = node, .start = start};
  // Checked before anything that uses the router. The node succeeds with a placeholder text, and
  // "degraded" in the metadata is what tells it from a real answer.
  if (!router_) {
    return std::optional<NodeResult>(call.Result(std::string(kNodeStatusSuccess),
                                                 "[noop] LLMNodeExecutor router 未注入，返回占位结果", "",
                                                 {{"degraded", true}}, 0));
  }
  // The start time goes along, so the duration counts from this entry and not from the switch to
  // streaming.
  if (bridge_.For(ctx)) return streamed(ctx, node, upstream, bridgeEmitFor(bridge_, ctx, node), start);

  // Usage records of the blocking calls name the feature.
  const Context rctx = llmctx::WithRoute(ctx, std::string(kDAGNodeRoute));
  call.model = resolveModel(rctx);
  call.messages = {{.role = "system", .content = buildNodeSystemPrompt(node)},
                   {.role = "user", .content = buildNodeUserPrompt(node, upstream)}};
  if (hasTools()) {
    logging::L().Info("[DAG-FC] 节点进入 FC 循环模式",
                      {F("node_id", node.id), F("tool_count", static_cast<int64_t>(toolDefs_.size()))});
    return std::optional<NodeResult>(executeWithFCLoop(rctx, call));
  }
  return std::optional<NodeResult>(executeSingleRound(rctx, call));
}

Result<std::optional<NodeResult>> LLMNodeExecutor::ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                                        const std::vector<NodeResult>& upstream,
                                                                        const NodeEventEmit& emit) {
  return streamed(ctx, node, upstream, emit, Time::Now());
}

Result<std::optional<NodeResult>> LLMNodeExecutor::streamed(const Context& ctx, const DAGNode& node,
                                                            const std::vector<NodeResult>& upstream,
                                                            const NodeEventEmit& emit, const Time& start) {
  Call call{.node = node, .start = start};
  if (!router_) {
    return std::optional<NodeResult>(call.Result(std::string(kNodeStatusSuccess),
                                                 "[noop] LLMNodeExecutor router 未注入，返回占位结果", "",
                                                 {{"degraded", true}}, 0));
  }
  // The plain context is used here; the route for usage records is added only where a streaming
  // path falls back to a blocking call.
  call.model = resolveModel(ctx);
  call.messages = {{.role = "system", .content = buildNodeSystemPrompt(node)},
                   {.role = "user", .content = buildNodeUserPrompt(node, upstream)}};
  if (hasTools()) {
    logging::L().Info("[DAG-FC-STREAM] 节点进入流式 FC 循环模式",
                      {F("node_id", node.id), F("tool_count", static_cast<int64_t>(toolDefs_.size()))});
    return std::optional<NodeResult>(executeWithFCLoopStreaming(ctx, call, emit));
  }
  return std::optional<NodeResult>(executeSingleRoundStreaming(ctx, call, emit));
}

// ---- single rounds ---------------------------------------------------------------------

NodeResult LLMNodeExecutor::executeSingleRound(const Context& ctx, Call& call) {
  auto answer = router_->Chat(ctx, request(ctx, call, false));
  if (!answer) {
    call.logs.push_back(fmt::format("{} error: {}", kBlockingPrefix, answer.error().message()));
    return call.Result(std::string(kNodeStatusFailed), nullptr,
                       fmt::format("LLM 调用失败: {}", answer.error().message()), {}, 0);
  }
  const std::string finish = answer->finish_reason.empty() ? "stop" : answer->finish_reason;
  return call.Result(StatusByContent(answer->content), answer->content, "",
                     {{"model", call.model}, {"provider", answer->provider}, {"finish_reason", finish}},
                     answer->input_tokens + answer->output_tokens);
}

// Token usage is reported as 0, since reading the stream collects none; only the fallback to
// executeSingleRound gives a real count.
NodeResult LLMNodeExecutor::executeSingleRoundStreaming(const Context& ctx, Call& call, const NodeEventEmit& emit) {
  auto rx = router_->ChatStream(ctx, request(ctx, call, false));
  if (!rx) {
    call.logs.push_back(fmt::format("{} chatstream error: {}", kStreamPrefix, rx.error().message()));
    return call.Result(std::string(kNodeStatusFailed), nullptr,
                       fmt::format("LLM 流式调用失败: {}", rx.error().message()), {}, 0);
  }
  // The outer test is for an error, this one for a receiver that is empty although the call
  // succeeded; reading from it without this test would use an empty stream.
  if (!*rx) {
    // No stream and no error: answer in one piece instead.
    const Context rctx = llmctx::WithRoute(ctx, std::string(kDAGNodeRoute));
    return executeSingleRound(rctx, call);
  }
  StreamRead read = ReadStream(ctx, *rx, call.node, emit, call.provider);
  // The text read so far is left out of the result, though its pieces have already been emitted.
  // An emit failure is not an error here: the text up to that point becomes the output.
  if (!read.chunk_error.ok()) {
    call.logs.push_back(fmt::format("{} chunk error: {}", kStreamPrefix, read.chunk_error.message()));
    return call.Result(std::string(kNodeStatusFailed), nullptr,
                       fmt::format("LLM 流式错误: {}", read.chunk_error.message()), {}, 0);
  }
  return call.Result(
      StatusByContent(read.text), read.text, "",
      {{"model", call.model}, {"provider", call.provider}, {"streamed", true}, {"finish_reason", "stop"}}, 0);
}

// ---- loops -----------------------------------------------------------------------------

bool LLMNodeExecutor::checkLoop(const std::vector<fc::ToolCallRec>& calls) {
  if (!loopDetector_) return false;
  std::lock_guard lk(loopMu_);
  return loopDetector_->Check(calls);
}

// Unlike checkLoop this does not test for a missing detector, so the caller has to do it first. A
// true result means that the call must end.
bool LLMNodeExecutor::recordSandbox(const std::string& tool, const fc::ToolResultMeta& meta) {
  std::lock_guard lk(sandboxMu_);
  return sandboxBlockDetector_->RecordTool(tool, &meta);
}

// Each round sends the whole conversation, appends the assistant message and the tool results, and
// goes on until an answer has no tool calls, the model call fails, the sandbox detector trips or
// the rounds run out.
NodeResult LLMNodeExecutor::executeWithFCLoop(const Context& ctx, Call& call) {
  int64_t round = 1;
  int64_t total_tokens = 0;
  int64_t tool_calls = 0;
  std::string last_content;
  std::string finish;
  std::string provider;
  // Gives the last reason that was not empty, since a round without one leaves finish as it was,
  // and "stop" if none ever came.
  auto finish_reason = [&] { return finish.empty() ? std::string("stop") : finish; };
  for (;;) {
    // Tested before the model is called, so the limit is the number of model calls. Were it 3,
    // rounds 1 to 3 would ask the model and round 4 would return here. The tools of the last round
    // have run by then, but the model has not seen their results.
    if (round > maxLLMNodeFCRounds) {
      call.logs.push_back(
          fmt::format("{} fc reached max rounds ({}), returning last content", kBlockingPrefix, maxLLMNodeFCRounds));
      // Text in the last round makes this a partial failure, no text a full one. Earlier text does
      // not count, as last_content is replaced in every round.
      return call.Result(last_content.empty() ? std::string(kNodeStatusFailed)
                                              : std::string(kNodeStatusPartialFailed),
                         last_content, "",
                         {{"model", call.model},
                          {"provider", provider},
                          {"fc_rounds", maxLLMNodeFCRounds},
                          {"tool_call_count", tool_calls},
                          {"fc_truncated", true},
                          {"finish_reason", finish_reason()}},
                         total_tokens);
    }
    auto answer = router_->Chat(ctx, request(ctx, call, true));
    if (!answer) {
      call.logs.push_back(fmt::format("{} fc round {} error: {}", kBlockingPrefix, round, answer.error().message()));
      return call.Result(std::string(kNodeStatusFailed), nullptr,
                         fmt::format("LLM 调用失败 (FC round {}): {}", round, answer.error().message()), {},
                         total_tokens);
    }
    // Summed over the rounds and reported on later failures too. Rounds of 100 + 20 and 150 + 30
    // tokens give 300.
    total_tokens += answer->input_tokens + answer->output_tokens;
    if (!answer->finish_reason.empty()) finish = answer->finish_reason;
    last_content = answer->content;
    provider = answer->provider;
    if (answer->tool_calls.empty()) {
      call.logs.push_back(fmt::format("{} fc done at round {}, tool_calls={}", kBlockingPrefix, round, tool_calls));
      return call.Result(StatusByContent(last_content), last_content, "",
                         {{"model", call.model},
                          {"provider", provider},
                          {"fc_rounds", round},
                          {"tool_call_count", tool_calls},
                          {"finish_reason", finish_reason()}},
                         total_tokens);
    }
    // The assistant message with its calls has to come before the tool messages, because each of
    // those refers back to a call by its id.
    call.messages.push_back({.role = "assistant", .content = answer->content, .tool_calls = answer->tool_calls});

    struct Outcome {
      std::string name;
      SortedJson args;
      fc::ToolExecResult res;
    };
    // Kept until all the calls of the round have run, since both detectors look at the round
    // afterwards.
    std::vector<Outcome> outcomes;
    for (const auto& tc : answer->tool_calls) {
      Outcome o{tc.function.name, parseToolCallArgs(tc.function.arguments), {}};
      o.res = toolRunner_->Execute(ctx, o.name, o.args);
      // Built before the outcome is moved into the list, as it still reads the name and the
      // result. Every call gets a message, also one that failed, so no call id is left unanswered.
      call.messages.push_back(
          {.role = "tool", .content = ToolMessage(kBlockingPrefix, o.name, o.res, call.logs), .tool_call_id = tc.id});
      ++tool_calls;
      outcomes.push_back(std::move(o));
    }

    // The round's calls are checked together, once. A hit does not end the loop: the reminder
    // follows all the tool messages, so it does not come between a call and its result, and the
    // next round still counts towards the limit.
    if (loopDetector_) {
      std::vector<fc::ToolCallRec> recs;
      for (const auto& o : outcomes) recs.push_back(fc::ToolCallRec{.name = o.name, .args = o.args});
      if (checkLoop(recs)) {
        call.messages.push_back({.role = "system", .content = std::string(kLoopReminder)});
        call.logs.push_back(fmt::format("{} loop detector: repeated tool calls detected, injected reminder",
                                        kBlockingPrefix));
      }
    }
    if (sandboxBlockDetector_) {
      for (const auto& o : outcomes) {
        fc::ToolResultMeta meta;  // a success is no violation: it restarts the count
        meta.status = "success";
        // An execution error is classified by its message, a reported failure by the result text,
        // as that is where each keeps its reason.
        if (!o.res.err.ok()) {
          meta = fc::ClassifyToolError(o.res.err.message());
        } else if (!o.res.success) {
          meta = fc::ClassifyToolError(o.res.result);
        }
        // The outcomes are recorded in call order, and the first one that trips the detector ends
        // the node. The last text is kept as output beside the failed status, and the tokens used
        // so far are still reported.
        if (recordSandbox(o.name, meta)) {
          call.logs.push_back(fmt::format("{} {}", kBlockingPrefix, kMeltdown));
          return call.Result(std::string(kNodeStatusFailed), last_content, std::string(kMeltdown),
                             {{"meltdown", true}}, total_tokens);
        }
      }
    }
    ++round;
  }
}

// Works like the blocking loop, but reads each round from a stream and emits an event before and
// after each tool. The conversation grows in call.messages, and usage is reported as 0.
NodeResult LLMNodeExecutor::executeWithFCLoopStreaming(const Context& ctx, Call& call, const NodeEventEmit& emit) {
  int64_t round = 1;
  int64_t tool_calls = 0;
  std::string last_content;
  for (;;) {
    if (round > maxLLMNodeFCRounds) {
      call.logs.push_back(
          fmt::format("{} fc reached max rounds ({}), returning last content", kStreamPrefix, maxLLMNodeFCRounds));
      return call.Result(last_content.empty() ? std::string(kNodeStatusFailed)
                                              : std::string(kNodeStatusPartialFailed),
                         last_content, "",
                         {{"model", call.model},
                          {"provider", call.provider},
                          {"fc_rounds", maxLLMNodeFCRounds},
                          {"tool_call_count", tool_calls},
                          {"fc_truncated", true},
                          {"finish_reason", "stop"},
                          {"streamed", true}},
                         0);
    }
    auto rx = router_->ChatStream(ctx, request(ctx, call, true));
    if (!rx) {
      call.logs.push_back(
          fmt::format("{} fc round {} chatstream error: {}", kStreamPrefix, round, rx.error().message()));
      return call.Result(std::string(kNodeStatusFailed), nullptr,
                         fmt::format("LLM 流式调用失败 (FC round {}): {}", round, rx.error().message()), {}, 0);
    }
    if (!*rx) {
      logging::L().Info(fmt::format("{} fc round {} chatstream nil, fallback to blocking FC", kStreamPrefix, round));
      // The blocking loop starts again from the two first messages.
      Call fresh{.node = call.node, .start = call.start};
      const Context rctx = llmctx::WithRoute(ctx, std::string(kDAGNodeRoute));
      fresh.model = call.model;
      fresh.messages = {call.messages[0], call.messages[1]};
      return executeWithFCLoop(rctx, fresh);
    }
    StreamRead read = ReadStream(ctx, *rx, call.node, emit, call.provider);
    if (!read.chunk_error.ok()) {
      call.logs.push_back(
          fmt::format("{} fc round {} stream error: {}", kStreamPrefix, round, read.chunk_error.message()));
      return call.Result(std::string(kNodeStatusFailed), nullptr,
                         fmt::format("LLM 流式错误 (FC round {}): {}", round, read.chunk_error.message()), {}, 0);
    }
    last_content = read.text;
    // This also ends the loop when an emit failed or the stream closed without a done piece, as
    // ReadStream then gives no tool calls. The text read so far decides the status.
    if (read.tool_calls.empty()) {
      call.logs.push_back(fmt::format("{} fc done at round {}, tool_calls={}", kStreamPrefix, round, tool_calls));
      return call.Result(StatusByContent(last_content), last_content, "",
                         {{"model", call.model},
                          {"provider", call.provider},
                          {"fc_rounds", round},
                          {"tool_call_count", tool_calls},
                          {"finish_reason", "stop"},
                          {"streamed", true}},
                         0);
    }
    // The calls are copied and not moved, since the loop below still walks through
    // read.tool_calls.
    call.messages.push_back({.role = "assistant", .content = read.text, .tool_calls = read.tool_calls});
    for (const auto& tc : read.tool_calls) {
      const std::string& name = tc.function.name;
      NodeStreamEvent start_ev = nodeStreamEventOf(kNodeEventToolStart, call.node);
      start_ev.tool_name = name;
      start_ev.tool_args = tc.function.arguments;
      // The outcome of the emit is ignored for tool events, so a listener that is gone does not
      // keep a tool from running or its result from reaching the model.
      if (emit) (void)emit(start_ev);
      fc::ToolExecResult res = toolRunner_->Execute(ctx, name, parseToolCallArgs(tc.function.arguments));
      NodeStreamEvent end_ev = nodeStreamEventOf(kNodeEventToolEnd, call.node);
      end_ev.tool_name = name;
      end_ev.result = res.result;
      end_ev.success = res.success;
      // Set only for an execution error; a tool that ran and reported failure shows it through
      // success and its result.
      if (!res.err.ok()) end_ev.error = res.err.message();
      if (emit) (void)emit(end_ev);
      call.messages.push_back(
          {.role = "tool", .content = ToolMessage(kStreamPrefix, name, res, call.logs), .tool_call_id = tc.id});
      ++tool_calls;
    }
    ++round;
  }
}

// ---- prompts ---------------------------------------------------------------------------

std::string buildNodeSystemPrompt(const DAGNode& node) {
  std::string out = "你是一个 DAG 任务节点执行器。请完成以下任务节点并给出结果。\n\n";
  out += fmt::format("节点名称: {}\n", node.name);
  if (!node.category.empty()) out += fmt::format("节点类别: {}\n", node.category);
  if (!node.tool_name.empty()) out += fmt::format("建议工具: {}\n", node.tool_name);
  if (auto it = node.metadata.find("task"); it != node.metadata.end()) {
    out += fmt::format("任务说明: {}\n", GoV(it->second));
  }
  if (auto it = node.metadata.find("output_spec"); it != node.metadata.end()) {
    out += fmt::format("输出要求: {}\n", GoV(it->second));
  }
  out += "\n请用简洁、结构化的方式输出结果。";
  // Only a boolean true adds the request to be brief; the string "true" or the number 1 does not.
  // The type is tested first, so get<bool> is reached only for a boolean.
  if (auto it = node.metadata.find("context_pressure");
      it != node.metadata.end() && it->second.is_boolean() && it->second.get<bool>()) {
    out += "\n\n⚠️ 当前上下文窗口压力较大，请精简输出，避免冗长说明。";
  }
  return out;
}

// Parameters come first, then the upstream results. If both are empty a fixed sentence takes their
// place, so the user message is never empty.
std::string buildNodeUserPrompt(const DAGNode& node, const std::vector<NodeResult>& upstream) {
  std::string out;
  if (!node.params.empty()) {
    SortedJson params = SortedJson::object();
    for (const auto& [k, v] : node.params) params[k] = ToSorted(v);
    out += "节点输入参数:\n" + Dump(params, DumpOptions{.escape_html = true, .go_numbers = true}) + "\n\n";
  }
  out += upstreamResultsBlock(upstream);
  return out.empty() ? "请根据任务说明执行。" : out;
}

// Empty text, text that cannot be decoded and values that are not objects all become {}, so bad
// arguments from the model do not end the round: the tool runs without arguments. For example
// "[1]" gives {}.
SortedJson parseToolCallArgs(std::string_view text) {
  if (text.empty()) return SortedJson::object();
  auto decoded = fc::DecodeArgumentObject(text, "tool call arguments");
  if (!decoded || !decoded->is_object()) return SortedJson::object();
  return std::move(*decoded);
}

}  // namespace tovarin::workflow
