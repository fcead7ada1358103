#include "chat/handler/turn_ops.hpp"

#include <chrono>

#include "chat/handler/sse_helpers.hpp"
#include "common/record.hpp"
#include "foundation/response/response.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::chat::handler {

using logging::F;

const ContextKey<std::string>& turnRequestIDKey() {
  static const ContextKey<std::string> key("tovarin_turn_request_id");
  return key;
}

const ContextKey<chatTurn>& chatTurnKey() {
  static const ContextKey<chatTurn> key("tovarin_chat_turn");
  return key;
}

std::optional<chatTurn> chatTurnFromContext(const Context& ctx) {
  if (const chatTurn* t = ctx.Value(chatTurnKey())) return *t;
  return std::nullopt;
}

namespace {

SortedJson usageJson(int64_t in, int64_t out) {
  SortedJson u = SortedJson::object();
  u["prompt_tokens"] = in;
  u["completion_tokens"] = out;
  u["total_tokens"] = in + out;
  return u;
}

std::optional<persistUsage> usageOf(const llm::ChatResponse& resp) {
  if (resp.input_tokens < 1 && resp.output_tokens < 1) return std::nullopt;
  return persistUsage{.model = resp.provider,
                      .prompt_tokens = resp.input_tokens,
                      .completion_tokens = resp.output_tokens,
                      .total_tokens = resp.input_tokens + resp.output_tokens};
}

}  // namespace

streamOutcome BasicChatTurnOps::handleChatStream(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                                                 llm::StreamReceiver& rx, const std::optional<chatTurn>& turn) {
  streamOutcome out;
  size_t saved_bytes = 0;
  auto saved_at = std::chrono::steady_clock::now();
  while (auto piece = rx.Receive(ctx)) {
    if (!piece->error.ok()) {
      out.error = piece->error;
      break;
    }
    out.answer += piece->content;
    out.reasoning += piece->reasoning;
    if (!piece->provider.empty()) out.provider = piece->provider;
    if (piece->token_usage) out.usage = piece->token_usage;
    SortedJson frame = SortedJson::object();
    frame["type"] = "chunk";
    frame["content"] = piece->content;
    frame["provider"] = piece->provider;
    frame["done"] = piece->done;
    write(frame);
    // The answer grows in its row as it streams, throttled.
    if (turn && out.answer.size() > saved_bytes) {
      auto now = std::chrono::steady_clock::now();
      if (out.answer.size() - saved_bytes >= kProgressSaveBytes || now - saved_at > kProgressSaveInterval) {
        store.upsertAssistantProgress(*turn, out.answer);
        saved_bytes = out.answer.size();
        saved_at = now;
      }
    }
    if (piece->done) break;
  }
  if (out.error.ok() && ctx.Done()) out.error = ctx.Err();
  return out;
}

void BasicChatTurnOps::chatNonStreamJSON(net::Request& c, TurnStorage& store, const std::string& request_id,
                                         const llm::ChatRequest& req, const std::string& route_type,
                                         const std::string& conversation_id) {
  auto [ctx, cancel] = WithTimeout(c.Context(), std::chrono::seconds(60));
  CancelGuard guard(cancel);
  auto resp = router_->Chat(ctx, req);
  if (!resp) {
    response::ErrorResponse(c, 500, 50001, "LLM 调用失败: " + resp.error().message());
    return;
  }
  SortedJson body = SortedJson::object();
  body["content"] = resp->content;
  body["provider"] = resp->provider;
  body["request_id"] = request_id;
  body["token_usage"] = usageJson(resp->input_tokens, resp->output_tokens);
  body["route_type"] = route_type;
  c.JSON(200, ToOrdered(body));
  Context keep = c.Context().WithoutCancel();
  if (auto turn = chatTurnFromContext(c.Context())) {
    store.persistTurnFinal(keep, *turn, "done", resp->content, "", usageOf(*resp), "");
  } else {
    store.persistMessages(keep, conversation_id, req.messages.empty() ? "" : req.messages.back().content, resp->content, "",
                    usageOf(*resp), "");
  }
}

void BasicChatTurnOps::emitSyncChatSSE(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                                       const std::function<void(std::string_view)>& write_text,
                                       const std::string& request_id, const llm::ChatRequest& req,
                                       const std::string& route_type, const std::string& conversation_id,
                                       const std::optional<chatTurn>& turn) {
  auto [call_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  CancelGuard guard(cancel);
  auto resp = router_->Chat(call_ctx, req);
  if (!resp) {
    logger_.Error("Chat 同步降级调用失败", {F("request_id", request_id), logging::Err(resp.error())});
    SortedJson frame = SortedJson::object();
    frame["type"] = "error";
    frame["content"] = "LLM 调用失败: " + resp.error().message();
    write(frame);
    return;
  }
  SortedJson chunk = SortedJson::object();
  chunk["type"] = "chunk";
  chunk["content"] = resp->content;
  chunk["provider"] = resp->provider;
  chunk["done"] = true;
  write(chunk);
  write(buildChatDonePayload(conversation_id, resp->content, route_type, resp->input_tokens, resp->output_tokens,
                             resp->cache_read_tokens, resp->provider));
  if (turn) {
    store.persistTurnFinal(ctx, *turn, "done", resp->content, "", usageOf(*resp), "");
  } else {
    store.persistMessages(ctx, conversation_id, req.messages.empty() ? "" : req.messages.back().content, resp->content, "",
                    usageOf(*resp), "");
  }
  write_text(kDoneMarker);
}

SortedJson BasicChatTurnOps::buildChatDonePayload(const std::string& session_id, const std::string& content,
                                                  const std::string& route_type, int64_t input_tokens,
                                                  int64_t output_tokens, int64_t cache_read_tokens,
                                                  const std::string& provider) {
  SortedJson usage = usageJson(input_tokens, output_tokens);
  usage["cache_read_tokens"] = cache_read_tokens;
  SortedJson done = SortedJson::object();
  done["type"] = "done";
  done["session_id"] = session_id;
  done["content"] = content;
  done["token_usage"] = usage;
  done["provider"] = provider;
  done["route_type"] = route_type;
  return done;
}

std::vector<llm::ChatMessage> BasicChatTurnOps::buildSystemMessagesForNonFC(const Context&, const chatRequest& req,
                                                                            const std::string& system_prompt,
                                                                            const std::string&, const std::string&) {
  std::vector<llm::ChatMessage> messages;
  if (!system_prompt.empty()) messages.push_back({.role = "system", .content = system_prompt});
  if (req.context) {
    for (const auto& h : req.context->history) messages.push_back({.role = h.role, .content = h.content});
  }
  messages.push_back({.role = "user", .content = req.message, .images = req.images});
  return messages;
}

std::string BasicChatTurnOps::offlineFallbackSwitch(const std::string& from, const std::string& to,
                                                    const std::string& trigger) {
  llm::agent::RecordOfflineFallback(from, to, trigger);
  logger_.Warn("R11-FIX-14R: 远端模型调用失败，回落本地模型重试（最多一次）",
               {F("from_model", from), F("to_model", to), F("trigger", trigger)});
  return to;
}

bool BasicChatTurnOps::actualTargetIsLocal(bool fallback_tried, const std::string& model) {
  if (fallback_tried) return true;
  std::string local = llm::agent::LocalFallbackModel();
  return !local.empty() && model == local;
}

std::string BasicChatTurnOps::offlineAwareErrContent(bool target_local, const Error&) {
  if (target_local) return "本地模型调用失败。请检查「模型管理」中本地模型端点是否可用后重试，或联网后使用远端模型。";
  return "对话调用失败，请重试。";
}

void BasicChatTurnOps::chatWithFCLoop(net::Request& c, const std::string& request_id, const chatRequest&,
                                      const std::string&) {
  // Not reached while no tool runner is set; answers plainly if it is.
  logger_.Error("工具调用路径未接入", {F("request_id", request_id)});
  response::ErrorResponse(c, 503, 50300, "工具调用路径未接入");
}

}  // namespace tovarin::chat::handler
