// The simple completion port over a ModelRouter: text, images and
// attribution in, text out; no tools. Errors are the router's, unchanged.
#pragma once

#include <memory>

#include "common/task_group.hpp"
#include "foundation/ports/llm.hpp"
#include "llm/router.hpp"

namespace tovarin::llm {

class RouterLLMClientAdapter final : public ports::LLMClient {
 public:
  explicit RouterLLMClientAdapter(std::shared_ptr<ModelRouter> router);
  ~RouterLLMClientAdapter() override;

  Result<ports::LLMResponse> Complete(const Context& ctx, const ports::LLMRequest& req) override;
  int64_t EstimateTokens(std::string_view text) override;
  Result<std::vector<ports::ModelInfo>> ListModels(const Context& ctx) override;
  // One forwarding task per stream; it reads the router's stream to its
  // close (or past an error piece) and stops when the consumer lets go.
  Result<Receiver<ports::LLMChunk>> StreamComplete(const Context& ctx, const ports::LLMRequest& req) override;

 private:
  std::shared_ptr<ModelRouter> router_;
  std::unique_ptr<TaskGroup> tasks_;
};

std::shared_ptr<RouterLLMClientAdapter> NewRouterLLMClientAdapter(std::shared_ptr<ModelRouter> router);

ChatRequest toRouterChatRequest(const ports::LLMRequest& req);
ports::LLMResponse toRouterLLMResponse(const ChatResponse& resp);
ports::LLMChunk toRouterLLMChunk(const StreamChunk& piece);

}  // namespace tovarin::llm
