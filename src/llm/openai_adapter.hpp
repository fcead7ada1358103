// The provider that speaks the OpenAI Chat Completions API, for OpenAI
// itself and every OpenAI-compatible service, over plain HTTP with our own
// event reader. It takes nothing from the environment: key and base come
// from its constructor or from the call. A refused call fails before any
// stream starts; once streaming, a cancelled call stops reading at once and
// closes the upstream connection.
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

class OpenAIAdapter final : public Provider, public StreamTaskOwner {
 public:
  // An empty label is "openai". Without a base only the "openai" label
  // reaches the public OpenAI base; any other label then has no endpoint.
  OpenAIAdapter(std::string label, std::string api_key, std::string base_url, logging::Logger log,
                AdapterHTTPOptions http = {});
  ~OpenAIAdapter() override;
  Status StopStreamTasks() override;
  OpenAIAdapter(const OpenAIAdapter&) = delete;
  OpenAIAdapter& operator=(const OpenAIAdapter&) = delete;

  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status HealthCheck(const Context& ctx) override;
  std::vector<std::string> SupportedModels() override;
  ProviderType Type() override { return label_; }
  const std::vector<ModelInfo>& Models() const { return models_; }

 private:
  struct Target {
    std::string key;
    std::string base;
  };
  Result<Target> Resolve(const ChatRequest& req) const;
  // The environment variable that gives this adapter its key.
  std::string KeySetting() const;
  std::string OwnBase() const;

  logging::Logger log_;
  std::string api_key_;
  std::string base_url_;
  std::vector<ModelInfo> models_;
  std::string label_;
  std::unique_ptr<net::Client> client_;
  std::unique_ptr<TaskGroup> tasks_;
};

std::unique_ptr<OpenAIAdapter> NewOpenAIAdapter(std::string label, std::string api_key, std::string base_url,
                                                logging::Logger log = {}, AdapterHTTPOptions http = {});

}  // namespace tovarin::llm

namespace tovarin::llm::detail {
// The request body the adapter sends (JSON text), for the message mapping's tests.
std::string OpenAIChatBody(const ChatRequest& req, const std::string& model, bool stream);
}  // namespace tovarin::llm::detail
