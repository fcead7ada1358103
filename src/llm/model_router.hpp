// The provider-pool model router: for each call an ordered list of
// candidates (provider, model, per-call credentials) from the registration
// order and the model registry, tried in turn past providers whose breaker
// refuses. A stream counts as opened only once its first piece arrived
// without an error; until then the next candidate is tried. Every completed
// call goes to the token tracker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "llm/provider_pool.hpp"
#include "llm/router.hpp"
#include "llm/token_tracker.hpp"

namespace tovarin::llm {

class StreamTaps;

const Error& ErrAllProvidersUnavailable();
const Error& ErrModelLocked();

// The facts of a call that no provider carried.
struct AllProvidersUnavailableError {
  std::vector<std::string> Tried;  // a skipped provider reads "<name>(skipped:unhealthy)"
  Error Last;                      // ok() when no provider was called
  std::string Text() const;
};
// The error value: its text is the record's, it matches
// ErrAllProvidersUnavailable() and unwraps to Last; AsError gives the record.
Error MakeAllProvidersUnavailable(AllProvidersUnavailableError e);

struct candidate {
  std::string providerName;
  std::shared_ptr<Provider> provider;
  std::string model;
  std::string apiKey;
  std::string apiBase;
};

class modelRouter final : public ModelRouter,
                          public RegistrySetter,
                          public TokenTrackerSetter,
                          public CatalogRefreshable,
                          public InternalModelLister,
                          public StreamTaskOwner {
 public:
  modelRouter(const std::vector<std::shared_ptr<Provider>>& providers, std::shared_ptr<ProviderPool> pool,
              std::shared_ptr<TokenEstimator> tokens);
  ~modelRouter() override;

  Status AddModel(const Context& ctx, const ModelDef& def) override;
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status DeleteModel(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context& ctx) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override;
  Status UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) override;

  void SetTenantConfigProvider(std::shared_ptr<TenantLLMConfigProvider> p);
  void SetRegistry(std::shared_ptr<ModelRegistryStore> store) override;
  void SetTokenTracker(std::shared_ptr<TokenTracker> tracker) override;
  void SetCatalogRefresher(std::function<void()> refresher) override;
  Result<std::vector<ModelInfo>> ListModelsInternal(const Context& ctx) override;
  Status StopStreamTasks() override;

  std::vector<std::string> FallbackOrder() const;

  // Inside, open for tests.
  std::vector<std::string> buildFallbackChain(const Context& ctx, const std::string& tenant_id);
  // Candidates, or the reason there are none (a disabled model).
  Result<std::vector<candidate>> buildCandidatesWithChain(const Context& ctx, const std::vector<std::string>& chain,
                                                          const ChatRequest& req);
  int64_t estimateRequestTokens(const ChatRequest& req) const;

 private:
  std::optional<ModelRegistryEntry> pickBestModelFromRegistry(const Context& ctx, ModelRegistryStore* reg,
                                                              const std::string& provider, int64_t estimate);
  Admission isProviderAvailable(const std::string& name);
  void recordToken(const Context& ctx, TokenRecord rec);
  void notifyCatalogChange();
  std::shared_ptr<ModelRegistryStore> registry() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;
  std::vector<std::string> fallbackOrder_;
  std::shared_ptr<ProviderPool> pool_;
  std::shared_ptr<TokenEstimator> tokens_;
  std::shared_ptr<TenantLLMConfigProvider> tenantConfigProvider_;
  std::shared_ptr<ModelRegistryStore> registry_;
  std::shared_ptr<TokenTracker> tokenTracker_;
  std::function<void()> catalogRefresher_;
  std::unique_ptr<StreamTaps> taps_;
};

std::shared_ptr<modelRouter> NewModelRouter(const std::vector<std::shared_ptr<Provider>>& providers,
                                            std::shared_ptr<ProviderPool> pool, std::shared_ptr<TokenEstimator> tokens);

// The context's route label, or "unknown".
std::string inferRoute(const Context& ctx);
// ctx when it carries a route label, else ctx with the default label.
Context ensureLLMRoute(const Context& ctx, const std::string& def);

// Whether a failed attempt says something about the provider's health: not
// when the caller's context ended, the adapter failed before sending
// (missing key or base), or the service refused the request itself (a 4xx
// other than 401, 403 and 429).
bool countsAgainstProvider(const Context& ctx, const Error& err);

}  // namespace tovarin::llm
