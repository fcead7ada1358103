#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/model_router.hpp"

namespace tovarin::llm::handler {

namespace {

constexpr auto kSyncLimit = std::chrono::seconds(60);
constexpr auto kStreamLimit = std::chrono::seconds(120);
constexpr int kCodeFailed = 50001;

// Attribution for the usage ledger: request id, fingerprint and a short
// preview of the first message.
Context callContext(const Context& base, net::Request& c, const std::string& request_id, const ChatRequest& req) {
  Context ctx = llmctx::WithRequestID(base, request_id);
  if (auto fp = c.GetHeader("X-Fingerprint"); !fp.empty()) ctx = llmctx::WithFingerprint(ctx, fp);
  if (!req.messages.empty()) ctx = llmctx::WithContent(ctx, TruncateRunes(req.messages.front().content, 50));
  return ctx;
}

void writeEvent(net::ResponseWriter& w, std::string_view payload) {
  (void)w.Write(fmt::format("data: {}\n\n", payload));
}

// s as a JSON string, as the JSON library writes it (UTF-8 kept, invalid
// bytes replaced). Most pieces need no escaping and are copied as they are.
void appendJSONString(std::string& out, std::string_view s) {
  bool escape = false;
  bool high = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      escape = true;
      break;
    }
    high = high || c >= 0x80;
  }
  if (escape || (high && !ValidUTF8(s))) {
    out += Dump(Json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

// One piece as its event: the same text a JSON object of content, done and
// provider would dump to, written without building the object.
void appendPieceEvent(std::string& out, const StreamChunk& p) {
  out += "data: {\"content\":";
  appendJSONString(out, p.content);
  out += p.done ? ",\"done\":true,\"provider\":" : ",\"done\":false,\"provider\":";
  appendJSONString(out, p.provider);
  out += "}\n\n";
}

}  // namespace

void writeLLMSSEError(net::ResponseWriter& w, const Error& err, const logging::Logger*) {
  Json j = Json::object();
  j["error"] = err.message();
  writeEvent(w, j.dump());
}

void LLMLiteHandler::Chat(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  if (!router_) {
    response::ErrorResponse(c, 503, kCodeFailed, "LLM Provider 未配置，请设置 LLM_API_KEY 环境变量");
    return;
  }
  LLMChatRequest body;
  auto parsed = response::detail::ReadJSONBody(c);
  Status st = parsed ? response::detail::BindParsed(*parsed, body) : Status(Fail(parsed.error()));
  if (!st) {
    response::ErrorResponse(c, 400, response::ErrCodeBadRequest,
                            "请求参数错误: " + response::TranslateBindingError(st.error()));
    return;
  }
  ChatRequest req;
  req.model = body.model;
  req.messages = std::move(body.messages);
  req.max_tokens = body.max_tokens;
  if (body.stream) {
    chatStream(c, request_id, req);
  } else {
    chatSync(c, request_id, req);
  }
}

void LLMLiteHandler::chatSync(net::Request& c, const std::string& request_id, const ChatRequest& req) {
  auto [limited, cancel] = WithTimeout(c.Context(), kSyncLimit);
  auto ctx = callContext(llmctx::WithRoute(limited, "llm_handler"), c, request_id, req);
  auto resp = router_->Chat(ctx, req);
  cancel();
  if (!resp) {
    logger_.Error("LLM Chat 失败", {logging::Err(resp.error())});
    response::ErrorResponse(c, 500, kCodeFailed, "LLM 调用失败: " + resp.error().message());
    return;
  }
  Json data = Json::object();
  data["content"] = resp->content;
  data["model"] = resp->model;
  data["provider"] = resp->provider;
  data["input_tokens"] = resp->input_tokens;
  data["output_tokens"] = resp->output_tokens;
  response::SuccessResponse(c, data);
}

void LLMLiteHandler::chatStream(net::Request& c, const std::string& request_id, const ChatRequest& req) {
  auto [limited, cancel] = WithTimeout(c.Context(), kStreamLimit);
  auto ctx = callContext(limited, c, request_id, req);
  auto stream = router_->ChatStream(ctx, req);
  if (!stream) {
    cancel();
    logger_.Error("LLM ChatStream 启动失败", {logging::Err(stream.error())});
    response::ErrorResponse(c, 500, kCodeFailed, "LLM 流式调用失败: " + stream.error().message());
    return;
  }
  auto& w = c.Writer();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // The first flush sends the head. When a piece is already waiting (a
  // router that hands its stream over after the first piece), it leaves
  // with the head in one write; otherwise the head goes at once.
  bool head_sent = false;
  auto flush = [&]() -> bool {
    auto st = w.Flush();
    if (head_sent) return true;
    head_sent = true;
    if (!st) logger_.Error("ResponseWriter 不支持 Flusher", {logging::Err(st.error())});
    return st.has_value();
  };
  std::optional<StreamChunk> waiting = stream->TryReceive();
  if (!waiting && !flush()) {
    cancel();
    return;
  }
  bool done = false;
  std::string batch;
  while (auto piece = waiting ? std::exchange(waiting, std::nullopt) : stream->Receive()) {
    // Pieces that queued up while the last write went out leave in one
    // write: the same events, fewer system calls when the reader is behind.
    batch.clear();
    bool failed = false;
    std::optional<StreamChunk> p = std::move(piece);
    do {
      // After the finish piece nothing more is sent, but the stream is read
      // to its close so the usage that trails it still reaches the ledger.
      if (done) continue;
      if (!p->error.ok()) {
        failed = true;
        break;
      }
      appendPieceEvent(batch, *p);
      done = p->done;
    } while ((p = stream->TryReceive()));
    if (!batch.empty()) {
      (void)w.Write(batch);
      if (!flush()) {
        cancel();
        return;
      }
    }
    if (failed) {
      writeLLMSSEError(w, p->error, &logger_);
      (void)w.Flush();
      cancel();
      return;
    }
  }
  writeEvent(w, "[DONE]");
  (void)w.Flush();
  cancel();
}

}  // namespace tovarin::llm::handler
