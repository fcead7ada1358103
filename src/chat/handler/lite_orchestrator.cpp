/*
 * Builds one ordered message list from the request, sends it through the router and maps the
 * response to a ProcessResult. Nothing is kept from one request to the next, so earlier turns
 * reach the model only through the request's own history.
 */
#include "chat/handler/lite_orchestrator.hpp"

namespace tovarin::chat::handler {

Result<ProcessResult> liteChatOrchestrator::ProcessMessage(const Context& ctx, const ProcessRequest& req) {
  if (!router_) return Fail("LLM Provider 未配置");

  llm::ChatRequest call;
  // An empty prompt is left out and not sent as a blank system message.
  if (req.context && !req.context->system_prompt.empty()) {
    call.messages.push_back({.role = "system", .content = req.context->system_prompt});
  }
  if (req.context) {
    for (const auto& h : req.context->history) call.messages.push_back({.role = h.role, .content = h.content});
  }
  // The current message comes after the history, so the model reads it as the turn to answer.
  call.messages.push_back({.role = "user", .content = req.message});
  // The bill source accounts scheduled work to its session.
  if (!req.session_id.empty()) call.source = "session:" + req.session_id;

  // Filled before the call, so a failed call's result carries these fields as well. Only the token
  // usage is then missing, which tells it from a call that used none.
  ProcessResult result;
  result.route = "llm";
  result.complexity = "SIMPLE";
  result.metadata = ProcessMetadata{};
  auto resp = router_->Chat(ctx, call);
  if (!resp) {
    result.content = "LLM 调用失败: " + resp.error().message();
    return result;
  }
  result.content = resp->content;
  result.token_usage = TokenUsage{.prompt_tokens = resp->input_tokens,
                                  .completion_tokens = resp->output_tokens,
                                  .total_tokens = resp->input_tokens + resp->output_tokens};
  return result;
}

std::shared_ptr<liteChatOrchestrator> NewLiteChatOrchestrator(std::shared_ptr<llm::ModelRouter> router,
                                                              logging::Logger logger) {
  return std::make_shared<liteChatOrchestrator>(std::move(router), std::move(logger));
}

}  // namespace tovarin::chat::handler
