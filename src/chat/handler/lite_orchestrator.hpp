// The one-call chat orchestrator: answers a request with a single model
// call, without tools, streaming or history handling of its own. The chat
// handler uses it for scheduled tasks that run without tools.
#pragma once

#include <memory>

#include "chat/orchestrator.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"

namespace tovarin::chat::handler {

class liteChatOrchestrator final : public ChatOrchestrator {
 public:
  // router may be null: every request then fails with "LLM Provider 未配置".
  liteChatOrchestrator(std::shared_ptr<llm::ModelRouter> router, logging::Logger logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  // A failing model call is not an error: its text comes back as the
  // result's content ("LLM 调用失败: ...").
  Result<ProcessResult> ProcessMessage(const Context& ctx, const ProcessRequest& req) override;

 private:
  std::shared_ptr<llm::ModelRouter> router_;
  logging::Logger logger_;
};

std::shared_ptr<liteChatOrchestrator> NewLiteChatOrchestrator(std::shared_ptr<llm::ModelRouter> router,
                                                              logging::Logger logger);

}  // namespace tovarin::chat::handler
