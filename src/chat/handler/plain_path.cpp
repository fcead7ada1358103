// The plain answer path: one model call without tools, its message list,
// the streamed relay, the synchronous answer told as a stream, and the
// answer as one JSON object.
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_blocks.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/text_tool_calls.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Rows asked for in one query, well above the window of 40, because the rows of the current turn
// are taken out before the window is cut.
constexpr int64_t kPlainHistoryLimit = 200;
constexpr size_t kPlainHistoryWindow = 40;
// Bounds emitSyncChatSSE and chatNonStreamJSON. The same context goes on to the persist calls, so
// the 60 seconds cover the model call and the save after it together.
constexpr auto kSyncCallTimeout = std::chrono::seconds(60);

// The total is computed here from the two counts. buildChatDonePayload adds the cache reads as a
// field of their own, outside this sum.
SortedJson usageJson(int64_t in, int64_t out) {
  SortedJson u = SortedJson::object();
  u["prompt_tokens"] = in;
  u["completion_tokens"] = out;
  u["total_tokens"] = in + out;
  return u;
}

// Gives nullopt when both counts are below 1, so a provider that reports nothing is saved as
// having no usage instead of zeros. One count is enough: 0 in and 5 out gives a record with total
// 5. The model field carries the provider string.
std::optional<persistUsage> usageOf(const llm::ChatResponse& resp) {
  if (resp.input_tokens < 1 && resp.output_tokens < 1) return std::nullopt;
  return persistUsage{.model = resp.provider,
                      .prompt_tokens = resp.input_tokens,
                      .completion_tokens = resp.output_tokens,
                      .total_tokens = resp.input_tokens + resp.output_tokens};
}

// Takes the last message whatever its role, so it relies on the request ending with the user's
// question, the order buildSystemMessagesForNonFC produces. An empty list gives an empty string.
std::string lastUserMessage(const llm::ChatRequest& req) {
  return req.messages.empty() ? std::string() : req.messages.back().content;
}

// cache_control has to be carried over, or the cached blocks would reach the model as ordinary
// messages.
llm::ChatMessage systemChatMessage(const fc::FCMessage& m) {
  return llm::ChatMessage{.role = m.role, .content = m.content, .cache_control = m.cache_control};
}

llm::ChatMessage historyChatMessage(const Message& m) {
  llm::ChatMessage out{.role = m.role, .content = m.content, .tool_call_id = m.tool_call_id};
  // Copied by value on purpose: the type is set and the call moved without touching the caller's
  // history. Whatever type the client sent is overwritten with "function".
  for (llm::ToolCall call : m.tool_calls) {
    call.type = "function";
    out.tool_calls.push_back(std::move(call));
  }
  return out;
}

}  // namespace

// With 3 tokens in, 4 out and 1 read from cache, total_tokens is 7 and cache_read_tokens 1. The
// "dag" route adds task fields; on other routes those keys are absent, not null.
SortedJson buildChatDonePayload(const std::string& session_id, const std::string& content,
                                const std::string& route_type, int64_t input_tokens, int64_t output_tokens,
                                int64_t cache_read_tokens, const std::string& provider) {
  SortedJson usage = usageJson(input_tokens, output_tokens);
  usage["cache_read_tokens"] = cache_read_tokens;
  SortedJson done = SortedJson::object();
  done["type"] = "done";
  done["session_id"] = session_id;
  done["content"] = content;
  done["token_usage"] = usage;
  done["provider"] = provider;
  done["route_type"] = route_type;
  if (route_type == "dag") {
    // The id is "dag-" plus the first 8 characters of a fresh UUID, 12 characters in all, and
    // differs on each call. The status, progress and steps below are constants, not measurements.
    done["task_id"] = "dag-" + NewUUID().substr(0, 8);
    done["status"] = "running";
    done["progress"] = 0.5;
    SortedJson steps = SortedJson::array();
    steps.push_back({{"id", "step-1"}, {"title", "需求理解"}, {"status", "completed"}});
    steps.push_back({{"id", "step-2"}, {"title", "任务拆解"}, {"status", "running"}});
    steps.push_back({{"id", "step-3"}, {"title", "结果汇总"}, {"status", "pending"}});
    done["steps"] = steps;
  }
  return done;
}

// A plain, case-sensitive substring search. Markers such as "<tool_call" are left open so that a
// tag with attributes matches too; an answer that merely quotes a marker also counts.
bool containsToolProtocolText(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "[TOOL_CALL]", "[/TOOL_CALL]", "<tool_call", "</tool_call", "<function=", "<parameter=", "</parameter>",
      "<longcat_tool_call>", "</longcat_tool_call>"};
  for (std::string_view m : kMarkers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Returns the text and whether it can be shown. Text without a marker comes back byte for byte,
// outer blanks included, and even an empty one counts as usable.
std::pair<std::string, bool> sanitizeNonStreamAssistantContent(std::string_view content) {
  if (!containsToolProtocolText(content)) return {std::string(content), true};
  // Tagged calls are removed first, then the plain-text forms from what is left.
  const std::string stripped = fc::StripPlainTextToolCalls(fc::StripToolCalls(content));
  std::string kept;
  // Second pass for fragments the strippers left, such as a lone closing tag: a line that still
  // holds a marker is dropped whole. Kept lines are trimmed and blank ones skipped, so "a\n\n  b"
  // becomes "a\nb".
  for (const std::string& line : Split(stripped, "\n")) {
    std::string t = TrimSpace(line);
    if (t.empty() || containsToolProtocolText(t)) continue;
    kept += t;
    kept += '\n';
  }
  std::string out = TrimSpace(kept);
  // Nothing but protocol text was there. The false lets the caller report an error instead of
  // sending a blank answer.
  if (out.empty()) return {"", false};
  return {out, true};
}

// Builds the list in a fixed order: system blocks, date line, history, user message. The blocks
// come from the frozen snapshot when its signatures still match, and are otherwise built anew.
std::vector<llm::ChatMessage> ChatLiteHandler::buildSystemMessagesForNonFC(const Context& ctx, const chatRequest& req,
                                                                           const std::string& system_prompt,
                                                                           const std::string& account_id) {
  const std::string& conv = req.conversation_id;
  fc::FCLoopConfig cfg;
  // If no model is resolved, cfg.model keeps its default and the build goes on; that value then
  // enters the signature and the prefix key.
  if (auto model = modelResolver().resolveModelForChatRequest(
          ctx, {.message = req.message, .tools_enabled = req.tools_enabled, .model = req.model, .images = req.images})) {
    cfg.model = *model;
  }
  const bool freezing = freeze_snapshot_enabled_ && prompt_snapshot_mgr_;
  // Stays null when freezing is off, so the next line then builds the blocks. With a snapshot in
  // hand the build is put off, which saves its searches if the snapshot proves valid.
  SnapshotPtr frozen = freezing ? prompt_snapshot_mgr_->GetFrozen(conv) : nullptr;
  std::vector<fc::FCMessage> msgs;
  if (!frozen) msgs = buildPromptBlocks1to5(ctx, req, cfg, system_prompt, account_id);
  if (freezing) {
    const std::string model_sig = computeModelSignature(cfg.model);
    // The input is these two fixed names, whatever tools the runner offers.
    const std::string tools_sig = computeToolsSignature({"spawn_worker", "ask_clarification"});
    if (!frozen) {
      // Freeze may return null; the log line then shows an empty hash and the turn goes on with
      // msgs.
      SnapshotPtr snap = prompt_snapshot_mgr_->Freeze(conv, msgs, model_sig, tools_sig);
      logger_.Info("P1-WIRING freeze snapshot: miss/freeze (non-FC first round)",
                   {F("session_id", conv), F("model_sig", model_sig), F("frozen_blocks", msgs.size()),
                    F("content_hash", snap ? snap->ContentHash : std::string())});
    } else if (prompt_snapshot_mgr_->IsFrozen(conv, model_sig, tools_sig, frozen->ContentHash)) {
      // A copy, since the snapshot is shared. The block builder, which normally fills the
      // stable-prefix cache, did not run, so the next call fills it from the frozen messages.
      msgs = *frozen->GetSystemMessages();
      setStablePrefixCacheFromFrozen(cfg.model, msgs, account_id);
      logger_.Info("P1-WIRING freeze snapshot: hit (non-FC path)",
                   {F("session_id", conv), F("model_sig", model_sig), F("frozen_blocks", msgs.size())});
    } else {
      // The snapshot no longer fits, for instance after a change of model: build again and freeze
      // the new blocks under the same conversation.
      msgs = buildPromptBlocks1to5(ctx, req, cfg, system_prompt, account_id);
      SnapshotPtr snap = prompt_snapshot_mgr_->Freeze(conv, msgs, model_sig, tools_sig);
      logger_.Info("P1-WIRING freeze snapshot: miss/freeze (non-FC fallback)",
                   {F("session_id", conv), F("model_sig", model_sig), F("frozen_blocks", msgs.size()),
                    F("content_hash", snap ? snap->ContentHash : std::string())});
    }
  } else if (prompt_side_) {
    msgs = prompt_side_->applyPrefixCache(conv, std::move(msgs));
  }

  std::vector<llm::ChatMessage> out;
  out.reserve(msgs.size() + 2);
  for (const auto& m : msgs) out.push_back(systemChatMessage(m));
  // Kept apart from the blocks and without cache_control, because it changes daily while the
  // blocks before it should stay the same.
  out.push_back(llm::ChatMessage{.role = "system", .content = buildDateHeader()});

  // History sent by the client takes precedence and the repository is not asked. An empty client
  // history falls through to the stored one.
  if (req.context && !req.context->history.empty()) {
    for (const auto& m : req.context->history) out.push_back(historyChatMessage(m));
  } else if (message_repo_ && !conv.empty()) {
    auto listed = message_repo_->ListBySession(ctx, conv, kPlainHistoryLimit, 0);
    if (!listed) {
      // A failed read costs the model its history but not the user the answer.
      logger_.Warn("TP-CHAT-HISTORY: 加载会话历史失败（降级无历史）",
                   {F("conversation_id", conv), logging::Err(listed.error())});
    } else {
      // The question is appended below from req, so rows already stored for this turn must go, or
      // the model would see it twice.
      std::vector<ports::MessageEntry> entries = withoutTurnRows(std::move(*listed), chatTurnFromContext(ctx));
      // Erases from the front, where the oldest entries are: of 57 entries the first 17 go and 40
      // remain. The cut comes before assembly, so it counts stored entries, not messages.
      if (entries.size() > kPlainHistoryWindow) entries.erase(entries.begin(), entries.end() - kPlainHistoryWindow);
      for (auto& m : assembleHistoryMessages(entries)) out.push_back(std::move(m));
    }
  }
  // Must stay last, since lastUserMessage reads the question from the end of the list.
  out.push_back(llm::ChatMessage{.role = "user", .content = req.message, .images = req.images});
  return out;
}

// Relays pieces until the stream ends, an error piece comes or a piece says done. Failures are
// returned in the outcome beside the text received so far; no closing frame is written here, so
// that is left to the caller.
streamOutcome ChatLiteHandler::handleChatStream(const Context& ctx, const FrameWriter& write, llm::StreamReceiver& rx,
                                                const std::optional<chatTurn>& turn) {
  streamOutcome out;
  // Starts the interval now, so the first save is throttled like the later ones.
  progressThrottle throttle{.saved_at = clock_->SteadyNow()};
  // Hands over the whole answer so far, not the new part. Without a turn there is no row to update
  // and nothing is saved.
  auto save_progress = [&](bool force) {
    if (!turn) return;
    if (throttle.Take(out.answer.size(), clock_->SteadyNow(), force)) upsertAssistantProgress(*turn, out.answer);
  };
  while (auto piece = rx.Receive(ctx)) {
    // Leaves before the frame is written, so the client gets no chunk for the error piece.
    if (!piece->error.ok()) {
      out.error = piece->error;
      break;
    }
    out.answer += piece->content;
    if (!piece->reasoning.empty()) out.reasoning += piece->reasoning;
    SortedJson frame = SortedJson::object();
    frame["type"] = "chunk";
    frame["content"] = piece->content;
    frame["provider"] = piece->provider;
    frame["done"] = piece->done;
    write(frame);
    save_progress(false);
    // The last named provider wins; a closing piece without one does not wipe it.
    if (!piece->provider.empty()) out.provider = piece->provider;
    if (piece->done) {
      // Usage is taken from the closing piece alone, so a stream that breaks off leaves it unset.
      out.usage = piece->token_usage;
      break;
    }
  }
  // Receive also comes back empty when the context ends. Without this check a cancelled answer
  // would pass for a complete one; an error from the stream itself keeps precedence.
  if (out.error.ok() && ctx.Done()) out.error = ctx.Err();
  // Forced, so the text since the last throttled save is stored on errors and cancellation too.
  save_progress(true);
  return out;
}

// Tells one blocking answer as a stream: a single chunk already marked done, the done payload,
// then the end marker. A failed call writes an error frame and returns before anything is saved
// and without the marker.
void ChatLiteHandler::emitSyncChatSSE(const Context& ctx, const FrameWriter& write,
                                      const std::function<void(std::string_view)>& write_text,
                                      const std::string& request_id, const llm::ChatRequest& req,
                                      const std::string& route_type, const std::string& conversation_id,
                                      const std::optional<chatTurn>& turn, const std::string& user_id) {
  // The request's values without its end: a client leaving does not drop
  // the answer.
  auto [call_ctx, cancel] = WithTimeout(Context::Merge(ProcessTasks().context(), ctx), kSyncCallTimeout);
  CancelGuard guard(cancel);
  auto resp = router_->Chat(call_ctx, req);
  if (!resp) {
    logger_.Error("Chat 同步降级调用失败", {F("request_id", request_id), logging::Err(resp.error())});
    write(SortedJson{{"type", "error"}, {"content", "LLM 调用失败: " + resp.error().message()}});
    return;
  }
  write(SortedJson{{"type", "chunk"}, {"content", resp->content}, {"provider", resp->provider}, {"done", true}});
  write(buildChatDonePayload(conversation_id, resp->content, route_type, resp->input_tokens, resp->output_tokens,
                             resp->cache_read_tokens, resp->provider));
  if (turn) persistTurnFinal(call_ctx, *turn, "done", resp->content, "", std::nullopt, "");
  reviewTurnAsync(call_ctx, user_id, request_id, lastUserMessage(req), resp->content, conversation_id);
  // Comes last, after the final save has been attempted, so a client that closes at the marker
  // does not cut in ahead of it.
  write_text(kDoneMarker);
}

void ChatLiteHandler::chatNonStreamJSON(net::Request& c, const std::string& request_id, const llm::ChatRequest& req,
                                        const std::string& route_type, const std::string& conversation_id) {
  // As in emitSyncChatSSE, the request's values are kept but not its end, so the answer is still
  // saved when the client has left.
  Context base = Context::Merge(ProcessTasks().context(), c.Context());
  base = llmctx::WithRoute(base, "chat_nonstream");
  base = llmctx::WithAttribution(base, request_id, conversation_id);
  auto [ctx, cancel] = WithTimeout(base, kSyncCallTimeout);
  CancelGuard guard(cancel);
  auto resp = router_->Chat(ctx, req);
  // Returns before the persist calls, so a failed call stores neither question nor answer from
  // here.
  if (!resp) {
    logger_.Error("Chat 同步调用失败", {F("request_id", request_id), logging::Err(resp.error())});
    response::ErrorResponse(c, 500, 50001, "LLM 调用失败: " + resp.error().message());
    return;
  }
  // From here on the cleaned text is used for the save, the review and the reply, so that stored
  // and shown answers agree.
  auto [content, usable] = sanitizeNonStreamAssistantContent(resp->content);
  if (!usable) {
    // Logs the length of the raw answer, not its text. Nothing is persisted for an unusable
    // answer.
    logger_.Warn("非流式出口检测到不可清洗的工具调用协议文本",
                 {F("request_id", request_id), F("content_len", static_cast<int64_t>(resp->content.size()))});
    response::ErrorResponse(c, 500, 50001, "回复生成异常：模型输出格式不符；请重试或更换模型");
    return;
  }
  const std::optional<persistUsage> usage = usageOf(*resp);
  // The turn is read from the request's own context. With one, its assistant row is completed;
  // without one, question and answer are stored together.
  if (auto turn = chatTurnFromContext(c.Context())) {
    persistTurnFinal(ctx, *turn, "done", content, "", usage, "");
  } else {
    persistMessages(ctx, conversation_id, lastUserMessage(req), content, "", usage, "");
  }
  reviewTurnAsync(ctx, middleware::GetUserID(c), request_id, lastUserMessage(req), content, conversation_id);
  SortedJson body = SortedJson::object();
  body["content"] = content;
  body["provider"] = resp->provider;
  body["request_id"] = request_id;
  body["token_usage"] = usageJson(resp->input_tokens, resp->output_tokens);
  body["route_type"] = route_type;
  c.JSON(200, ToOrdered(body));
}

}  // namespace tovarin::chat::handler
