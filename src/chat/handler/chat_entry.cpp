// POST /api/v1/chat: the checks before the stream, the stream's opening,
// replay of a repeated turn, the turn rows, the safety screen, the model
// request, and the plain streamed turn (one model call without tools).
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/turn_stream.hpp"
#include "chat/handler/failure_texts.hpp"
#include "chat/handler/judge_precheck.hpp"
#include "chat/handler/request_input.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "fc/model_resolution.hpp"
#include "foundation/config/config.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/security/security.hpp"
#include "llm/agent/netstate.hpp"
#include "llm/model_router.hpp"
#include "llm/providers_env.hpp"
#include "net/sse.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

bool turnStatusIsTerminal(const std::string& status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

// floor(2 × code points / 5) + 1; 0 for empty text.
int64_t estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  return 2 * RuneCount(text) / 5 + 1;
}

constexpr std::string_view kRefusalHead = "抱歉，这个请求已被安全策略拦截，无法执行。\n\n拦截原因：";
constexpr std::string_view kRefusalTail =
    "\n\n这类操作（删除文件、执行危险命令、访问系统敏感区域等）可能造成不可逆的数据丢失或安全风险，"
    "出于安全考虑我不会执行。\n\n如果你有实际需求，可以告诉我具体目标，我会帮你用安全、可控的方式达成"
    "（例如改用受限的沙箱命令，或仅解释该操作会产生的效果而不实际执行）。";

}  // namespace

// What the entry's steps share.
struct ChatLiteHandler::EntryTurn {
  std::string request_id;  // the HTTP request's own id
  chatRequest req;
  std::string resolved_model;
  bool stream_mode = true;
  std::shared_ptr<TurnStream> stream;
  std::string turn_request_id;
  std::optional<chatTurn> turn;
  std::string user_id;
};

// What the entry hands to the plain path.
struct ChatLiteHandler::PlainTurn {
  std::string request_id;
  chatRequest req;
  llm::ChatRequest llm_req;
  std::shared_ptr<TurnStream> stream;
  bool stream_mode = true;
  std::optional<chatTurn> turn;
  std::string user_id;
};

// What the plain path's model call produced.
struct ChatLiteHandler::PlainAnswer {
  streamOutcome out;
  bool fallback_tried = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read = 0;
  std::optional<persistUsage> stored_usage;
};

namespace {
llm::ChatRequest buildChatLLMRequest(std::vector<llm::ChatMessage> messages, const chatRequest& req,
                                     const std::string& resolved_model) {
  llm::ChatRequest out;
  out.messages = std::move(messages);
  out.model = !req.model.empty() ? req.model : resolved_model;
  return out;
}
// Behind the gateway the body's model is the one the user picked; only the
// debug record (and its router-mode read) costs anything, so it is skipped
// unless debug records are written.
void resolveTaskModel(llm::ChatRequest& llm_req, const chatRequest& req, const logging::Logger& log) {
  if (req.model.empty() || !log.Enabled(logging::Level::kDebug)) return;
  if (config::LoadLLMRouterConfig().router_mode != "newapi") return;
  llm_req.model = req.model;
  fc::ChatRequestFacts facts{.message = req.message, .tools_enabled = req.tools_enabled, .model = req.model};
  log.Debug("TP-LLM-ROUTER-PHASE7: 非 FC 路径覆盖模型名",
            {F("task_model", req.model), F("is_lightweight", fc::isLightweightTask(facts)),
             F("is_complex", fc::isComplexTask(facts))});
}

bool fallbackStartError(const Error& err) {
  return IsError(err, llm::errStreamNotSupported()) || IsError(err, llm::ErrAllProvidersUnavailable());
}

// The heartbeat task: a beat every 5 s on the given clock until stopped.
TaskFunc heartbeatTask(std::shared_ptr<HeartbeatState> beat, std::shared_ptr<TurnStream> stream,
                       std::shared_ptr<Clock> clock) {
  return [beat, stream, clock](const Context& group_ctx) {
    auto [ctx, cancel] = WithCancel(group_ctx);
    {
      std::lock_guard lock(beat->mu);
      beat->cancel = cancel;
    }
    bool stop = false;
    {
      std::lock_guard lock(beat->mu);
      stop = beat->stop;
    }
    while (!stop && !clock->Sleep(ctx, kChatHeartbeatInterval)) stream->Text(kHeartbeatFrame);
    cancel();
    beat->Finish();
  };
}

}  // namespace

void ChatLiteHandler::Chat(net::Request& c) {
  EntryTurn e;
  if (!acceptChatRequest(c, e)) return;
  if (!resolveChatModel(c, e)) return;
  openTurnStream(c, e);
  if (!checkReplay(e, c)) return;
  startTurnRows(c, e);
  // Every way out from here finalises the turn's rows.
  Deferred finalize([this, turn = e.turn] {
    if (turn) finalizeTurnOnExit(*turn);
  });
  if (!screenMessage(c, e)) return;
  llm::ChatRequest llm_req = preparePlainRequest(c, e);
  logger_.Info("FC 循环入口检查",
               {F("tools_enabled_requested", e.req.tools_enabled), F("tools_enabled_effective", e.req.tools_enabled),
                F("toolRunner_nil", tool_runner_ == nullptr), F("router_nil", router_ == nullptr)});
  if (e.req.tools_enabled && tool_runner_ && router_) {
    // The tool-calling turn writes everything else itself.
    logger_.Info("进入 FC 循环路径", {F("request_id", e.request_id)});
    Context ctx = llmctx::WithAgentConversationID(c.Context(), e.req.conversation_id);
    if (spawn_guard_) ctx = spawn_guard_(ctx);
    c.SetContext(ctx);
    chatWithFCLoop(c, e.request_id, e.req, "chat");
    return;
  }
  logger_.Info("走普通 ChatStream 路径", {F("request_id", e.request_id)});
  PlainTurn t{.request_id = e.request_id,
              .req = std::move(e.req),
              .llm_req = std::move(llm_req),
              .stream = e.stream,
              .stream_mode = e.stream_mode,
              .turn = e.turn,
              .user_id = e.user_id};
  plainStreamTurn(c, t);
}

// The router, the body, the conversation id, the injection check (on the
// message as typed: attachment text is screened by the safety filter) and
// the attachments.
bool ChatLiteHandler::acceptChatRequest(net::Request& c, EntryTurn& e) {
  e.request_id = middleware::GetRequestID(c);
  if (!router_) {
    response::ErrorResponse(c, 503, 50001, "LLM Provider 未配置，请设置 LLM_API_KEY 环境变量");
    return false;
  }
  auto parsed = parseChatRequest(c);
  if (!parsed) {
    response::ErrorResponse(c, 400, 40001, "请求参数错误: " + parsed.error().message());
    return false;
  }
  e.req = std::move(*parsed);
  if (e.req.conversation_id.empty()) {
    e.req.conversation_id = NewUUID();
    logger_.Debug("自动生成 conversation_id", {F("conversation_id", e.req.conversation_id)});
  }
  if (rejectPromptInjection(logger_, c, e.req.message, e.request_id, e.req.conversation_id).first) return false;
  if (!e.req.attachments.empty() && file_store_) {
    auto [text, images] = buildAttachmentContext(c.Context(), e.req.attachments);
    if (!text.empty()) e.req.message += text;
    e.req.images = std::move(images);
  }
  return true;
}

bool ChatLiteHandler::resolveChatModel(net::Request& c, EntryTurn& e) {
  fc::TurnModelResolver resolver = modelResolver();
  auto resolved = resolver.resolveModelForChatRequest(
      c.Context(),
      {.message = e.req.message, .tools_enabled = e.req.tools_enabled, .model = e.req.model, .images = e.req.images});
  if (!resolved) {
    logger_.Warn("W5-D16-R1: 用户指定模型校验失败",
                 {F("model", e.req.model), F("request_id", e.request_id), logging::Err(resolved.error())});
    response::ErrorResponse(c, 400, 40001, resolved.error().message());
    return false;
  }
  e.resolved_model = std::move(*resolved);
  return true;
}

// The stream with its first heartbeat, and the turn's request id: the
// body's, else the HTTP request's, else a new one.
void ChatLiteHandler::openTurnStream(net::Request& c, EntryTurn& e) {
  e.stream_mode = !e.req.stream.has_value() || *e.req.stream;
  std::shared_ptr<net::SseWriter> sse;
  if (e.stream_mode) {
    c.Header("X-Accel-Buffering", "no");
    sse = c.StartSSE();
  }
  e.stream = std::make_shared<TurnStream>(sse);
  e.stream->Text(kHeartbeatFrame);
  e.turn_request_id = !e.req.request_id.empty() ? e.req.request_id : e.request_id;
  if (e.turn_request_id.empty()) e.turn_request_id = NewUUID();
  c.Set("tovarin_turn_request_id", e.turn_request_id);
  c.SetContext(c.Context().WithValue(turnRequestIDKey(), e.turn_request_id));
}

// A turn already run under this request id is replayed from its row (and
// nothing else happens).
bool ChatLiteHandler::checkReplay(EntryTurn& e, net::Request& c) {
  auto found = findTurnByRequestID(c, e.turn_request_id);
  if (!found.found) return true;
  logger_.Info("TP-TURN-STATE A5: request_id 幂等命中，回放已存内容",
               {F("request_id", e.turn_request_id), F("status", found.status)});
  if (e.stream->Open()) {
    SortedJson frame =
        frameOf({{"content", found.content}, {"request_id", e.turn_request_id}, {"status", found.status}});
    if (turnStatusIsTerminal(found.status)) {
      frame["type"] = "done";
      frame["idempotent"] = true;
    } else {
      frame["type"] = "turn_in_progress";
    }
    e.stream->Frame(frame);
    e.stream->Text(kDoneMarker);
  }
  return false;
}

void ChatLiteHandler::startTurnRows(net::Request& c, EntryTurn& e) {
  e.turn = persistTurnStart(c, e.req.conversation_id, e.req.message, e.turn_request_id);
  if (!e.turn) return;
  c.Set("tovarin_chat_turn", *e.turn);
  c.SetContext(c.Context().WithValue(chatTurnKey(), *e.turn));
  e.stream->Frame(frameOf({{"type", "turn_start"},
                           {"request_id", e.turn->request_id},
                           {"session_id", e.req.conversation_id},
                           {"message_id", e.turn->user_msg_id},
                           {"assistant_message_id", e.turn->assistant_msg_id},
                           {"status", "pending"}}));
}

// The safety screen: a blocked message gets the refusal and the turn ends;
// a failing screen lets the message through.
bool ChatLiteHandler::screenMessage(net::Request& c, EntryTurn& e) {
  if (!safety_filter_) return true;
  auto checked = safety_filter_->Check(c.Context(), e.req.message);
  if (!checked) {
    logger_.Error("SafetyFilter 异常", {F("request_id", e.request_id), logging::Err(checked.error())});
    return true;
  }
  logger_.Info("SafetyFilter 检查结果", {F("blocked", checked->blocked), F("block_reason", checked->block_reason)});
  if (!checked->blocked) return true;
  std::string refusal = std::string(kRefusalHead) + checked->block_reason + std::string(kRefusalTail);
  e.stream->Frame(frameOf({{"type", "chunk"}, {"content", refusal}}));
  e.stream->Frame(frameOf({{"type", "done"}, {"content", refusal}}));
  e.stream->Text(kDoneMarker);
  return false;
}

// The plain path's model request, prepared for every turn.
llm::ChatRequest ChatLiteHandler::preparePlainRequest(net::Request& c, EntryTurn& e) {
  const std::string system_prompt = e.req.context ? e.req.context->system_prompt : std::string();
  std::string account_id = middleware::GetAccountID(c);
  if (account_id.empty()) account_id = "lite-admin";
  e.user_id = middleware::GetUserID(c);
  auto messages = buildSystemMessagesForNonFC(c.Context(), e.req, system_prompt, account_id);
  llm::ChatRequest llm_req = buildChatLLMRequest(std::move(messages), e.req, e.resolved_model);
  resolveTaskModel(llm_req, e.req, logger_);
  if (llm_req.model.empty()) {
    if (auto models = router_->ListModels(c.Context()); models && !models->empty()) {
      llm_req.model = models->front().name;
      logger_.Info("默认模型 fallback", {F("model", llm_req.model)});
    }
  }
  return llm_req;
}

// ---- the plain streamed turn ---------------------------------------------------------

void ChatLiteHandler::plainStreamTurn(net::Request& c, PlainTurn& t) {
  const std::string& conv = t.req.conversation_id;
  const std::string& user_message = t.req.message;
  // No stream asked for: one JSON answer.
  if (!t.stream_mode) {
    chatNonStreamJSON(c, t.request_id, t.llm_req, "chat", conv);
    return;
  }
  auto stream = t.stream;
  FrameWriter write = [stream](const SortedJson& frame) { stream->Frame(frame); };
  Context call_ctx = plainCallContext(c, t);
  PlainAnswer a;
  auto rx = startPlainStream(call_ctx, t, a);
  if (!rx) return;
  // The heartbeat, stopped and waited for before the request returns.
  auto beat = std::make_shared<HeartbeatState>();
  if (!goBackground("chat-heartbeat", t.request_id, heartbeatTask(beat, stream, clock_))) beat->Finish();
  Deferred stop_beat([beat] { beat->Stop(); });
  if (!relayPlainStream(call_ctx, t, *rx, a)) return;
  judgePlainAnswer(call_ctx, t, a);
  write(buildChatDonePayload(conv, a.out.answer, "chat", a.input_tokens, a.output_tokens, a.cache_read,
                                   a.out.provider));
  if (t.turn) {
    persistTurnFinal(call_ctx, *t.turn, "done", a.out.answer, a.out.reasoning, a.stored_usage, "");
  } else {
    persistMessages(call_ctx, conv, user_message, a.out.answer, a.out.reasoning, a.stored_usage, "");
  }
  maybeEmitTitleUpdate(c, conv, user_message, a.out.answer);
  afterPlainAnswer(c, call_ctx, t, a);
  stream->Text(kDoneMarker);
}

// The call outlives the client: the request's values, without its
// cancellation; only the process's task group ends it.
Context ChatLiteHandler::plainCallContext(net::Request& c, const PlainTurn& t) const {
  Context call_ctx = Context::Merge(ProcessTasks().context(), c.Context());
  call_ctx = llmctx::WithRoute(call_ctx, "chat");
  call_ctx = llmctx::WithRequestID(call_ctx, t.request_id);
  call_ctx = llmctx::WithConversationID(call_ctx, t.req.conversation_id);
  call_ctx = llmctx::WithUserMessage(call_ctx, t.req.message);
  if (std::string fp = c.GetHeader("X-Fingerprint"); !fp.empty()) call_ctx = llmctx::WithFingerprint(call_ctx, fp);
  return call_ctx;
}

// Starts the stream, once more on the local model for a plain failure.
// Without a stream the turn is answered here (one synchronous call told as
// a stream, or an error frame) and nothing comes back.
std::optional<llm::StreamReceiver> ChatLiteHandler::startPlainStream(const Context& call_ctx, PlainTurn& t,
                                                                     PlainAnswer& a) {
  const std::string local_model = llm::agent::LocalFallbackModel();
  auto rx = router_->ChatStream(call_ctx, t.llm_req);
  if (!rx && !fallbackStartError(rx.error()) && !local_model.empty() && local_model != t.llm_req.model) {
    t.llm_req.model = offlineFallbackSwitch(t.llm_req.model, local_model, "called_failed");
    a.fallback_tried = true;
    rx = router_->ChatStream(call_ctx, t.llm_req);
  }
  if (rx) return std::move(*rx);
  auto stream = t.stream;
  FrameWriter write = [stream](const SortedJson& frame) { stream->Frame(frame); };
  if (fallbackStartError(rx.error())) {
    logger_.Info("ChatStream 不可用，降级为同步调用", {F("request_id", t.request_id), logging::Err(rx.error())});
    auto write_text = [stream](std::string_view text) { stream->Text(text); };
    emitSyncChatSSE(call_ctx, write, write_text, t.request_id, t.llm_req, "chat", t.req.conversation_id, t.turn,
                    t.user_id);
    return std::nullopt;
  }
  logger_.Error("ChatStream 启动失败", {F("request_id", t.request_id), logging::Err(rx.error())});
  bool local = actualTargetIsLocal(a.fallback_tried, t.llm_req.model);
  write(frameOf({{"type", "error"}, {"content", offlineAwareErrContent(local, rx.error())}}));
  return std::nullopt;
}

// Relays the stream; broken before any text it is tried once more on the
// local model. Broken for good: one error frame, no end marker, false.
bool ChatLiteHandler::relayPlainStream(const Context& call_ctx, PlainTurn& t, llm::StreamReceiver& rx,
                                       PlainAnswer& a) {
  auto stream = t.stream;
  FrameWriter write = [stream](const SortedJson& frame) { stream->Frame(frame); };
  const std::string local_model = llm::agent::LocalFallbackModel();
  a.out = handleChatStream(call_ctx, write, rx, t.turn);
  if (!a.out.error.ok() && a.out.answer.empty() && !local_model.empty() && local_model != t.llm_req.model) {
    t.llm_req.model = offlineFallbackSwitch(t.llm_req.model, local_model, "called_failed");
    a.fallback_tried = true;
    rx.Drop();
    if (auto retry = router_->ChatStream(call_ctx, t.llm_req)) {
      a.out = handleChatStream(call_ctx, write, *retry, t.turn);
    }
  }
  if (!a.out.error.ok()) {
    bool local = actualTargetIsLocal(a.fallback_tried, t.llm_req.model);
    write(frameOf({{"type", "error"}, {"content", offlineAwareErrContent(local, a.out.error)}}));
    return false;
  }
  // Reported usage when the stream gave some, else estimates from the texts;
  // usage is stored only when one of its counts is positive.
  if (const auto& u = a.out.usage) {
    a.input_tokens = u->prompt_tokens;
    a.output_tokens = u->completion_tokens;
    a.cache_read = u->cache_read_tokens;
    if (u->prompt_tokens >= 1 || u->completion_tokens >= 1 || u->total_tokens >= 1) {
      a.stored_usage = persistUsage{.model = a.out.provider,
                                    .prompt_tokens = u->prompt_tokens,
                                    .completion_tokens = u->completion_tokens,
                                    .total_tokens = u->total_tokens};
    }
  } else {
    a.input_tokens = estimateTokens(t.req.message);
    a.output_tokens = estimateTokens(a.out.answer);
  }
  return true;
}

// The answer judge: a likely hallucination gets an "ai_caution" frame.
void ChatLiteHandler::judgePlainAnswer(const Context& call_ctx, const PlainTurn& t, const PlainAnswer& a) {
  const std::string& user_message = t.req.message;
  const bool grounded = hasJudgeGrounding(call_ctx, nullptr);
  judgeDecision decision = shouldRunJudge(a.out.answer, nullptr, grounded);
  if (!llm_judge_ || a.out.answer.empty() || !decision.run) return;
  auto contexts = buildJudgeContexts(call_ctx, nullptr);
  auto [jctx, jcancel] = WithTimeout(call_ctx, std::chrono::seconds(5));
  CancelGuard jguard(jcancel);
  auto verdict = llm_judge_->Judge(jctx, user_message, contexts, buildJudgeInput(a.out.answer, decision));
  if (verdict && verdict->hallucination) {
    logger_.Warn("LLMJudge(直答) 判定存在幻觉",
                 {F("reason", verdict->reason), F("conversation_id", t.req.conversation_id)});
    t.stream->Frame(frameOf({{"type", "ai_caution"}, {"reason", verdict->reason}}));
  }
}

// Review, memory extraction, summary and long-term memory, in that order.
void ChatLiteHandler::afterPlainAnswer(net::Request& c, const Context& call_ctx, const PlainTurn& t,
                                       const PlainAnswer& a) {
  const std::string& conv = t.req.conversation_id;
  const std::string& user_message = t.req.message;
  const std::string& answer = a.out.answer;
  reviewTurnAsync(call_ctx, t.user_id, t.request_id, user_message, answer, conv);
  if (extraction_queue_ && !answer.empty()) {
    auto st = extraction_queue_->Submit({.conversation_id = conv,
                                         .messages = {user_message, answer},
                                         .user_id = "lite-admin",
                                         .tenant_id = "default"});
    if (!st) logger_.Warn("记忆异步提取提交失败", {F("conversation_id", conv), logging::Err(st.error())});
  }
  maybeEmitSummaryUpdate(c, conv, user_message, answer);
  if (mem_manager_) {
    auto [mctx, mcancel] =
        WithTimeout(middleware::WithMemoryOwner(call_ctx, "default", "lite-admin"), std::chrono::seconds(10));
    CancelGuard guard(mcancel);
    if (auto st = mem_manager_->StoreConversation(mctx, conv, "lite-admin", user_message, answer); !st) {
      logger_.Warn("StoreConversation 失败", {F("conversation_id", conv), logging::Err(st.error())});
    }
  }
}

}  // namespace tovarin::chat::handler
