// The provider that speaks the Anthropic Messages API, for Anthropic itself
// and Anthropic-compatible services, over plain HTTP with our own event
// reader. It places prompt-caching marks (unless TOVARIN_ANTHROPIC_CACHE is
// "0"), authenticates with "X-Api-Key" or, for the bearer-auth hosts, with a
// bearer token, and maps tool use both ways. A streamed answer stops being
// read the moment the call ends (the upstream connection closes, so the
// model stops generating); its last piece carries the usage seen so far.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/adapter_http.hpp"
#include "llm/router.hpp"
#include "net/client.hpp"

namespace tovarin::llm {

inline constexpr int kAnthropicMaxTokensCap = 131072;
inline constexpr int kAnthropicDefaultMaxTokens = 1024;
// The Messages API version every request names.
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// The prompt-caching switch: on unless TOVARIN_ANTHROPIC_CACHE is exactly
// "0"; read once.
bool anthropicCacheEnabled();

class AnthropicAdapter final : public Provider, public StreamTaskOwner {
 public:
  // An empty base is the public Anthropic endpoint.
  AnthropicAdapter(std::string api_key, std::string base_url, logging::Logger log, AdapterHTTPOptions http = {});
  ~AnthropicAdapter() override;
  Status StopStreamTasks() override;
  AnthropicAdapter(const AnthropicAdapter&) = delete;
  AnthropicAdapter& operator=(const AnthropicAdapter&) = delete;

  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status HealthCheck(const Context& ctx) override;
  std::vector<std::string> SupportedModels() override;
  ProviderType Type() override { return "anthropic"; }
  const std::vector<ModelInfo>& Models() const { return models_; }

 private:
  struct Prepared;
  Result<Prepared> Prepare(const ChatRequest& req, bool stream) const;

  logging::Logger log_;
  std::string api_key_;
  std::string base_url_;
  std::vector<ModelInfo> models_;
  std::unique_ptr<net::Client> client_;
  std::unique_ptr<TaskGroup> tasks_;
};

std::unique_ptr<AnthropicAdapter> NewAnthropicAdapter(std::string api_key, std::string base_url,
                                                      logging::Logger log = {}, AdapterHTTPOptions http = {});

}  // namespace tovarin::llm

namespace tovarin::llm::detail {
// Reads TOVARIN_ANTHROPIC_CACHE again (tests).
void ReloadAnthropicCacheSetting();
// Whether a base URL names one of the bearer-auth hosts.
bool IsBearerAuthBase(const std::string& base_url);
// The "messages" and "system" values of a request body (JSON), for the
// conversion's tests.
Json AnthropicMessagesJSON(const std::vector<ChatMessage>& messages);
Json AnthropicSystemJSON(const std::vector<ChatMessage>& messages);
}  // namespace tovarin::llm::detail
