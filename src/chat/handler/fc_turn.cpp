// A chat turn over the function-calling loop: its state, the run streamed to
// the page, and its end. The loop runs on a context the HTTP request does
// not end (only a stop, the end of the turn or the orderly stop of the
// process), so an answer is stored in full even when the tab closed halfway.
#include <fmt/format.h>

#include <algorithm>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/failure_texts.hpp"
#include "chat/handler/judge_precheck.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "chat/handler/turn_stream.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/loop.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/mcp/artifacts.hpp"
#include "fc/model_resolution.hpp"
#include "fc/round_tools.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/netstate.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// The three bounds prepareFCContext copies into every turn's loop config: rounds, tool calls and
// spawned subagents are limited separately.
constexpr int64_t kFCMaxRounds = 12;
constexpr int64_t kFCMaxToolCalls = 50;
constexpr int64_t kFCMaxSubagentSpawns = 3;
// Rows kept of a history read from storage, out of at most kRestoredHistoryLimit rows fetched.
// With 200 rows fetched and the turn's own two removed, 198 remain and the first 158 are dropped.
constexpr size_t kRestoredHistoryWindow = 40;
constexpr int64_t kRestoredHistoryLimit = 200;
constexpr Duration kFCHeartbeatInterval = std::chrono::seconds(5);
// Serves both as the fallback answer in finalizeChat and as an entry of the list in
// isPlaceholderText. That link keeps a turn with no reply and no tool calls from being stored as
// an answer, so both uses must keep the same text.
constexpr std::string_view kNoReplyText = "（模型未返回内容，请重试）";
// Appended by applyD1MainCheck after a blank line, so the answer itself stays readable above it.
constexpr std::string_view kD1Anchor = "⚠️ 未检测到实际创建记录，以上为规划文本";

// The main agent routes: it judges the user's intent and answers directly
// or dispatches; it has no hands-on tools of its own.
const std::string& mainAgentPrompt() {
  // Built once on first use and then shared by reference. It applies only to requests that bring
  // no system prompt of their own.
  static const std::string text =
      "你是 Tovarin 的个人助手。你的唯一职责是判断用户意图并做出路由：直接回答，或派发给合适的执行者。\n\n"
      "## 决策树（按顺序判断，命中即停）\n"
      "### 第一层：澄清\n"
      "仅当出现以下三种结构性信号之一时，调用 ask_clarification 反问（说明命中的信号和缺少的信息）：\n"
      "1. 有动词而没有对象；\n"
      "2. 指代词（这个、那部分、它）在前文中找不到可指代的内容；\n"
      "3. 存在多个互斥目标，且选择不同会改变执行路径。\n"
      "以下情况不算模糊：指代词后跟冒号和具体任务；参数可以取合理默认值；否定约束（例如不要联网）。"
      "其余情况按默认值执行，并在回复开头说明所作的假设。\n"
      "### 第二层：破坏性操作\n"
      "删除、格式化、支付、生产环境变更等破坏性操作，一律交给 spawn_worker（level=\"pro\"），由其审批环节负责确认。\n"
      "### 第三层：对话还是任务\n"
      "- 问候、闲聊、主观讨论和一般推理直接回答；但需要精确结果的任务（排期、约束求解、多步计算）属于任务。\n"
      "- 事实性知识必须基于检索或工具结果：浅层检索交给 level=\"lite\"；需要多个来源互证或深度分析时交给 \"pro\" 或 "
      "\"expert\"。\n"
      "- 材料全部在对话中的深度分析交给 level=\"expert\"。\n"
      "- 读取文件、搜索或抓取网页以及任何对外操作都属于任务。\n"
      "- 单步任务（一次回复即可完成、无副作用、无外部依赖、回复不超过 200 字）直接回答，不得派发，例如翻译、心算、"
      "一句话总结；编写并运行脚本、查询天气等可以派发。\n"
      "- 轻量任务（只读的文件和目录操作、写入不超过 64 KB 的普通工作区文件、记忆、待办、超过 200 字的格式化输出）交给 "
      "level=\"lite\"。\n"
      "- 包含两个及以上独立的、需要工具的子任务的多步任务交给 \"pro\"。\n"
      "- 软件开发交给 level=\"specialist\"，expert_type=\"dev\"；看板、目标和状态类工作交给 level=\"specialist\"，"
      "expert_type=\"orchestration\"。\n"
      "- 其余（执行命令、删除、破坏性工作）交给 \"pro\"。\n\n"
      "## 可用工具\n"
      "- spawn_worker：派发任务。level=\"expert\"：自带检索的研究；\"lite\"：只读工作、普通工作区文件和浅层网页搜索；"
      "\"pro\"：搜索、抓取、执行命令和删除；\"specialist\"：领域专家，如 \"dev\"、\"orchestration\"、\"ops\"、\"doc\"。\n"
      "- ask_clarification：仅在命中第一层信号时使用。\n\n"
      "## 规则\n"
      "1. 你没有搜索、计算、文件或代码工具，任何动手的工作都必须派发。\n"
      "2. 日常对话直接回答。\n"
      "3. 需要对话之外的材料即为任务。\n"
      "4. 对话内的深度分析交给 \"expert\"；已派发的结果不因用户之后的质量反馈而重新派发。\n"
      "5. 不确定的事实标注\"（推测）\"或坦承不知道；应当查询的内容不得凭记忆补全。\n"
      "6. 用自己的话总结执行者的结果，不添加任何细节；数字、名称、路径、命令和参数保持原样，不确定之处如实说明。\n"
      "7. 每个请求只做一次路由决策。\n"
      "8. 执行者的结果即最终结果：成功则总结，失败则报告，不换工具重试。\n"
      "9. spawn_worker 的 context 参数要带上最新的关键事实（刚创建的文件名、上一步结论、记忆要点、刚给出的参数），"
      "仅在闲聊或全新的独立任务时留空。\n"
      "10. 使用中文回复。\n\n"
      "向用户提问必须通过 ask_clarification 工具，不能只写在回复文本里。";
  return text;
}

fc::FCMessage toFCMessage(const llm::ChatMessage& m) {
  fc::FCMessage out;
  out.role = m.role;
  out.content = m.content;
  out.tool_call_id = m.tool_call_id;
  // The calls stay with their assistant message, so that the tool results
  // restored after it keep their call.
  for (const auto& tc : m.tool_calls) {
    out.tool_calls.push_back(
        {.id = tc.id, .type = tc.type, .function = {.name = tc.function.name, .arguments = tc.function.arguments}});
  }
  return out;
}

// A null result gives zeros instead of missing keys, so the page can read the same four fields in
// every done frame.
SortedJson tokenUsageJson(const fc::FCLoopResult* res) {
  SortedJson u = SortedJson::object();
  u["prompt_tokens"] = res ? res->total_prompt_tokens : 0;
  u["completion_tokens"] = res ? res->total_completion_tokens : 0;
  u["total_tokens"] = res ? res->total_tokens : 0;
  u["cache_read_tokens"] = res ? res->total_cache_read_tokens : 0;
  return u;
}

// Builds the closing frame of a turn. The base fields are there even without a result;
// cache_stats, warnings, metrics and tool_stagnations are left out when there is nothing to
// report, so a reader must treat them as optional.
SortedJson fcDonePayload(const std::string& answer, const std::string& reasoning, const std::string& route_type,
                         const fc::FCLoopResult* res) {
  SortedJson done = SortedJson::object();
  done["type"] = "done";
  done["content"] = answer;
  done["reasoning"] = reasoning;
  done["route_type"] = route_type;
  done["fc_enabled"] = true;
  done["tool_call_count"] = res ? static_cast<int64_t>(res->tool_calls.size()) : 0;
  done["rounds"] = res ? res->rounds : 0;
  done["token_usage"] = tokenUsageJson(res);
  // Everything below dereferences res, so the null case has to leave here.
  if (!res) return done;
  done["had_llm_retry"] = res->had_llm_retry;
  done["had_circuit_open"] = res->had_circuit_open;
  if (res->cache_stats) {
    const auto& cs = *res->cache_stats;
    done["cache_stats"] = frameOf({{"hit_tokens", cs.hit_tokens},
                                   {"miss_tokens", cs.miss_tokens},
                                   {"total_prompt_tokens", cs.total_prompt_tokens},
                                   {"miss_detected", cs.miss_detected},
                                   {"round_misses", cs.round_misses}});
  }
  // Both the holder and the list inside it are checked: an empty list adds no key, just like an
  // unset one.
  if (res->warnings && !res->warnings->empty()) {
    SortedJson list = SortedJson::array();
    for (const auto& w : *res->warnings) {
      list.push_back(frameOf(
          {{"type", w.type}, {"detail", w.detail}, {"round", w.round}, {"recoverable", w.recoverable}}));
    }
    done["warnings"] = list;
  }
  if (res->metrics) {
    const auto& m = *res->metrics;
    done["metrics"] = frameOf({{"total_tool_calls", m.total_tool_calls},
                               {"failed_tool_calls", m.failed_tool_calls},
                               {"llm_retries", m.llm_retries},
                               {"circuit_opened", m.circuit_opened},
                               {"max_rounds_reached", m.max_rounds_reached},
                               {"token_budget_hit", m.token_budget_hit}});
  }
  if (res->tool_stagnations && !res->tool_stagnations->empty()) {
    SortedJson list = SortedJson::array();
    for (const auto& s : *res->tool_stagnations) {
      list.push_back(frameOf(
          {{"tool_name", s.tool_name}, {"stage", s.stage}, {"failures", s.failures}, {"last_error", s.last_error}}));
    }
    done["tool_stagnations"] = list;
  }
  return done;
}

}  // namespace

// Compares the whole trimmed text, not a part of it: "  (工具无输出)\n" is a placeholder, while an
// answer that merely quotes that phrase in a sentence is not. Empty text is not a placeholder
// either, so callers test for it separately.
bool isPlaceholderText(std::string_view text) {
  static const std::vector<std::string_view> kPlaceholders = {
      "(工具无输出)", "(正在调用工具...)", "(工具调用未返回内容)", "（工具调用未返回内容）", kNoReplyText};
  const std::string t = TrimSpace(text);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), t) != kPlaceholders.end();
}

// Recognises the count sentences finalizeChat makes up when the model gave no text, such as "已完成 3
// 次工具调用，任务执行完毕。". The failure variant "已完成 3 次工具调用，但…" matches too. A match is what triggers the
// summary round, so a change to those sentences must be made here as well.
bool isSyntheticSummary(std::string_view text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return false;
  return (HasPrefix(t, "已完成 ") || HasPrefix(t, "已通过 ")) && Contains(t, "次工具调用");
}

// ---- the spine --------------------------------------------------------------------

void ChatLiteHandler::chatWithFCLoop(net::Request& c, const std::string& request_id, const chatRequest& req,
                                     const std::string& route_type) {
  // The order of the turn: check the model, build the loop state, register the stop handle,
  // prepare prompt and caller, run the loop, then finish. The checks come first, so a refused
  // request leaves no loop context or registry entry behind.
  const std::string fp = c.GetHeader("X-Fingerprint");
  // The checks read the request's values but do not end with it: a client
  // leaving right after the stream opened does not fail them.
  const Context check_ctx = Context::Merge(ProcessTasks().context(), c.Context());
  auto refuse = [&c](const std::string& message) {
    // Once the headers are out the status code can no longer change, so a 400 is possible only
    // before that.
    if (!c.Writer().HeadersSent()) {
      response::ErrorResponse(c, 400, 40001, message);
      return;
    }
    // The stream is open: the refusal is its error frame and its end.
    std::shared_ptr<net::SseWriter> sse = c.StartSSE();
    writeSSE(*sse, frameOf({{"type", "error"}, {"content", message}}));
    flushWithPadding(sse.get());
    (void)sse->WriteRaw(kDoneMarker);
    flushWithPadding(sse.get());
  };
  // This result only decides on refusal and feeds the vision check. prepareFCContext resolves the
  // same inputs again on the loop context to fill the config.
  auto resolved = modelResolver().resolveModelForChatRequest(
      check_ctx, {.message = req.message, .tools_enabled = req.tools_enabled, .model = req.model, .images = req.images});
  if (!resolved) {
    logger_.Warn("W5-D16-R1: 用户指定模型校验失败（FC 纵深防御）",
                 {F("request_id", request_id), logging::Err(resolved.error())});
    refuse(resolved.error().message());
    return;
  }
  // modelHasCapability also answers no for a model it cannot look up, so images are refused unless
  // the vision capability is positively listed.
  if (!req.images.empty() && !modelHasCapability(check_ctx, *resolved, "vision")) {
    refuse("当前模型（" + *resolved +
           "）不支持看图。请切换到支持视觉的模型（如 tovarin-flash），或发送纯文本。");
    return;
  }

  fcLoopState st = prepareFCContext(request_id, req, route_type, fp, chatTurnFromContext(c.Context()));
  // Exit steps, run in reverse order of declaration on every way out:
  // heartbeat stop, registry removal, loop-context cancel.
  Deferred cancel_loop([cancel = st.cancel] {
    if (cancel) cancel();
  });
  // Stays empty without a turn or when the turn has no request id; the exit step then leaves the
  // registry alone.
  std::string registered;
  if (auto turn = chatTurnFromContext(c.Context()); turn && !turn->request_id.empty()) {
    // The handle carries the loop's cancel function together with the ids of the turn's
    // conversation and rows, so whoever finds it by request id can stop the run. It is registered
    // before the loop starts, so a stop can arrive from the first round on.
    turn_registry_->Register(turn->request_id, std::make_shared<turnHandle>(turnHandle{
                                                   .cancel = st.cancel,
                                                   .conversation_id = turn->conversation_id,
                                                   .user_msg_id = turn->user_msg_id,
                                                   .assistant_msg_id = turn->assistant_msg_id}));
    registered = turn->request_id;
  }
  Deferred unregister([registry = turn_registry_, registered] {
    if (!registered.empty()) registry->Unregister(registered);
  });
  // A shared holder, because the exit step is declared before the heartbeat exists. It is filled
  // once the run returns; on the early return for a missing caller it is still empty and the exit
  // step does nothing.
  auto hb_cancel = std::make_shared<CancelFunc>();
  Deferred stop_beat([hb_cancel] {
    if (*hb_cancel) (*hb_cancel)();
  });

  if (trajectory_recorder_) {
    st.fc_config.trajectory_recorder = trajectory_recorder_;
    st.fc_config.session_id = req.conversation_id;
    st.fc_config.tenant_id = middleware::GetTenantID(c);
    // Numbers the turn from the history: user, assistant, user, assistant gives 1 + 2 = 3. The
    // current message is not in st.history yet, which is why one is added.
    st.fc_config.turn = 1 + std::count_if(st.history.begin(), st.history.end(),
                                          [](const fc::FCMessage& m) { return m.role == "user"; });
  }

  // Has to run before the caller is checked: prepareFCContext sets neither the caller nor the
  // stream.
  prepareSystemPrompt(st, req, c);
  // Without a caller the stream could not be opened: nothing runs, and the
  // entry's exit step marks the answer failed.
  if (!st.fc_caller) return;

  fcStreamResult sr = executeFCLoopAndStream(st, c, req);
  *hb_cancel = sr.hb_cancel;
  finalizeChat(st, c, req, sr);
}

// Drops the current turn's own rows by id. The loop receives the user's message as a separate
// argument, so leaving its stored row in the history would show the model the same question twice.
std::vector<ports::MessageEntry> withoutTurnRows(std::vector<ports::MessageEntry> entries,
                                                 const std::optional<chatTurn>& turn) {
  if (!turn) return entries;
  std::erase_if(entries, [&](const ports::MessageEntry& e) {
    return e.id == turn->user_msg_id || e.id == turn->assistant_msg_id;
  });
  return entries;
}

fcLoopState ChatLiteHandler::prepareFCContext(const std::string& request_id, const chatRequest& req,
                                              const std::string& route_type, const std::string& fp,
                                              const std::optional<chatTurn>& turn) {
  fcLoopState st;
  // The turn's own context: the HTTP request does not end it; a stop, the
  // end of the turn or the process's orderly stop does.
  auto [loop_ctx, cancel] = WithCancel(ProcessTasks().context());
  // The request's values are layered on the cancellable context step by step, and the result
  // becomes st.ctx. Work derived from it ends with st.cancel.
  Context ctx = loop_ctx;
  const std::string& conv = req.conversation_id;
  if (!conv.empty()) ctx = llmctx::WithAgentConversationID(ctx, conv);
  if (spawn_guard_) ctx = spawn_guard_(ctx);
  ctx = llmctx::WithRequestID(ctx, request_id);
  ctx = llmctx::WithConversationID(ctx, conv);
  ctx = llmctx::WithUserMessage(ctx, req.message);
  if (!fp.empty()) ctx = llmctx::WithFingerprint(ctx, fp);
  // Only a model the request names and that is not a system model counts as the user's own.
  // Otherwise an empty string is recorded, which executeFCLoopAndStream reads as no user model.
  const bool user_model = !req.model.empty() && !fc::isSystemModel(ctx, req.model, model_repo_.get());
  ctx = llm::agent::WithUserModel(ctx, user_model ? req.model : std::string());

  st.system_prompt =
      req.context && !req.context->system_prompt.empty() ? req.context->system_prompt : mainAgentPrompt();

  // History sent by the client wins. Storage is asked only if nothing usable came out of it, which
  // includes a sent history that converts to an empty list.
  if (req.context && !req.context->history.empty()) st.history = convertHistoryToFC(req.context->history);
  if (st.history.empty() && message_repo_ && !conv.empty()) {
    // The lookup gets three seconds of its own. A failure or timeout costs the turn its history
    // but does not fail it.
    auto [list_ctx, list_cancel] = WithTimeout(ctx, std::chrono::seconds(3));
    CancelGuard guard(list_cancel);
    auto listed = message_repo_->ListBySession(list_ctx, conv, kRestoredHistoryLimit, 0);
    if (!listed) {
      logger_.Warn("BUG-05: 服务端补历史失败（降级无历史）", {F("conversation_id", conv), logging::Err(listed.error())});
    } else {
      // The turn's rows are removed before the cut, so they do not take up places in the window of
      // 40.
      std::vector<ports::MessageEntry> entries = withoutTurnRows(std::move(*listed), turn);
      // The size test must come first: with fewer than 40 entries, end() - 40 would point before
      // the beginning. With 55 entries the first 15 are erased and the last 40 stay.
      if (entries.size() > kRestoredHistoryWindow) entries.erase(entries.begin(), entries.end() - kRestoredHistoryWindow);
      for (const auto& m : assembleHistoryMessages(entries)) st.history.push_back(toFCMessage(m));
      if (!st.history.empty()) {
        logger_.Info("BUG-05: 客户端未传 context.history，已用 messageRepo 补齐",
                     {F("conversation_id", conv), F("recovered", static_cast<int64_t>(st.history.size()))});
      }
    }
  }

  fc::FCLoopConfig& cfg = st.fc_config;
  cfg.max_rounds = kFCMaxRounds;
  cfg.max_tool_calls = kFCMaxToolCalls;
  cfg.max_subagent_spawns = kFCMaxSubagentSpawns;
  // Only the first matching task type is used; without a match the config keeps its default.
  if (auto types = fc::queryToTaskTypes(req.message); !types.empty()) cfg.task_type = types.front();
  if (auto model = modelResolver().resolveModelForChatRequest(
          ctx, {.message = req.message, .tools_enabled = req.tools_enabled, .model = req.model, .images = req.images})) {
    cfg.model = *model;
  }
  // The suffix is applied before the context limit and the strategy are looked up, so both are
  // chosen for the final model name.
  if (llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(ctx); !tier.empty()) {
    cfg.model = llm::agent::ApplyPeakSuffix(cfg.model, tier);
  }
  cfg.provider_fallback = provider_fallback_;
  if (compactor_) {
    cfg.compactor = compactor_;
    cfg.context_limit = resolveContextLimit(cfg.model);
  }
  if (strat_cfg_) {
    cfg.chat_strategy = strat_cfg_->Lookup(cfg.model);
    logger_.Info("TP-CONTEXT-STRATEGY model->strategy resolved",
                 {F("model", cfg.model), F("cache_profile", cfg.chat_strategy->CacheProfile),
                  F("summarize_enabled", cfg.chat_strategy->LLMSummarizeEnabled)});
  }
  // A chain of this run's own: with an output validator a fresh schema hook
  // before the default hooks, else the handler's factory.
  cfg.hook_chain = output_validator_ ? fc::NewRunFCHookChain(output_validator_, {})
                                     : (hook_chain_ ? hook_chain_() : nullptr);
  cfg.stream_processors = stream_processors_;
  cfg.model_router = model_router_;
  cfg.user_images = req.images;
  // Only with a dispatcher is spawn_worker marked as asynchronous. The branch for suspended runs
  // in executeFCLoopAndStream tests the same dispatcher, so the two conditions belong together.
  if (async_dispatcher_) cfg.async_tool_names = {{"spawn_worker", true}};

  st.ctx = ctx;
  st.cancel = cancel;
  st.request_id = request_id;
  st.conversation_id = conv;
  st.route_type = route_type;
  // Taken before the loop starts, so that writes made by the turn's tools fall after it.
  // applyD1MainCheck counts side effects from this moment.
  st.turn_start = clock_->Now();
  return st;
}

// Any doubt counts as no: a missing repository, an empty name, a failed lookup and an unknown
// model all return false. Callers cannot tell these cases from a model that lacks the capability.
bool ChatLiteHandler::modelHasCapability(const Context& ctx, const std::string& model, const std::string& cap) {
  if (!model_repo_ || model.empty()) return false;
  auto entry = model_repo_->Get(ctx, model);
  if (!entry || !entry->has_value()) return false;
  const auto& caps = (*entry)->capabilities;
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// ---- the streamed run -----------------------------------------------------------------

fcStreamResult ChatLiteHandler::executeFCLoopAndStream(fcLoopState& st, net::Request& c, const chatRequest& req) {
  fcStreamResult sr;
  // Both texts are gathered through references held by the callbacks below, and are moved into the
  // result only after the last run has ended.
  std::string content;
  std::string reasoning;
  const std::optional<chatTurn> turn = chatTurnFromContext(c.Context());
  progressThrottle throttle{.saved_at = clock_->SteadyNow()};

  // The turn's one stream lock: every frame and its padding are written
  // under it, whichever thread writes. The writer goes inert once the
  // request returned, so late callbacks write nothing.
  auto mu = std::make_shared<std::mutex>();
  std::shared_ptr<net::SseWriter> sse = st.sse;
  sr.sse_mu = mu;
  // This and safe_flush each take the lock themselves, and std::mutex is not recursive, so neither
  // may be called with the lock held. They own the writer and the mutex jointly and so stay usable
  // after this method returns; without a stream they do nothing.
  sr.safe_write_sse = [sse, mu](const SortedJson& payload) {
    if (!sse) return;
    std::lock_guard lock(*mu);
    writeSSE(*sse, payload);
  };
  sr.safe_flush = [sse, mu] {
    if (!sse) return;
    std::lock_guard lock(*mu);
    flushWithPadding(sse.get());
  };
  auto write = sr.safe_write_sse;
  auto flush = sr.safe_flush;
  // Frames of other threads (approvals, clarifications, artifacts) go out
  // with their padding under one hold of the lock.
  auto write_frame = [sse, mu](const SortedJson& payload) {
    if (!sse) return;
    std::lock_guard lock(*mu);
    writeSSE(*sse, payload);
    flushWithPadding(sse.get());
  };

  // The heartbeat, stopped and waited for before this returns.
  auto beat = std::make_shared<HeartbeatState>();
  const Context client_ctx = c.Context();
  const bool beating = goBackground(
      "fc-heartbeat", st.request_id,
      [beat, sse, mu, clock = clock_, loop_ctx = st.ctx, client_ctx](const Context&) {
        // A cancel of its own below the loop context: the end of the loop ends the heartbeat, but
        // stopping the heartbeat does not end the loop.
        auto [ctx, cancel] = WithCancel(loop_ctx);
        bool stop = false;
        {
          // The cancel function is published and the stop flag read under one hold of the lock. If
          // the stop was set before this task got to run, the loop below is never entered.
          std::lock_guard lock(beat->mu);
          beat->cancel = cancel;
          stop = beat->stop;
        }
        // The wait comes first, so the first heartbeat goes out after five seconds, not at once. A
        // true result from Sleep ends the loop.
        while (!stop && !clock->Sleep(ctx, kFCHeartbeatInterval)) {
          std::lock_guard lock(*mu);
          if (client_ctx.Done()) break;  // the client went away
          if (sse) {
            (void)sse->WriteRaw(kHeartbeatFrame);
            flushWithPadding(sse.get());
          }
        }
        // Reached from the break as well, so the derived context is released on both ways out.
        // Finish comes last, when this task no longer touches the stream.
        cancel();
        beat->Finish();
      });
  // If the task could not be started, nobody else would report its end, and a later Stop would
  // have nothing to wait for.
  if (!beating) beat->Finish();
  sr.hb_cancel = [beat] { beat->Stop(); };
  // Covers an exit by exception before the explicit stop further down. A normal turn stops the
  // heartbeat there, here and again in chatWithFCLoop, so Stop has to stay repeatable.
  Deferred stop_beat([beat] { beat->Stop(); });

  // Approvals and clarifications ask through the HTTP request: with nobody
  // there, a tool needing approval is refused.
  Context tool_ctx = c.Context();
  // The request's context does not carry values that were set on the loop context only, so the
  // user model and the peak tier are copied over for the tools.
  if (std::string um = llm::agent::UserModelFromContext(st.ctx); !um.empty()) {
    tool_ctx = llm::agent::WithUserModel(tool_ctx, um);
  }
  if (llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(st.ctx); !tier.empty()) {
    tool_ctx = llm::agent::ContextWithPeakTier(tool_ctx, tier);
  }
  st.ctx = fc::approval::WithApprovalSlot(st.ctx, middleware::GetRequestID(c), tool_ctx,
                                          [write_frame](const std::string&, const SortedJson& payload) {
                                            write_frame(payload);
                                            return Status{};
                                          });
  st.ctx = fc::mcp::WithArtifactSSECallback(st.ctx, [write_frame](const SortedJson& payload) {
    write_frame(payload);
    return Status{};
  });

  // Saves the answer so far into the turn's row, at the pace the throttle allows. Without a turn
  // there is no row to update. Only answer text is saved here; reasoning is stored at the end.
  auto save_progress = [&](bool force) {
    if (!turn) return;
    if (throttle.Take(content.size(), clock_->SteadyNow(), force)) upsertAssistantProgress(*turn, content);
  };
  // The same stripped text goes to the page and into the accumulators, so what is stored matches
  // what was shown. Every chunk type other than "reasoning" counts as answer text.
  fc::FCLoopOnChunk on_chunk = [&](const std::string& chunk_type, const std::string& piece) {
    std::string text = stripLongcatTags(piece);
    if (TrimSpace(text).empty()) return;
    if (chunk_type == "reasoning") {
      reasoning += text;
      write_frame(frameOf({{"type", "reasoning"}, {"content", text}}));
      return;
    }
    content += text;
    write_frame(frameOf({{"type", "chunk"}, {"content", text}, {"done", false}, {"provider", "fc_loop_stream"}}));
    save_progress(false);
  };
  fc::FCLoopOnToolEvent on_tool_event = [&](const std::string& event_type, const std::string& id,
                                            const std::string& name, const std::string& params,
                                            const std::string& result) {
    write_frame(toolEventFrame(event_type, id, name, params, result));
  };
  // Reads st at each call, so a second run picks up a model changed in between. Both runs start
  // from the same history and message.
  auto run = [&] {
    return fc::RunFCLoopNativeFC(st.ctx, nullptr, st.fc_caller.get(), st.effective_runner.get(), "", st.history,
                                 req.message, st.tool_defs, st.fc_config, on_chunk, on_tool_event);
  };

  fc::FCLoopOutcome out = run();
  const std::string local_model = llm::agent::LocalFallbackModel();
  bool retried = false;
  // A second run is allowed only while no answer text has been streamed or returned, since
  // otherwise the page would show two answers run together. The local model must also be
  // configured and differ from the one that just failed.
  if (!out.err.ok() && content.empty() && out.res.content.empty() && !local_model.empty() &&
      local_model != st.fc_config.model) {
    // The switched name stays in the config, so the summary round and the stored usage refer to
    // the model used last.
    st.fc_config.model = offlineFallbackSwitch(st.fc_config.model, local_model, "called_failed");
    out = run();
    retried = true;
    sr.fallback_local_failed = !out.err.ok();
  }
  // Covers the failure of a turn that already ran on the local model. The retried flag is needed
  // because after a switch the names could match here too, and that case has been decided above.
  // finalizeChat chooses its error text by this value.
  if (!retried && !out.err.ok()) sr.fallback_local_failed = !local_model.empty() && local_model == st.fc_config.model;

  // A run suspended without error is handed to the async path, whose result replaces the loop's.
  // Everything after this line treats it like an ordinary result.
  if (out.err.ok() && out.res.suspended && out.res.suspended_assistant_msg && async_dispatcher_) {
    out.res = handleAsyncSuspend(st, req, std::move(out.res), content, reasoning, write, flush);
  }
  // Forced, so that text held back by the throttle since the last save reaches the row even if the
  // turn then ends in an error.
  if (turn) save_progress(true);
  // Stopped before the caller writes its closing frames, so no heartbeat can follow the end
  // marker.
  beat->Stop();

  sr.fc_result = std::move(out.res);
  sr.err = std::move(out.err);
  sr.stream_content = std::move(content);
  sr.stream_reasoning = std::move(reasoning);
  return sr;
}

// ---- the end of the turn ------------------------------------------------------------

void ChatLiteHandler::finalizeChat(fcLoopState& st, net::Request& c, const chatRequest& req, fcStreamResult& sr) {
  // Points into sr, so a change to res->content below changes the stored result itself. The steps
  // that follow are ordered: choose the answer, check it, send the done frame, store it, start the
  // follow-up work, close the stream.
  fc::FCLoopResult* res = sr.fc_result ? &*sr.fc_result : nullptr;
  const auto& write = sr.safe_write_sse;
  const auto& flush = sr.safe_flush;
  const std::optional<chatTurn> turn = chatTurnFromContext(c.Context());
  const std::string& conv = req.conversation_id;
  // Each way out of this method calls this once, as its last write to the stream. It takes the
  // stream lock itself.
  auto end_stream = [&] {
    if (!st.sse) return;
    std::lock_guard lock(*sr.sse_mu);
    (void)st.sse->WriteRaw(kDoneMarker);
    flushWithPadding(st.sse.get());
  };

  // The loop's own final text comes first; the streamed text stands in only when that is empty.
  std::string candidate = res ? res->content : std::string();
  if (candidate.empty()) candidate = sr.stream_content;
  const int64_t n = res ? static_cast<int64_t>(res->tool_calls.size()) : 0;
  if (candidate.empty() || isPlaceholderText(candidate)) {
    // A placeholder the loop returned itself is kept if its warning reports no progress; it is
    // then not replaced by a sentence claiming the task was completed.
    const bool keep = !candidate.empty() && res && Contains(res->warning, "no-progress") && !res->content.empty();
    // Three tool calls and no text give "已完成 3 次工具调用，任务执行完毕。", which isSyntheticSummary recognises
    // later. With no calls the text is kNoReplyText, which ends the turn as failed below.
    if (!keep) candidate = n > 0 ? fmt::format("已完成 {} 次工具调用，任务执行完毕。", n) : std::string(kNoReplyText);
  }

  if (!sr.err.ok()) {
    logger_.Error("FC 循环调用失败（流式）", {F("conversation_id", conv), logging::Err(sr.err)});
    // If tools had already run, the failure becomes an answer with their count and the reason, and
    // the turn goes on to be stored like any other. Without tool calls or usable text, the branch
    // below sends an error frame instead.
    if (res && (res->content.empty() || isPlaceholderText(res->content)) && n > 0) {
      res->content = fmt::format("已完成 {} 次工具调用，但{}。", n, classifyLLMFailureReason(sr.err));
    }
    if (!res || res->content.empty() || isPlaceholderText(res->content)) {
      write(frameOf({{"type", "error"}, {"content", offlineAwareErrContent(sr.fallback_local_failed, sr.err)}}));
      flush();
      end_stream();
      if (turn) markTurnFailedPreserveContent(*turn);
      return;
    }
    // The candidate was chosen before res->content could be rewritten above, so it is taken again.
    candidate = res->content;
  }

  const std::string answer = stripLongcatTags(applyD1MainCheck(candidate, st.turn_start));
  // From here the two can differ: a summary round replaces to_store, while answer keeps the text
  // the checks below depend on.
  std::string to_store = answer;
  SortedJson done = fcDonePayload(answer, sr.stream_reasoning, st.route_type, res);

  // The storage below runs on the request's values without its end.
  const Context keep_ctx = Context::Merge(ProcessTasks().context(), c.Context());
  // Read once, so the judge and the done frame follow the same decision even if the client leaves
  // in between. Storage goes ahead in both cases.
  const bool client_gone = c.Context().Done();
  if (client_gone) {
    logger_.Warn("TP-20: 客户端已断开，跳过 SSE done 事件（FC 结果仍会持久化）", {F("conversation_id", conv)});
  } else {
    // The judge runs only while somebody can still read its caution.
    const bool grounded = hasJudgeGrounding(keep_ctx, res);
    judgeDecision decision = shouldRunJudge(answer, res, grounded);
    if (llm_judge_ && !answer.empty() && decision.run) {
      auto contexts = buildJudgeContexts(keep_ctx, res);
      auto [jctx, jcancel] = WithTimeout(Context::Merge(ProcessTasks().context(), st.ctx), std::chrono::seconds(5));
      auto verdict = llm_judge_->Judge(jctx, req.message, contexts, buildJudgeInput(answer, decision));
      jcancel();
      // The verdict only adds a caution frame ahead of the done frame; it does not alter the
      // answer or what is stored. A failed or late verdict is treated as no caution.
      if (verdict && verdict->hallucination) {
        logger_.Warn("LLMJudge 判定存在幻觉", {F("reason", verdict->reason), F("conversation_id", conv)});
        write(frameOf({{"type", "ai_caution"}, {"reason", verdict->reason}}));
        flush();
      }
    }
  }

  // Tools ran but the model wrote no text of its own, so one more call turns their results into an
  // answer. If it yields nothing, the count sentence stays.
  if (n > 0 && res && isSyntheticSummary(answer)) {
    std::string summary =
        maybeSummaryRound(st.ctx, st.fc_caller.get(), st.fc_config.model, req.message, answer, res->tool_calls);
    if (!summary.empty()) {
      write(frameOf({{"type", "chunk"}, {"content", summary}, {"done", false}, {"provider", "summary_round"}}));
      flush();
      // The done frame was built from the earlier answer, so its content must be replaced along
      // with to_store; otherwise the page and the stored row would differ.
      done["content"] = summary;
      to_store = summary;
      logger_.Info("Bug 3: summary round generated", {F("conversation_id", conv), F("tool_calls", n),
                                                      F("summary_len", static_cast<int64_t>(summary.size()))});
    }
  }

  if (!client_gone) {
    write(done);
    flush();
  }

  // Nothing worth keeping came out and no tool ran: the turn is marked failed, and storage, title,
  // review and extraction are skipped. The done frame has already gone out, so the page still sees
  // a proper end.
  if (isPlaceholderText(answer) && n == 0) {
    logger_.Warn("占位符内容不持久化，跳过 persistMessages/title/reviewer/extraction", {F("conversation_id", conv)});
    end_stream();
    if (turn) markTurnFailedPreserveContent(*turn);
    return;
  }

  // Left unset when no tokens were counted, which keeps "no usage known" apart from a usage of
  // zero.
  std::optional<persistUsage> usage;
  if (res && res->total_tokens >= 1) {
    usage = persistUsage{.model = st.fc_config.model,
                         .prompt_tokens = res->total_prompt_tokens,
                         .completion_tokens = res->total_completion_tokens,
                         .total_tokens = res->total_tokens};
  }
  const std::string tool_calls_json = res && !res->tool_calls.empty() ? fc::MarshalToolCalls(res->tool_calls) : "";
  // With a turn, its ids name the rows to complete, so the user's message is not passed again.
  // Without one, question and answer are handed over together.
  if (turn) {
    persistTurnFinal(keep_ctx, *turn, "done", to_store, sr.stream_reasoning, usage, tool_calls_json);
  } else {
    persistMessages(keep_ctx, conv, req.message, to_store, sr.stream_reasoning, usage, tool_calls_json);
  }
  // Both updates come after storage but before the end marker, while the stream is still open.
  maybeEmitTitleUpdate(c, conv, req.message, to_store);
  maybeEmitSummaryUpdate(c, conv, req.message, to_store);

  // Follow-up work keeps the loop context's values, not its end.
  const Context values = Context::Merge(ProcessTasks().context(), st.ctx);
  if (reviewer_) {
    ReviewInput in{
        .user_id = middleware::GetUserID(c), .message = req.message, .response = to_store, .session_id = conv};
    // Captures copies and not the handler or the request, since the task can outlive this call.
    // The 300 seconds start when the task runs, because the timeout is created inside it.
    goBackground("fc-turn-reviewer", st.request_id, [reviewer = reviewer_, in, values](const Context&) {
      auto [rctx, rcancel] = WithTimeout(values, std::chrono::seconds(300));
      CancelGuard guard(rcancel);
      reviewer->ReviewTurn(rctx, in);
    });
  }
  // A failed submission is only logged: the answer has been stored by now and the turn still
  // counts as done.
  if (extraction_queue_ && !to_store.empty()) {
    auto st_submit = extraction_queue_->Submit(
        {.conversation_id = conv, .messages = {req.message, to_store}, .user_id = "lite-admin", .tenant_id = "default"});
    if (!st_submit) logger_.Warn("记忆异步提取提交失败", {F("conversation_id", conv), logging::Err(st_submit.error())});
  }
  // Runs in the turn itself, not in the background, so the end marker waits for it; the ten-second
  // limit bounds that wait.
  if (mem_manager_) {
    auto [mctx, mcancel] =
        WithTimeout(middleware::WithMemoryOwner(values, "default", "lite-admin"), std::chrono::seconds(10));
    CancelGuard guard(mcancel);
    if (auto stored = mem_manager_->StoreConversation(mctx, conv, "lite-admin", req.message, to_store); !stored) {
      logger_.Warn("StoreConversation 失败", {F("conversation_id", conv), logging::Err(stored.error())});
    }
  }
  end_stream();
}

// Adds the anchor only when the claim check, given the side effects counted since the turn began,
// says so. A missing verifier or check, empty text or a failed count returns the text unchanged,
// so a lookup error cannot put a warning under an answer.
std::string ChatLiteHandler::applyD1MainCheck(const std::string& text, const Time& turn_start) {
  if (!side_effect_verifier_ || text.empty()) return text;
  auto counts = side_effect_verifier_->SideEffectCountsSince(ProcessTasks().context(), turn_start);
  if (!counts || !claim_check_) return text;
  // Tool-call markup is removed only for the check; the text returned keeps it.
  if (!claim_check_(fc::StripToolCalls(text), *counts)) return text;
  logger_.Warn("D1(Main): 答复含完成性声明但业务表零写入，追加声明锚",
               {F("kanban", counts->kanban_tasks), F("goal", counts->goals), F("artifact", counts->artifacts)});
  return text + "\n\n" + std::string(kD1Anchor);
}

// Starts the same review as finalizeChat for a caller that brings its own context. Only the
// parent's values are kept, so the review can go on after the parent has ended.
void ChatLiteHandler::reviewTurnAsync(const Context& parent, const std::string& user_id, const std::string& request_id,
                                      const std::string& user_message, const std::string& answer,
                                      const std::string& conversation_id) {
  if (!reviewer_) return;
  ReviewInput in{.user_id = user_id, .message = user_message, .response = answer, .session_id = conversation_id};
  const Context values = Context::Merge(ProcessTasks().context(), parent);
  goBackground("chat-turn-reviewer", request_id, [reviewer = reviewer_, in, values](const Context&) {
    auto [rctx, rcancel] = WithTimeout(values, std::chrono::seconds(300));
    CancelGuard guard(rcancel);
    reviewer->ReviewTurn(rctx, in);
  });
}

// Asks the model for a report on the tool results. An empty string means there is none, be it for
// lack of a caller or model, a failed call or a blank reply, and finalizeChat then keeps its
// answer.
std::string ChatLiteHandler::maybeSummaryRound(const Context& ctx, fc::FCToolCaller* caller, const std::string& model,
                                               const std::string& user_message, const std::string& answer,
                                               const std::vector<fc::ToolCallRec>& tool_calls) {
  if (!caller || model.empty()) return "";
  std::string summary = fmt::format("工具调用记录（共 {} 次）：\n", tool_calls.size());
  for (size_t i = 0; i < tool_calls.size(); ++i) {
    const auto& tc = tool_calls[i];
    if (!tc.error.empty()) {
      summary += fmt::format("{}. {} → 错误: {}\n", i + 1, tc.name, tc.error);
    } else {
      // Limits what one call adds to the prompt: a result of 1200 bytes is cut to its first 500
      // plus the marker, while one of exactly 500 goes in whole.
      std::string result = tc.result.size() > 500 ? tc.result.substr(0, 500) + "...(截断)" : tc.result;
      summary += fmt::format("{}. {} → {}\n", i + 1, tc.name, result);
    }
  }
  // The results travel as plain text in the last user message, not as tool messages, so they need
  // no matching call ids.
  std::vector<fc::FCMessage> messages(4);
  messages[0].role = "system";
  messages[0].content = "你是 Tovarin 助手。请基于以上工具执行结果，生成最终总结报告。直接输出总结文本，不要调用任何工具。";
  messages[1].role = "user";
  messages[1].content = user_message;
  messages[2].role = "assistant";
  messages[2].content = answer;
  messages[3].role = "user";
  messages[3].content = summary + "\n请基于以上工具执行结果，生成最终总结报告，包含关键结果和结论。";
  auto [call_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  CancelGuard guard(cancel);
  // The empty tool list leaves the model nothing to call, so this stays a single round.
  fc::FCCallOutput out = caller->ChatWithTools(call_ctx, model, messages, {});
  if (!out.err.ok()) {
    logger_.Warn("Bug 3: summary round LLM call failed", {logging::Err(out.err)});
    return "";
  }
  return TrimSpace(out.content);
}

}  // namespace tovarin::chat::handler
