// The one interface of every model call (ModelRouter), the narrower one of a
// single outside service (Provider), and the small optional interfaces a
// holder asks the active object for with dynamic_cast:
//
//   if (auto* s = dynamic_cast<llm::TokenTrackerSetter*>(router.get())) s->SetTokenTracker(tracker);
//
// Streaming rules every ChatStream keeps (and every consumer relies on):
//  - Either an error and no stream, or a stream and no error.
//  - One producer task is the channel's only sender and closes it on every
//    way out; consumers never close it. Dropping the StreamReceiver closes
//    the channel for the producer, which stops at its next send.
//  - Every piece names its provider; content and reasoning are increments.
//  - Tool calls arrive whole, on pieces with done set; the last such piece
//    that carries a list is the answer's list.
//  - done may be set more than once; only the close ends the stream.
//  - The last normal piece carries the call's usage when the service gave one.
//  - A failure after the stream began is one last piece with error and done
//    set; the channel closes right after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "llm/registry.hpp"
#include "llm/types.hpp"

namespace tovarin::llm {

class TokenTracker;

using StreamChannel = ChannelPtr<StreamChunk>;
// The consumer's end of a stream; destroying it abandons the stream.
using StreamReceiver = Receiver<StreamChunk>;

class ModelRouter {
 public:
  virtual ~ModelRouter() = default;
  virtual Status AddModel(const Context& ctx, const ModelDef& def) = 0;
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) = 0;
  virtual Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) = 0;
  virtual Status DeleteModel(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context& ctx) = 0;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
  virtual Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) = 0;
  virtual Status UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) = 0;
};

// A holder of stream tasks that the orderly stop ends.
class StreamTaskOwner {
 public:
  virtual ~StreamTaskOwner() = default;
  // Ends every stream at once: their hooks run now, their producers stop at
  // their next piece. An adapter also joins its stream readers, which follow
  // the stop at once (the process leaves without destroying its adapters);
  // a router stops those of its providers.
  virtual Status StopStreamTasks() = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) = 0;
  virtual Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) = 0;
  // Ok when the adapter counts its service as reachable.
  virtual Status HealthCheck(const Context& ctx) = 0;
  virtual std::vector<std::string> SupportedModels() = 0;
  virtual ProviderType Type() = 0;
};

// ---- optional interfaces ------------------------------------------------------------

class RegistrySetter {
 public:
  virtual ~RegistrySetter() = default;
  virtual void SetRegistry(std::shared_ptr<ModelRegistryStore> store) = 0;
};

class TokenTrackerSetter {
 public:
  virtual ~TokenTrackerSetter() = default;
  virtual void SetTokenTracker(std::shared_ptr<TokenTracker> tracker) = 0;
};

class RouteMapRefresher {
 public:
  virtual ~RouteMapRefresher() = default;
  virtual void RefreshRouteMap() = 0;
};

class CatalogRefreshable {
 public:
  virtual ~CatalogRefreshable() = default;
  virtual void SetCatalogRefresher(std::function<void()> refresher) = 0;
};

class InternalModelLister {
 public:
  virtual ~InternalModelLister() = default;
  // Every registry model, without the user-facing filter of ListModels.
  virtual Result<std::vector<ModelInfo>> ListModelsInternal(const Context& ctx) = 0;
};

class TenantLLMConfigProvider {
 public:
  virtual ~TenantLLMConfigProvider() = default;
  virtual Result<std::optional<TenantLLMConfig>> GetTenantLLMConfig(const Context& ctx,
                                                                    const std::string& tenant_id) = 0;
};

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual Result<int64_t> CountTokens(const std::string& text, const std::string& model) = 0;
  virtual double EstimateCost(int64_t input_tokens, int64_t output_tokens, const std::string& model) = 0;
};

class ProviderPool {
 public:
  virtual ~ProviderPool() = default;
  virtual ProviderStatus GetHealthy(const std::string& provider) = 0;
  virtual void RecordFailure(const std::string& provider) = 0;
  virtual void RecordSuccess(const std::string& provider) = 0;
  virtual void StartHealthCheck(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

}  // namespace tovarin::llm
