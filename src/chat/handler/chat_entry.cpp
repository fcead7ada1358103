// POST /api/v1/chat: the checks before the stream, the stream's opening,
// replay of a repeated turn, the turn rows, the safety screen, the model
// request, and the plain streamed turn (one model call without tools).
#include <condition_variable>

#include "chat/handler/chat_lite_handler.hpp"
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

constexpr std::string_view kHeartbeatFrame = "data: {\"type\":\"heartbeat\"}\n\n";
constexpr std::string_view kDoneMarker = "data: [DONE]\n\n";

// The turn's one stream: every frame (of the request task and of the
// heartbeat) is written whole, followed by its padding, under one lock.
// Without a stream nothing is written; once the handler returned the
// writer is inert.
class TurnStream {
 public:
  explicit TurnStream(std::shared_ptr<net::SseWriter> w) : w_(std::move(w)) {}
  bool Open() const { return w_ != nullptr; }
  void Frame(const SortedJson& frame) {
    if (!w_) return;
    std::string text = "data: " + DumpEscaped(frame) + "\n\n";
    std::lock_guard lock(mu_);
    (void)w_->WriteRaw(text);
    flushWithPadding(w_.get());
  }
  void Text(std::string_view text) {
    if (!w_) return;
    std::lock_guard lock(mu_);
    (void)w_->WriteRaw(text);
    flushWithPadding(w_.get());
  }

 private:
  std::shared_ptr<net::SseWriter> w_;
  std::mutex mu_;
};

// The heartbeat task's stop signal and its end, so the request can stop it
// and wait for it before returning.
struct HeartbeatState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool finished = false;
  CancelFunc cancel;

  void Stop() {
    std::unique_lock lock(mu);
    stop = true;
    if (cancel) cancel();
    cv.wait(lock, [this] { return finished; });
  }
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
};

// Scope guard: runs fn when the scope ends, whatever the way out.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (!fn_) return;
    try {
      fn_();
    } catch (...) {
    }
  }

 private:
  std::function<void()> fn_;
};

bool turnStatusIsTerminal(const std::string& status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

// floor(2 × code points / 5) + 1; 0 for empty text.
int64_t estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  return 2 * RuneCount(text) / 5 + 1;
}

SortedJson frameOf(std::initializer_list<std::pair<const std::string, SortedJson>> kv) {
  SortedJson j = SortedJson::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

constexpr std::string_view kRefusalHead = "抱歉，这个请求已被安全策略拦截，无法执行。\n\n拦截原因：";
constexpr std::string_view kRefusalTail =
    "\n\n这类操作（删除文件、执行危险命令、访问系统敏感区域等）可能造成不可逆的数据丢失或安全风险，"
    "出于安全考虑我不会执行。\n\n如果你有实际需求，可以告诉我具体目标，我会帮你用安全、可控的方式达成"
    "（例如改用受限的沙箱命令，或仅解释该操作会产生的效果而不实际执行）。";

}  // namespace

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
}  // namespace

void ChatLiteHandler::Chat(net::Request& c) {
  // 1. The router.
  const std::string request_id = middleware::GetRequestID(c);
  if (!router_) {
    response::ErrorResponse(c, 503, 50001, "LLM Provider 未配置，请设置 LLM_API_KEY 环境变量");
    return;
  }
  // 2. The body.
  auto parsed = ops_->parseChatRequest(c);
  if (!parsed) {
    response::ErrorResponse(c, 400, 40001, "请求参数错误: " + parsed.error().message());
    return;
  }
  chatRequest req = std::move(*parsed);
  // 3. The conversation.
  if (req.conversation_id.empty()) {
    req.conversation_id = NewUUID();
    logger_.Debug("自动生成 conversation_id", {F("conversation_id", req.conversation_id)});
  }
  // 4. Prompt injection, on the message as typed (attachment text is
  // screened by the safety filter instead).
  if (auto [hit, pattern] = security::CheckPromptInjection(req.message); hit) {
    logger_.Warn(
        "audit: prompt injection blocked",
        {F("event", "prompt_injection_blocked"), F("pattern", pattern), F("tenant_id", middleware::GetTenantID(c)),
         F("user_id", middleware::GetUserID(c)), F("request_id", request_id), F("conversation_id", req.conversation_id),
         F("client_ip", c.ClientIP()), F("message_len", static_cast<int64_t>(req.message.size()))});
    response::ErrorResponse(c, 422, 42200, "输入包含潜在的 prompt 注入特征，请求已被拦截 (pattern=" + pattern + ")");
    return;
  }
  // 5. Attachments.
  if (!req.attachments.empty() && file_store_) {
    auto [text, images] = ops_->buildAttachmentContext(c.Context(), req.attachments);
    if (!text.empty()) req.message += text;
    req.images = std::move(images);
  }
  // 6. The model.
  fc::TurnModelResolver resolver({.router = router_,
                                  .catalogue = model_router_,
                                  .provider_fallback = provider_fallback_,
                                  .model_repo = model_repo_,
                                  .default_model = default_model_,
                                  .logger = logger_});
  auto resolved = resolver.resolveModelForChatRequest(
      c.Context(),
      {.message = req.message, .tools_enabled = req.tools_enabled, .model = req.model, .images = req.images});
  if (!resolved) {
    logger_.Warn("W5-D16-R1: 用户指定模型校验失败",
                 {F("model", req.model), F("request_id", request_id), logging::Err(resolved.error())});
    response::ErrorResponse(c, 400, 40001, resolved.error().message());
    return;
  }
  // 7. The stream.
  const bool stream_mode = !req.stream.has_value() || *req.stream;
  std::shared_ptr<net::SseWriter> sse;
  if (stream_mode) {
    c.Header("X-Accel-Buffering", "no");
    sse = c.StartSSE();
  }
  auto stream = std::make_shared<TurnStream>(sse);
  stream->Text(kHeartbeatFrame);
  // 8. The turn's request id.
  std::string turn_request_id = !req.request_id.empty() ? req.request_id : request_id;
  if (turn_request_id.empty()) turn_request_id = NewUUID();
  c.Set("tovarin_turn_request_id", turn_request_id);
  c.SetContext(c.Context().WithValue(turnRequestIDKey(), turn_request_id));
  // 9. Replay of a turn already run.
  if (auto found = ops_->findTurnByRequestID(c, turn_request_id); found.found) {
    logger_.Info("TP-TURN-STATE A5: request_id 幂等命中，回放已存内容",
                 {F("request_id", turn_request_id), F("status", found.status)});
    if (stream->Open()) {
      SortedJson frame =
          frameOf({{"content", found.content}, {"request_id", turn_request_id}, {"status", found.status}});
      if (turnStatusIsTerminal(found.status)) {
        frame["type"] = "done";
        frame["idempotent"] = true;
      } else {
        frame["type"] = "turn_in_progress";
      }
      stream->Frame(frame);
      stream->Text(kDoneMarker);
    }
    return;
  }
  // 10. The turn rows; every way out from here finalises them.
  std::optional<chatTurn> turn = ops_->persistTurnStart(c, req.conversation_id, req.message, turn_request_id);
  auto ops = ops_;
  Deferred finalize([ops, turn] {
    if (turn) ops->finalizeTurnOnExit(*turn);
  });
  if (turn) {
    c.Set("tovarin_chat_turn", *turn);
    c.SetContext(c.Context().WithValue(chatTurnKey(), *turn));
    stream->Frame(frameOf({{"type", "turn_start"},
                           {"request_id", turn->request_id},
                           {"session_id", req.conversation_id},
                           {"message_id", turn->user_msg_id},
                           {"assistant_message_id", turn->assistant_msg_id},
                           {"status", "pending"}}));
  }
  // 11. The safety screen.
  if (safety_filter_) {
    auto checked = safety_filter_->Check(c.Context(), req.message);
    if (!checked) {
      logger_.Error("SafetyFilter 异常", {F("request_id", request_id), logging::Err(checked.error())});
    } else {
      logger_.Info("SafetyFilter 检查结果", {F("blocked", checked->blocked), F("block_reason", checked->block_reason)});
      if (checked->blocked) {
        std::string refusal = std::string(kRefusalHead) + checked->block_reason + std::string(kRefusalTail);
        stream->Frame(frameOf({{"type", "chunk"}, {"content", refusal}}));
        stream->Frame(frameOf({{"type", "done"}, {"content", refusal}}));
        stream->Text(kDoneMarker);
        return;
      }
    }
  }
  // 12. The plain path's model request, prepared for every turn.
  const std::string system_prompt = req.context ? req.context->system_prompt : std::string();
  std::string account_id = middleware::GetAccountID(c);
  if (account_id.empty()) account_id = "lite-admin";
  const std::string user_id = middleware::GetUserID(c);
  auto messages = ops_->buildSystemMessagesForNonFC(c.Context(), req, system_prompt, user_id, account_id);
  llm::ChatRequest llm_req = buildChatLLMRequest(std::move(messages), req, *resolved);
  resolveTaskModel(llm_req, req, logger_);
  if (llm_req.model.empty()) {
    if (auto models = router_->ListModels(c.Context()); models && !models->empty()) {
      llm_req.model = models->front().name;
      logger_.Info("默认模型 fallback", {F("model", llm_req.model)});
    }
  }
  // 13. The path.
  logger_.Info("FC 循环入口检查",
               {F("tools_enabled_requested", req.tools_enabled), F("tools_enabled_effective", req.tools_enabled),
                F("toolRunner_nil", tool_runner_ == nullptr), F("router_nil", router_ == nullptr)});
  if (req.tools_enabled && tool_runner_ && router_) {
    // 14. The tool-calling turn writes everything else itself.
    logger_.Info("进入 FC 循环路径", {F("request_id", request_id)});
    Context ctx = llmctx::WithAgentConversationID(c.Context(), req.conversation_id);
    if (spawn_guard_) ctx = spawn_guard_(ctx);
    c.SetContext(ctx);
    ops_->chatWithFCLoop(c, request_id, req, "chat");
    return;
  }
  // 15. The plain path.
  logger_.Info("走普通 ChatStream 路径", {F("request_id", request_id)});
  PlainTurn t{.request_id = request_id,
              .req = std::move(req),
              .llm_req = std::move(llm_req),
              .stream = stream,
              .stream_mode = stream_mode,
              .turn = turn,
              .user_id = user_id};
  plainStreamTurn(c, t);
}

void ChatLiteHandler::plainStreamTurn(net::Request& c, PlainTurn& t) {
  const std::string& conv = t.req.conversation_id;
  const std::string& user_message = t.req.message;
  // 1. No stream asked for: one JSON answer.
  if (!t.stream_mode) {
    ops_->chatNonStreamJSON(c, t.request_id, t.llm_req, "chat", conv);
    return;
  }
  auto stream = t.stream;
  FrameWriter write = [stream](const SortedJson& frame) { stream->Frame(frame); };
  auto write_text = [stream](std::string_view text) { stream->Text(text); };
  // 3. The call outlives the client: the request's values, without its
  // cancellation; only the process's task group ends it.
  Context call_ctx = Context::Merge(ProcessTasks().context(), c.Context());
  call_ctx = llmctx::WithRoute(call_ctx, "chat");
  call_ctx = llmctx::WithRequestID(call_ctx, t.request_id);
  call_ctx = llmctx::WithConversationID(call_ctx, conv);
  call_ctx = llmctx::WithUserMessage(call_ctx, user_message);
  if (std::string fp = c.GetHeader("X-Fingerprint"); !fp.empty()) call_ctx = llmctx::WithFingerprint(call_ctx, fp);

  // 4. Start the stream, once more on the local model for a plain failure.
  const std::string local_model = llm::agent::LocalFallbackModel();
  auto fallbackStartError = [](const Error& err) {
    return IsError(err, llm::errStreamNotSupported()) || IsError(err, llm::ErrAllProvidersUnavailable());
  };
  bool fallback_tried = false;
  auto rx = router_->ChatStream(call_ctx, t.llm_req);
  if (!rx && !fallbackStartError(rx.error()) && !local_model.empty() && local_model != t.llm_req.model) {
    t.llm_req.model = ops_->offlineFallbackSwitch(t.llm_req.model, local_model, "called_failed");
    fallback_tried = true;
    rx = router_->ChatStream(call_ctx, t.llm_req);
  }
  // 5. Still no stream.
  if (!rx) {
    if (fallbackStartError(rx.error())) {
      logger_.Info("ChatStream 不可用，降级为同步调用", {F("request_id", t.request_id), logging::Err(rx.error())});
      ops_->emitSyncChatSSE(call_ctx, write, write_text, t.request_id, t.llm_req, "chat", conv, t.turn);
      return;
    }
    logger_.Error("ChatStream 启动失败", {F("request_id", t.request_id), logging::Err(rx.error())});
    bool local = ops_->actualTargetIsLocal(fallback_tried, t.llm_req.model);
    write(frameOf({{"type", "error"}, {"content", ops_->offlineAwareErrContent(local, rx.error())}}));
    return;
  }

  // 6. The heartbeat, stopped and waited for before the request returns.
  auto beat = std::make_shared<HeartbeatState>();
  auto clock = clock_;
  auto started = ProcessTasks().Go("chat-heartbeat", [beat, stream, clock](const Context& group_ctx) {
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
  });
  if (!started) beat->Finish();
  Deferred stop_beat([beat] { beat->Stop(); });

  // 7. Relay the stream.
  streamOutcome out = ops_->handleChatStream(call_ctx, write, *rx, t.turn);
  // 8. Broken before any text: once more on the local model.
  if (!out.error.ok() && out.answer.empty() && !local_model.empty() && local_model != t.llm_req.model) {
    t.llm_req.model = ops_->offlineFallbackSwitch(t.llm_req.model, local_model, "called_failed");
    fallback_tried = true;
    rx->Drop();
    if (auto retry = router_->ChatStream(call_ctx, t.llm_req))
      out = ops_->handleChatStream(call_ctx, write, *retry, t.turn);
  }
  // 9. Broken: one error frame, no end marker.
  if (!out.error.ok()) {
    bool local = ops_->actualTargetIsLocal(fallback_tried, t.llm_req.model);
    write(frameOf({{"type", "error"}, {"content", ops_->offlineAwareErrContent(local, out.error)}}));
    return;
  }
  // 10. Token counts.
  int64_t input_tokens = 0, output_tokens = 0, cache_read = 0;
  std::optional<persistUsage> stored_usage;
  if (out.usage) {
    input_tokens = out.usage->prompt_tokens;
    output_tokens = out.usage->completion_tokens;
    cache_read = out.usage->cache_read_tokens;
    if (out.usage->prompt_tokens >= 1 || out.usage->completion_tokens >= 1 || out.usage->total_tokens >= 1) {
      stored_usage = persistUsage{.model = out.provider,
                                  .prompt_tokens = out.usage->prompt_tokens,
                                  .completion_tokens = out.usage->completion_tokens,
                                  .total_tokens = out.usage->total_tokens};
    }
  } else {
    input_tokens = estimateTokens(user_message);
    output_tokens = estimateTokens(out.answer);
  }
  // 11. The answer judge.
  bool grounding = ops_->hasJudgeGrounding(call_ctx);
  judgeDecision decision = ops_->shouldRunJudge(user_message, out.answer, grounding);
  if (llm_judge_ && !out.answer.empty() && decision.run) {
    auto contexts = ops_->buildJudgeContexts(call_ctx);
    auto [jctx, jcancel] = WithTimeout(call_ctx, std::chrono::seconds(5));
    CancelGuard jguard(jcancel);
    auto verdict = llm_judge_->Judge(jctx, user_message, contexts, ops_->buildJudgeInput(out.answer, decision));
    if (verdict && verdict->hallucination) {
      logger_.Warn("LLMJudge(直答) 判定存在幻觉", {F("reason", verdict->reason), F("conversation_id", conv)});
      write(frameOf({{"type", "ai_caution"}, {"reason", verdict->reason}}));
    }
  }
  // 12. The done frame.
  write(ops_->buildChatDonePayload(conv, out.answer, "chat", input_tokens, output_tokens, cache_read, out.provider));
  // 13. Storage.
  if (t.turn) {
    ops_->persistTurnFinal(call_ctx, *t.turn, "done", out.answer, out.reasoning, stored_usage, "");
  } else {
    ops_->persistMessages(call_ctx, conv, user_message, out.answer, out.reasoning, stored_usage, "");
  }
  // 14. Title.
  ops_->maybeEmitTitleUpdate(call_ctx, conv, user_message, out.answer, write);
  // 15. Review, on its own task with copies.
  if (reviewer_) {
    ReviewInput in{.user_id = t.user_id, .message = user_message, .response = out.answer, .session_id = conv};
    goBackground("chat-turn-reviewer", t.request_id, [reviewer = reviewer_, in, call_ctx](const Context&) {
      auto [rctx, rcancel] = WithTimeout(call_ctx, std::chrono::seconds(300));
      CancelGuard guard(rcancel);
      reviewer->ReviewTurn(rctx, in);
    });
  }
  // 16. Memory extraction.
  if (extraction_queue_ && !out.answer.empty()) {
    auto st = extraction_queue_->Submit({.conversation_id = conv,
                                         .messages = {user_message, out.answer},
                                         .user_id = "lite-admin",
                                         .tenant_id = "default"});
    if (!st) logger_.Warn("记忆异步提取提交失败", {F("conversation_id", conv), logging::Err(st.error())});
  }
  // 17. Summary.
  ops_->maybeEmitSummaryUpdate(call_ctx, conv, user_message, out.answer);
  // 18. Long-term memory.
  if (mem_manager_) {
    auto [mctx, mcancel] =
        WithTimeout(middleware::WithMemoryOwner(call_ctx, "default", "lite-admin"), std::chrono::seconds(10));
    CancelGuard guard(mcancel);
    if (auto st = mem_manager_->StoreConversation(mctx, conv, "lite-admin", user_message, out.answer); !st) {
      logger_.Warn("StoreConversation 失败", {F("conversation_id", conv), logging::Err(st.error())});
    }
  }
  // 19. The end marker.
  write_text(kDoneMarker);
}

}  // namespace tovarin::chat::handler
