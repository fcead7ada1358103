#include <fmt/format.h>

#include <iterator>
#include <optional>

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
  if (auto st = w.Flush(); !st) {
    logger_.Error("ResponseWriter 不支持 Flusher", {logging::Err(st.error())});
    cancel();
    return;
  }
  bool done = false;
  std::string batch;
  while (auto piece = stream->Receive()) {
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
      Json ev = Json::object();
      ev["content"] = p->content;
      ev["done"] = p->done;
      ev["provider"] = p->provider;
      fmt::format_to(std::back_inserter(batch), "data: {}\n\n", ev.dump());
      done = p->done;
    } while ((p = stream->TryReceive()));
    if (!batch.empty()) {
      (void)w.Write(batch);
      (void)w.Flush();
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
