// Text vectors for the knowledge base and the layered memory.
//
// EmbeddingClient is what those users hold; OpenAIEmbeddingClient speaks the
// OpenAI-compatible "/v1/embeddings" protocol in batches of at most ten
// texts. EmbeddingRouter picks the embedding models out of the model-call
// router's list and builds (and caches) one client per model:
//
//   auto embeddings = NewEmbeddingRouter(shared_router);
//   embeddings->SetUserKey(user_gateway_key);  // again whenever it changes
//   TOVARIN_ASSIGN_OR_RETURN(auto client, embeddings->GetDefaultClient(ctx));
//   TOVARIN_ASSIGN_OR_RETURN(auto vectors, client->GenerateEmbeddings(ctx, texts));
//
// A vector is never paired with the wrong text: answers are placed by their
// "index" when those form a permutation of the positions sent (else in list
// order), and an answer with more or fewer vectors than texts fails.
//
// Keys stay with their hosts: the user's gateway key goes only to models
// whose base is the configured gateway, and the DashScope key of the
// environment only to a base on the DashScope host. Clients of gateway
// models read the router's user key at every call, so a key set after a
// client was handed out reaches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "llm/router.hpp"
#include "llm/types.hpp"
#include "net/client.hpp"

namespace tovarin::llm {

inline constexpr size_t openAIEmbeddingMaxBatchSize = 10;
inline constexpr int openAIEmbeddingDefaultDim = 1024;
inline constexpr std::chrono::milliseconds openAIEmbeddingTimeout{std::chrono::seconds(30)};

class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  // The vector length.
  virtual int Dimensions() const = 0;
  virtual Result<std::vector<double>> GenerateEmbedding(const Context& ctx, const std::string& text) = 0;
  // One vector per text, in the order of texts.
  virtual Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context& ctx,
                                                                      const std::vector<std::string>& texts) = 0;
  // The model name sent to the service.
  virtual std::string ModelName() const = 0;
};

// The bearer key of a call, asked afresh at every call.
using EmbeddingKeySource = std::function<std::string()>;

class OpenAIEmbeddingClient final : public EmbeddingClient {
 public:
  // baseURL loses its trailing "/"; dim 0 or less is 1024.
  OpenAIEmbeddingClient(EmbeddingKeySource key, std::string baseURL, std::string model, int dim,
                        std::chrono::milliseconds timeout = openAIEmbeddingTimeout);
  ~OpenAIEmbeddingClient() override;
  OpenAIEmbeddingClient(const OpenAIEmbeddingClient&) = delete;
  OpenAIEmbeddingClient& operator=(const OpenAIEmbeddingClient&) = delete;

  // 1024 (or the dim given) until the first answer with vectors, then the
  // length the service really returns.
  int Dimensions() const override { return dimensions_.load(); }
  Result<std::vector<double>> GenerateEmbedding(const Context& ctx, const std::string& text) override;
  // Batches of ten, one after another; the first failing batch fails the
  // call and names its positions ("embedding batch [10:20] failed: ...").
  Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context& ctx,
                                                              const std::vector<std::string>& texts) override;
  std::string ModelName() const override { return model_; }

  // The key the next call would send.
  std::string APIKey() const { return key_ ? key_() : std::string(); }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  Result<std::vector<std::vector<double>>> request(const Context& ctx, std::span<const std::string> texts,
                                                   const std::string& key);

  EmbeddingKeySource key_;
  std::string baseURL_;
  std::string model_;
  std::atomic<int> dimensions_;
  std::once_flag dimOnce_;
  std::unique_ptr<net::Client> httpClient_;
};

// A client with a fixed key.
std::shared_ptr<OpenAIEmbeddingClient> NewOpenAIEmbeddingClient(std::string apiKey, std::string baseURL,
                                                                std::string model, int dim);

struct EmbeddingRouterOptions {
  // Several accounts share the deployment: a gateway model with no key of
  // its own then falls back to the system gateway key (NEWAPI_SYSTEM_TOKEN).
  bool multi_tenant = false;
  std::chrono::milliseconds client_timeout = openAIEmbeddingTimeout;
};
// The options of this edition.
EmbeddingRouterOptions DefaultEmbeddingRouterOptions();

class EmbeddingRouter {
 public:
  explicit EmbeddingRouter(std::shared_ptr<ModelRouter> router,
                           EmbeddingRouterOptions opts = DefaultEmbeddingRouterOptions());

  // The user's own gateway key. Clients of gateway models read it at every
  // call, the ones handed out before included.
  void SetUserKey(std::string key);
  std::string UserKey() const;

  // The client of the named embedding model; "" is the first available one.
  Result<std::shared_ptr<EmbeddingClient>> GetClient(const Context& ctx, const std::string& modelName);
  Result<std::shared_ptr<EmbeddingClient>> GetDefaultClient(const Context& ctx) { return GetClient(ctx, ""); }
  // The available models whose category is "embedding" (or empty, with an
  // "embedding" capability in any case), in the router's order.
  Result<std::vector<ModelInfo>> ListEmbeddingModels(const Context& ctx);

 private:
  std::shared_ptr<EmbeddingClient> buildClient(const ModelInfo& m);

  struct KeyState {
    mutable std::shared_mutex mu;
    std::string userKey;
  };

  std::shared_ptr<ModelRouter> router_;
  EmbeddingRouterOptions opts_;
  // Shared with the clients of gateway models, which outlive no router
  // state but this.
  std::shared_ptr<KeyState> keys_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<EmbeddingClient>> cache_;
};

std::shared_ptr<EmbeddingRouter> NewEmbeddingRouter(std::shared_ptr<ModelRouter> router);

// NEWAPI_SYSTEM_TOKEN without surrounding blanks; "" when unset.
std::string resolveEmbeddingNewAPIKey();

}  // namespace tovarin::llm
