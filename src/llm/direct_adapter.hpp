// The model router for models called at their own OpenAI-compatible
// endpoint: each call looks its model up in the registry for the base, key
// and provider, caps the output at the provider's ceiling, retries transport
// failures and server errors, re-sends once with a lower limit when the
// endpoint names its range, turns quota and arrears answers into the quota
// error and estimates usage locally when the endpoint reports none.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/re.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/adapter_http.hpp"
#include "llm/registry.hpp"
#include "llm/router.hpp"
#include "net/client.hpp"

namespace tovarin::llm {

class DirectAdapter final : public ModelRouter, public StreamTaskOwner {
 public:
  DirectAdapter(std::shared_ptr<ModelRegistryStore> registry, logging::Logger log, AdapterHTTPOptions http = {});
  ~DirectAdapter() override;
  Status StopStreamTasks() override;
  DirectAdapter(const DirectAdapter&) = delete;
  DirectAdapter& operator=(const DirectAdapter&) = delete;

  Status AddModel(const Context& ctx, const ModelDef& def) override;
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status DeleteModel(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context& ctx) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override;
  Status UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) override;

  // Where a call goes and with which key.
  struct Resolved {
    std::string base;
    std::string key;
    std::string provider;
  };
  Result<Resolved> resolveEntry(const ChatRequest& req) const;
  // Trailing "/" removed; "/chat/completions" after "/v1", else "/v1/chat/completions".
  static std::string resolveEndpoint(std::string_view base);

  // The registry lookup's own time limit (tests shorten it).
  void SetLookupTimeout(Duration d) { lookup_timeout_ = d; }

 private:
  std::shared_ptr<ModelRegistryStore> registry_;
  logging::Logger log_;
  AdapterHTTPOptions http_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<net::Client> client_;
  Duration lookup_timeout_ = std::chrono::seconds(5);
  std::unique_ptr<TaskGroup> tasks_;
};

std::unique_ptr<DirectAdapter> NewDirectAdapter(std::shared_ptr<ModelRegistryStore> registry, logging::Logger log = {},
                                                AdapterHTTPOptions http = {});

// "max_tokens should be [1, N]" of an endpoint that refuses a limit.
const Regex& maxTokensRangeRe();
// The upper bound an endpoint names in "max_tokens should be [1, N]"; 0 when none.
int parseMaxTokensRangeLimit(std::string_view body);
// The quota error for quota and arrears answers; ok() when the answer is not one.
Error directQuotaError(int status, std::string_view body);
// Characters-based token estimates: one per Han, Hiragana, Katakana or
// Hangul character, one per four other characters (rounded up), at least 1
// for a non-empty text; the request adds 4 per message.
int64_t estimateTextTokens(std::string_view text);
int64_t estimateChatRequestTokens(const std::vector<ChatMessage>& messages);

}  // namespace tovarin::llm
