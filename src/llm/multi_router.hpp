// The gateway-mode model router: every call goes to one of two back ends by
// the routing method the model's registry row names. Models routed "direct"
// or "local" go to the direct endpoint adapter, every other model (and any
// model the registry does not list) to the gateway adapter. The route map is
// a snapshot of the registry, replaced whole at each refresh, so a new model
// reaches its own back end only after the next refresh. The router writes one
// usage record per successful call, plain or streamed; its back ends record
// nothing themselves.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/model_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/router.hpp"
#include "llm/token_tracker.hpp"

namespace tovarin::llm {

class StreamTaps;

// The tenant a call is billed to, under this package's own context key;
// empty when none is stored.
const ContextKey<std::string>& tenantIDCtxKey();
std::string tenantIDFromCtx(const Context& ctx);

class MultiRouter final : public ModelRouter,
                          public TokenTrackerSetter,
                          public RouteMapRefresher,
                          public InternalModelLister,
                          public StreamTaskOwner {
 public:
  // How long one route-map refresh may take.
  static constexpr Duration kRefreshTimeout = std::chrono::seconds(10);

  // direct and registry may be null. With a registry the route map is filled
  // before the constructor returns.
  MultiRouter(std::shared_ptr<llm::NewAPIAdapter> newapi, std::shared_ptr<ModelRouter> direct,
              std::shared_ptr<ModelRegistryStore> registry, logging::Logger log);
  ~MultiRouter() override;
  MultiRouter(const MultiRouter&) = delete;
  MultiRouter& operator=(const MultiRouter&) = delete;

  Status AddModel(const Context& ctx, const ModelDef& def) override;
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status DeleteModel(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context& ctx) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override;
  Status UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) override;

  void RefreshRouteMap() override;
  // Not handed on to the gateway adapter: the router alone records usage.
  void SetTokenTracker(std::shared_ptr<TokenTracker> tracker) override;
  Result<std::vector<ModelInfo>> ListModelsInternal(const Context& ctx) override;
  Status StopStreamTasks() override;

  // The gateway adapter, to give it the user's gateway key.
  std::shared_ptr<llm::NewAPIAdapter> NewAPIAdapter() const { return newapi_; }

  // Inside, open for tests: the back end a model goes to.
  ModelRouter* resolveAdapter(const std::string& model);
  std::map<std::string, std::string> routeMap() const;

 private:
  void refreshRouteMap(const Context& ctx);
  std::shared_ptr<TokenTracker> tracker() const;
  // The refusal of a model whose registry row is switched off, or ok.
  Error refuseDisabled(const Context& ctx, const std::string& model);

  std::shared_ptr<llm::NewAPIAdapter> newapi_;
  std::shared_ptr<ModelRouter> direct_;
  std::shared_ptr<ModelRegistryStore> registry_;
  logging::Logger log_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<TokenTracker> tokenTracker_;
  std::map<std::string, std::string> routeMap_;
  // Last: stream hooks end before the back ends go.
  std::unique_ptr<StreamTaps> taps_;
};

std::shared_ptr<MultiRouter> NewMultiRouter(std::shared_ptr<llm::NewAPIAdapter> newapi,
                                            std::shared_ptr<ModelRouter> direct,
                                            std::shared_ptr<ModelRegistryStore> registry, logging::Logger log = {});

// A registry row as a listed model: capabilities default to chat and
// stream, the category follows from them when the row has none; the context
// window, costs and latency are not taken from the row. A null row gives an
// empty ModelInfo.
ModelInfo registryEntryToModelInfo(const ModelRegistryEntry* entry);
// The category a capability list implies.
std::string inferCategory(const std::vector<std::string>& capabilities);

}  // namespace tovarin::llm
