/*
 * Delivers a user's answer to the turn waiting for it. The id in the body selects a reply slot in
 * the shared registry, and the answer is offered to that slot without waiting for a reader. The
 * waiting call picks it up from there.
 */
#include "chat/handler/clarification_handler.hpp"

#include "common/record.hpp"

namespace tovarin::chat::handler {

using logging::F;

void ClarificationHandler::HandleClarification(net::Request& c) {
  clarificationReq req;
  auto body = c.ShouldBindJSON();
  if (!body || !FromJson(*body, req) || req.clarification_id.empty()) {
    c.JSON(400, Json{{"error", "缺少 clarification_id"}});
    return;
  }
  // A handler without a registry answers 410, just as for an unknown id.
  std::shared_ptr<ClarificationReply> reply = registry_ ? registry_->Resolve(req.clarification_id) : nullptr;
  if (!reply) {
    c.JSON(410, Json{{"error", "澄清请求不存在或已过期"}});
    return;
  }
  if (reply->TryOffer(ClarificationResponse{.answer = req.answer, .message = req.answer})) {
    // Logs the answer's length in bytes, not its text.
    logger_.Info("澄清回复已投递",
                 {F("clarification_id", req.clarification_id), F("answer_len", static_cast<int64_t>(req.answer.size()))});
  } else {
    logger_.Warn("澄清回复投递失败（channel 已满）", {F("clarification_id", req.clarification_id)});
  }
  c.JSON(200, Json{{"status", "ok"}});
}

std::shared_ptr<ClarificationHandler> NewClarificationHandler(std::shared_ptr<ClarificationRegistry> registry,
                                                              logging::Logger logger) {
  return std::make_shared<ClarificationHandler>(std::move(registry), std::move(logger));
}

void MountClarificationRoute(net::RouterGroup& group, std::shared_ptr<ClarificationHandler> h) {
  // The route's copy of the pointer keeps the handler alive.
  group.POST("/clarification", [h](net::Request& c) { h->HandleClarification(c); });
  h->logger().Info("TP-GAP-01: 澄清回复接口已挂载");
}

}  // namespace tovarin::chat::handler
