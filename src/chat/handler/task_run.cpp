// Scheduled tasks and the synchronous tool-execution endpoint. Neither
// stores anything in the conversation tables nor streams events; both run
// their tools one after another through the chat tool runner, and neither
// writes a task's text or a tool's arguments to the log in clear.
#include "chat/handler/task_run.hpp"

#include "chat/handler/context_limit.hpp"

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/request_input.hpp"
#include "common/env.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "fc/loop.hpp"
#include "fc/model_adapter.hpp"
#include "fc/model_resolution.hpp"
#include "fc/round_tools.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

constexpr std::string_view kNoToolRunner = "工具执行器未初始化";
constexpr std::string_view kToolTestSystemPrompt =
    "你是 Tovarin 工具测试助手。根据用户的任务描述，选择合适的工具执行并返回结果。";

// A run failed before it produced anything: no text, no tool call, no
// finished round. Such a run's failure is the task's.
bool emptyLoopResult(const fc::FCLoopResult& res) {
  // All three must hold. A run whose first round finished and whose second failed has rounds above
  // zero, so its partial result is kept.
  return res.content.empty() && res.tool_calls.empty() && res.rounds == 0;
}

// Gives the paths that run no loop the same return type as the loop; fields other than content
// keep their defaults.
fc::FCLoopResult textResult(std::string text) {
  fc::FCLoopResult res;
  res.content = std::move(text);
  return res;
}

// Text that does not parse as a list of calls fails as a whole, before the first call runs.
Result<std::vector<DirectToolCall>> parseDirectCalls(std::string_view text) {
  auto parsed = FromJsonText<std::vector<DirectToolCall>>(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "parse direct tools"));
  return parsed;
}

// A call sent without args leaves them null, and the runner then gets {} instead. Other values
// pass through unchanged.
SortedJson callArgs(const SortedJson& args) { return args.is_null() ? SortedJson::object() : args; }

}  // namespace

// The task text goes into the system prompt here, and the loop and orchestrator paths send it as
// the user message as well. A test compares the result byte for byte, so a changed space or line
// break must be changed there too.
std::string scheduledTaskSystemPrompt(std::string_view prompt, std::string_view sandbox_name) {
  std::string out =
      "你是 Tovarin 定时任务执行助手。用户设置了一个定时任务，请在当前时间点执行该任务，根据任务描述自主选择合适的工具"
      "或直接给出回复。任务描述：";
  out += prompt;
  out += "\n\n";
  out += "### 定时任务执行规则（必须严格遵守）\n";
  out += "1. **禁止创建定时任务**：不要调用 scheduler_create 工具。这是一个已触发的定时任务，不需要再创建新的定时任务。\n";
  out += "3. 直接执行任务本身：如果任务是\"提醒我\"，直接回复提醒内容即可。如果任务是\"检查XX\"，用工具检查后汇报结果。\n\n";
  out += "### 文件路径约定（必须严格遵守）";
  // The folder name joins the heading's own line, which is why the line feed is added after this
  // block: "files" gives "（当前沙箱: files）" and then the break.
  if (!sandbox_name.empty()) {
    out += "（当前沙箱: ";
    out += sandbox_name;
    out += "）";
  }
  out += "\n";
  out += "1. **python_exec 中 CWD 即为沙箱根目录**，直接用 open(\"文件名\") 或 open(\"./文件名\") 访问文件。\n";
  out += "2. **file 工具（action 形式）path 参数直接写文件名**，系统会自动定位到沙箱根目录。列目录用 file(action=list) "
         "path=\".\"。\n";
  out += "3. **禁止列出项目根目录**：不要用 os.listdir(\".\")、ls（无参数）、glob(\"*\") 等方式列出 Tovarin 项目根目录。\n";
  return out;
}

bool MountToolExecuteRoute(net::RouterGroup& group, std::shared_ptr<ChatLiteHandler> h) {
  // A development switch: only the exact text "1" mounts the route.
  if (Getenv("TOVARIN_DEV_TOOLS_EXECUTE") != "1") return false;
  // The lambda holds its own shared_ptr, so the handler lives as long as the route does. The
  // variable is read at mounting time; changing it later neither adds nor removes the route.
  group.POST("/tools/execute", [h](net::Request& c) { h->ExecuteToolSync(c); });
  return true;
}

// ---- scheduled tasks ----------------------------------------------------------------------

Result<std::string> ChatLiteHandler::ProcessTask(const Context& ctx, const std::string& prompt) {
  // An error returns from here unchanged; on success the text alone is passed on, and rounds, tool
  // calls and token counts are dropped.
  TOVARIN_ASSIGN_OR_RETURN(fc::FCLoopResult res, ProcessTaskWithResult(ctx, prompt));
  return std::move(res.content);
}

// Tries the ways to run a task in a fixed order: marked direct calls, the model loop, a bare JSON
// array of calls, then the orchestrator. The first that applies gives the answer, so moving a step
// changes which prompts reach a model.
Result<fc::FCLoopResult> ChatLiteHandler::ProcessTaskWithResult(const Context& ctx, const std::string& prompt) {
  // Screening comes ahead of every path, so a flagged prompt starts no tool and no model call,
  // even when it carries the direct-tools marker.
  if (auto [pattern, flagged] = rejectPromptInjectionTask(logger_, prompt, "lite_longtask"); flagged) {
    return Fail("输入包含潜在的 prompt 注入特征，任务已被拦截 (pattern=" + pattern + ")");
  }
  const std::string system_prompt = scheduledTaskSystemPrompt(prompt, sandboxRootDisplayName());
  // Tested before tool_runner_, so a marked prompt without a runner fails with that reason instead
  // of reaching the orchestrator as plain text. The marker must be the very start of the prompt.
  if (HasPrefix(prompt, kDirectToolsMarker)) {
    TOVARIN_ASSIGN_OR_RETURN(std::string text, executeDirectToolsFromPrompt(ctx, prompt));
    return textResult(std::move(text));
  }
  if (tool_runner_) {
    // With a router, a bare JSON array is ordinary text for the model. The empty model name leaves
    // the choice to the model resolver.
    if (router_) return processTaskWithFCLoop(ctx, prompt, system_prompt, {}, "");
    if (auto [text, handled] = tryDirectJSONTools(ctx, prompt); handled) return textResult(std::move(text));
  }
  // A task that never ran is a failed execution, not a successful one.
  if (!orch_) return Fail("[NO_LLM] Task received but LLM not configured. Prompt: " + prompt);
  // The ids are constants, so tasks on this path share one session, tenant and user id whoever set
  // them up.
  ProcessRequest req{.message = prompt,
                     .session_id = "scheduler-task",
                     .tenant_id = "default",
                     .user_id = "scheduler",
                     .context = ChatContext{.system_prompt = system_prompt}};
  auto answer = orch_->ProcessMessage(ctx, req);
  if (!answer) {
    logger_.Error("scheduler: chat orchestrator failed",
                  {logging::PromptLen(prompt), logging::PromptSha8(prompt), logging::Err(answer.error())});
    return Fail(Wrap(answer.error(), "orchestrator process failed"));
  }
  logger_.Info("scheduler: task execution completed (no tools)",
               {logging::PromptLen(prompt), logging::PromptSha8(prompt), logging::TextLen("result", answer->content),
                logging::TextSha8("result", answer->content), F("route", answer->route)});
  // The content is moved out only after the log call above has measured and hashed it.
  return textResult(std::move(answer->content));
}

Result<std::string> ChatLiteHandler::executeDirectToolsFromPrompt(const Context& ctx, const std::string& prompt) {
  // Parsing and the empty check come before the runner check: "[DIRECT_TOOLS][]" succeeds with
  // empty text even without a runner, and malformed JSON is reported as a parse error.
  TOVARIN_ASSIGN_OR_RETURN(auto calls, parseDirectCalls(TrimPrefix(prompt, kDirectToolsMarker)));
  if (calls.empty()) return std::string();
  if (!tool_runner_) return Fail(std::string(kNoToolRunner));
  std::vector<std::string> lines;
  lines.reserve(calls.size());
  for (const auto& call : calls) {
    auto r = tool_runner_->Execute(ctx, call.name, callArgs(call.args));
    // Three outcomes, one line each: ERROR when the runner returned an error, the bare result on
    // success, FAILED when the tool itself reported no success. The loop goes on after a failure,
    // and the method still returns the joined lines as a success.
    if (!r.err.ok()) {
      lines.push_back("[" + call.name + "] ERROR: " + r.err.message());
    } else if (r.success) {
      lines.push_back("[" + call.name + "] " + r.result);
    } else {
      lines.push_back("[" + call.name + "] FAILED: " + r.result);
    }
  }
  return Join(lines, "\n");
}

// The bool tells whether the prompt was handled. Text that is not a list of calls, or is an empty
// list, gives false, and the caller goes on to the orchestrator.
std::pair<std::string, bool> ChatLiteHandler::tryDirectJSONTools(const Context& ctx, const std::string& prompt) {
  auto calls = FromJsonText<std::vector<DirectToolCall>>(prompt);
  if (!calls || calls->empty()) return {"", false};
  // The marker is put back because executeDirectToolsFromPrompt strips it before parsing:
  // [{"name":"echo"}] goes in as [DIRECT_TOOLS][{"name":"echo"}].
  auto text = executeDirectToolsFromPrompt(ctx, std::string(kDirectToolsMarker) + prompt);
  if (!text) return {text.error().message(), true};
  return {std::move(*text), true};
}

// Runs one task through the function-calling loop. Both history and model may be empty, as they
// are when ProcessTaskWithResult calls it.
Result<fc::FCLoopResult> ChatLiteHandler::processTaskWithFCLoop(const Context& ctx, const std::string& prompt,
                                                                const std::string& system_prompt,
                                                                const std::vector<fc::FCMessage>& history,
                                                                const std::string& model) {
  auto caller = fc::NewFCCallerAdapter(router_);
  // Tool selection takes only the texts of earlier messages; the loop further down gets the full
  // messages.
  std::vector<std::string> history_texts;
  history_texts.reserve(history.size());
  for (const auto& m : history) history_texts.push_back(m.content);
  auto defs = fc::selectFCToolDefsImpl(tool_runner_.get(), tool_selector_.get(), prompt, history_texts, true);
  fc::FCLoopConfig cfg = taskLoopConfig(ctx, model);
  cfg.model_router = model_router_;
  // The hook must have the definitions this run offers before the loop makes its first tool call.
  if (schema_validation_hook_) schema_validation_hook_->UpdateSchemas(defs);
  auto out = fc::RunFCLoopNativeFC(ctx, caller.get(), nullptr, tool_runner_.get(), system_prompt, history, prompt,
                                   defs, std::move(cfg), nullptr, nullptr);
  // An error alone does not fail the task. If round 1 left text or a tool call and round 2 failed,
  // the warning is logged and the partial result is returned.
  if (!out.err.ok()) {
    logger_.Warn("scheduler: fc_loop_native failed, using partial result",
                 {logging::PromptLen(prompt), logging::PromptSha8(prompt), logging::Err(out.err)});
    if (emptyLoopResult(out.res)) return Fail(Wrap(out.err, "fc_loop_native failed"));
  }
  const fc::FCLoopResult& res = out.res;
  logger_.Info("scheduler: task execution completed (fc_loop_native)",
               {logging::PromptLen(prompt), logging::PromptSha8(prompt), logging::TextLen("result", res.content),
                logging::TextSha8("result", res.content), F("rounds", res.rounds),
                F("tool_calls", static_cast<int64_t>(res.tool_calls.size())), F("truncated", res.truncated),
                F("tokens", res.total_tokens)});
  // One line per call with name and outcome; the arguments are left out.
  for (size_t i = 0; i < res.tool_calls.size(); ++i) {
    const auto& tc = res.tool_calls[i];
    logger_.Info("scheduler: tool call", {F("index", static_cast<int64_t>(i)), F("tool", tc.name),
                                          F("success", tc.success), F("error", tc.error)});
  }
  // out.res is a member, not a local variable, so without std::move the return would copy it.
  return std::move(out.res);
}

// The settings task and endpoint runs share; the caller adds the catalogue
// where it wants one.
fc::FCLoopConfig ChatLiteHandler::taskLoopConfig(const Context& ctx, const std::string& model) const {
  fc::TurnModelResolver resolver = modelResolver();
  fc::FCLoopConfig cfg;
  cfg.max_rounds = kTaskMaxRounds;
  cfg.max_tool_calls = kTaskMaxToolCalls;
  // Must come before resolveContextLimit, which takes the resolved name and not the one passed in.
  // Without a compactor the limit keeps its default.
  cfg.model = resolver.resolveModel(ctx, model);
  cfg.provider_fallback = provider_fallback_;
  if (compactor_) {
    cfg.compactor = compactor_;
    cfg.context_limit = resolveContextLimit(cfg.model);
  }
  // A chain of this run's own, built by the handler's factory.
  cfg.hook_chain = hook_chain_ ? hook_chain_() : nullptr;
  cfg.stream_processors = stream_processors_;
  return cfg;
}

// ---- the tool-execution endpoint ------------------------------------------------------------

void ChatLiteHandler::ExecuteToolSync(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  ExecuteToolRequest req;
  if (!response::BindJSON(c, req, request_id)) return;
  // This check precedes the runner check, so an empty request gets 400 even when no runner is set.
  if (req.prompt.empty() && req.tools.empty()) {
    response::ErrorResponse(c, 400, 40001, "必须提供 prompt 或 tools 参数");
    return;
  }
  if (!tool_runner_) {
    response::ErrorResponse(c, 503, 50300, std::string(kNoToolRunner));
    return;
  }
  // The prompt is screened even when tools are also given and it will not be run.
  if (!req.prompt.empty() && rejectPromptInjection(logger_, c, req.prompt, request_id, "").first) return;
  // One limit of 50 seconds covers the whole run, whether direct calls or the loop; the guard
  // holds cancel until the method returns.
  auto [ctx, cancel] = WithTimeout(c.Context(), kToolExecuteTimeout);
  CancelGuard guard(cancel);
  // Handled before the router check, so direct calls work without a model.
  if (!req.tools.empty()) {
    executeDirectTools(ctx, c, req, request_id);
    return;
  }
  if (!router_) {
    response::ErrorResponse(c, 503, 50300, "LLM 未初始化（请使用 tools 直调模式或配置 DASHSCOPE_API_KEY）");
    return;
  }
  auto caller = fc::NewFCCallerAdapter(router_);
  auto defs = fc::selectFCToolDefsImpl(tool_runner_.get(), tool_selector_.get(), req.prompt, {}, true);
  fc::FCLoopConfig cfg = taskLoopConfig(ctx, "");
  if (schema_validation_hook_) schema_validation_hook_->UpdateSchemas(defs);
  auto out = fc::RunFCLoopNativeFC(ctx, caller.get(), nullptr, tool_runner_.get(), std::string(kToolTestSystemPrompt),
                                   {}, req.prompt, defs, std::move(cfg), nullptr, nullptr);
  // A failed run that got something done is answered as a success with its partial result; only an
  // empty one becomes a 500.
  if (!out.err.ok() && emptyLoopResult(out.res)) {
    logger_.Error("tool execute: fc_loop_native failed completely",
                  {logging::PromptLen(req.prompt), logging::PromptSha8(req.prompt), logging::Err(out.err)});
    response::ErrorResponse(c, 500, 50000, "工具执行失败: " + out.err.message());
    return;
  }
  // The same six keys as in executeDirectTools, so a client reads one shape for both modes.
  Json data = Json::object();
  data["content"] = out.res.content;
  data["duration_ms"] = out.res.duration_ms;
  data["rounds"] = out.res.rounds;
  data["tokens"] = out.res.total_tokens;
  data["tool_calls"] = ToJson(out.res.tool_calls);
  data["truncated"] = out.res.truncated;
  response::SuccessResponse(c, std::move(data));
}

// Runs the calls one after another under the caller's time limit and records each outcome. A
// failed call shows in its own record, while the response stays a success.
void ChatLiteHandler::executeDirectTools(const Context& ctx, net::Request& c, const ExecuteToolRequest& req,
                                         const std::string&) {
  // A steady clock, so a change of the system time cannot distort the duration.
  const auto start = std::chrono::steady_clock::now();
  std::vector<fc::ToolCallRec> records;
  records.reserve(req.tools.size());
  for (size_t i = 0; i < req.tools.size(); ++i) {
    const DirectToolCall& call = req.tools[i];
    // Used only for the length and hash in the log. The replace handler keeps dump from throwing
    // on invalid UTF-8, which would otherwise stop the chain for the sake of a log line.
    const std::string args_text = call.args.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
    logger_.Info("direct tool execute", {F("index", static_cast<int64_t>(i)), F("tool", call.name),
                                         logging::TextLen("args", args_text), logging::TextSha8("args", args_text)});
    auto r = tool_runner_->Execute(ctx, call.name, callArgs(call.args));
    // The record keeps the arguments as sent: null stays null here although the runner was given
    // {}.
    records.push_back({.name = call.name,
                       .args = call.args,
                       .result = r.result,
                       .success = r.success,
                       .error = r.err.ok() ? std::string() : r.err.message()});
    // Logged only when another call follows. Of three calls, a failure at i = 1 is logged (2 < 3)
    // and one at i = 2 is not (3 < 3).
    if (!r.err.ok() && i + 1 < req.tools.size()) {
      logger_.Warn("direct tool failed, continuing chain", {F("tool", call.name), logging::Err(r.err)});
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Json data = Json::object();
  data["content"] = "direct tool execution completed";
  data["duration_ms"] = static_cast<int64_t>(elapsed.count());
  // Each call counts as a round, so three calls give 3; tokens stays 0 because no model is asked.
  data["rounds"] = static_cast<int64_t>(req.tools.size());
  data["tokens"] = 0;
  data["tool_calls"] = ToJson(records);
  data["truncated"] = false;
  response::SuccessResponse(c, std::move(data));
}

}  // namespace tovarin::chat::handler
