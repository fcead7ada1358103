/*
 * Translates completion requests into router requests, passes them to the shared router and
 * translates the answers back. The converters are stateless free functions, so they can be tested
 * without a router. The constructor accepts a null router, and the calls that need one then return
 * the fixed error. A stream takes a second hop: a task in the adapter's own group receives router
 * pieces, converts them and sends them on a new channel, so forwarding goes on after
 * StreamComplete has returned.
 */
#include "llm/router_llm_client.hpp"

#include "llm/model_router.hpp"

namespace tovarin::llm {

namespace {
const Error& errNoRouter() {
  static const Error e = Error::Sentinel("llm client adapter: router not configured");
  return e;
}
}  // namespace

RouterLLMClientAdapter::RouterLLMClientAdapter(std::shared_ptr<ModelRouter> router)
    : router_(std::move(router)), tasks_(std::make_unique<TaskGroup>("llm-client-stream")) {}

// Gives the forwarding tasks up to five seconds to finish and drops the result. The tasks capture
// only their two channel ends, not this adapter.
RouterLLMClientAdapter::~RouterLLMClientAdapter() {
  (void)tasks_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::shared_ptr<RouterLLMClientAdapter> NewRouterLLMClientAdapter(std::shared_ptr<ModelRouter> router) {
  return std::make_shared<RouterLLMClientAdapter>(std::move(router));
}

ChatRequest toRouterChatRequest(const ports::LLMRequest& req) {
  ChatRequest out;
  out.model = req.model;
  // Absent messages give an empty list, not an error.
  if (req.messages) {
    out.messages.reserve(req.messages->size());
    for (const auto& m : *req.messages) {
      ChatMessage cm;
      cm.role = m.role;
      cm.content = m.content;
      cm.tool_call_id = m.tool_call_id;
      cm.images = m.images;
      out.messages.push_back(std::move(cm));
    }
  }
  out.max_tokens = static_cast<int>(req.max_tokens);
  out.source = req.source;
  return out;
}

ports::LLMResponse toRouterLLMResponse(const ChatResponse& resp) {
  ports::LLMResponse out;
  out.model = resp.model;
  out.content = resp.content;
  // Two zero counts mean nothing was counted, so usage stays unset; 0 in and 4 out give a total of
  // 4.
  if (resp.input_tokens > 0 || resp.output_tokens > 0) {
    out.usage = ports::LLMUsage{resp.input_tokens, resp.output_tokens, resp.input_tokens + resp.output_tokens};
  }
  out.finish_reason = "stop";
  return out;
}

ports::LLMChunk toRouterLLMChunk(const StreamChunk& piece) {
  ports::LLMChunk out;
  // The id is the provider's name, so it cannot tell two pieces of one stream apart.
  out.id = piece.provider;
  out.content = piece.content;
  if (piece.done) out.finish_reason = "stop";
  return out;
}

Result<ports::LLMResponse> RouterLLMClientAdapter::Complete(const Context& ctx, const ports::LLMRequest& req) {
  if (!router_) return Fail(errNoRouter());
  TOVARIN_ASSIGN_OR_RETURN(auto resp, router_->Chat(ensureLLMRoute(ctx, "complete"), toRouterChatRequest(req)));
  return toRouterLLMResponse(resp);
}

int64_t RouterLLMClientAdapter::EstimateTokens(std::string_view text) {
  // Counts bytes, not characters: 1 to 3 bytes round up to 1, longer text rounds down, so 9 bytes
  // give 2.
  if (!text.empty() && text.size() < 4) return 1;
  return static_cast<int64_t>(text.size() / 4);
}

Result<std::vector<ports::ModelInfo>> RouterLLMClientAdapter::ListModels(const Context& ctx) {
  if (!router_) return Fail(errNoRouter());
  TOVARIN_ASSIGN_OR_RETURN(auto models, router_->ListModels(ctx));
  std::vector<ports::ModelInfo> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    // The router prices a million input tokens and the port a thousand: 2 becomes 0.002.
    out.push_back({.id = m.name,
                   .name = m.name,
                   .provider = m.provider,
                   .context_window = m.context_window,
                   .max_tokens = m.max_tokens,
                   .cost_per_1k = m.cost_per_m_input / 1000});
  }
  return out;
}

Result<Receiver<ports::LLMChunk>> RouterLLMClientAdapter::StreamComplete(const Context& ctx,
                                                                         const ports::LLMRequest& req) {
  if (!router_) return Fail(errNoRouter());
  TOVARIN_ASSIGN_OR_RETURN(auto in, router_->ChatStream(ctx, toRouterChatRequest(req)));
  auto out = MakeChannel<ports::LLMChunk>(16);
  auto src = std::make_shared<StreamReceiver>(std::move(in));
  TOVARIN_TRY(tasks_->Go("llm-client-forward", [src, out](const Context& task_ctx) {
    while (auto piece = src->Receive(task_ctx)) {
      // A consumer that let go of its end ends the forwarding.
      if (!out->Send(task_ctx, toRouterLLMChunk(*piece))) break;
      // Checked after the Send, so the consumer still gets the error piece itself.
      if (!piece->error.ok()) break;
    }
    out->Close();
  }));
  return Receiver<ports::LLMChunk>(out);
}

}  // namespace tovarin::llm
