// Provider adapters from the environment's model-service keys, the
// provider-pool router over a provider list, and the Provider face of the
// DashScope chat client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "llm/dashscope_client.hpp"
#include "llm/model_router.hpp"

namespace tovarin::llm {

// "stream not supported by this provider"; callers test streamed calls' errors against it.
const Error& errStreamNotSupported();

class dashScopeProvider final : public Provider {
 public:
  dashScopeProvider(std::shared_ptr<DashScopeLLMClient> client, std::string own_key, logging::Logger log)
      : client_(std::move(client)), own_key_(std::move(own_key)), log_(std::move(log)) {}
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status HealthCheck(const Context& ctx) override;
  std::vector<std::string> SupportedModels() override { return {}; }
  std::vector<ModelInfo> Models() const { return {}; }
  ProviderType Type() override { return "local"; }

 private:
  std::shared_ptr<DashScopeLLMClient> client_;
  std::string own_key_;
  logging::Logger log_;
};

// "local" (DASHSCOPE_API_KEY), "openai" (OPENAI_API_KEY, OPENAI_BASE_URL),
// "anthropic" (ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL), each only when its key is set.
std::vector<std::shared_ptr<Provider>> BuildProviders(logging::Logger log);

// The provider-pool router with a pool of 5 / 3 / 3 / 30 s and the built-in
// estimator; null for an empty list.
std::shared_ptr<modelRouter> BuildRouter(const std::vector<std::shared_ptr<Provider>>& providers, logging::Logger log,
                                         std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::llm
