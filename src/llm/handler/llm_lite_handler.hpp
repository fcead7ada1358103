// The model-service assembly: the one router of the process (provider-pool
// or gateway stack, chosen once by the router mode), the registry store, the
// token-usage tracker and the user's gateway key, built once at start-up.
// Nothing here fails: a missing piece is logged and the process goes on with
// less.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/media_provider.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "llm/router.hpp"
#include "llm/token_tracker.hpp"
#include "net/request.hpp"
#include "storage/db.hpp"

namespace tovarin::llm::handler {

// What the assembly made of one provider (kept for the start-up log and tests).
struct AssembledProvider {
  std::string type;
  std::string base;
};

class LLMLiteHandler {
 public:
  std::shared_ptr<ModelRouter> Router() const { return router_; }
  bool HasRouter() const { return router_ != nullptr; }
  std::string ProviderInfo() const;

  void SetDB(storage::DBPtr db) { db_ = std::move(db); }
  // Swapped whole: a reader sees the old or the new key, never a mix.
  void SetUserNewAPIKey(std::string key);
  std::string UserNewAPIKey() const;
  // The user's key when set, else the system gateway key from the environment.
  std::string newAPISystemOrUserKey() const;

  // Stops the tracker's flush task after its last write.
  void Close();

  const logging::Logger& Log() const { return logger_; }
  std::shared_ptr<ModelRegistryStore> RegistryStore() const { return regStore_; }
  std::shared_ptr<TokenTracker> Tracker() const { return tokenTracker_; }
  const std::vector<AssembledProvider>& Assembled() const { return assembled_; }

  // POST /api/v4/llm/chat: the messages straight to the router, answered as
  // one envelope or as an event stream.
  void Chat(net::Request& c);

  // ---- connection tests (model_connection.cpp) ----
  // POST /llm/models/test: an unsaved model tried directly on its service
  // (reachability, the usable output limit, real tool calls).
  void TestModel(net::Request& c);
  // POST /llm/models/:name/test: a registry model tried by its category.
  void TestSavedModel(net::Request& c);
  // One probe of a registry model with its stored credentials (the gateway
  // key only for an entry on the configured gateway). Never writes the registry.
  struct SavedProbe {
    int64_t latency_ms = 0;
    std::optional<ModelRegistryEntry> entry;  // with the key and base actually used
    Error err;                                // ok() when the model answered
  };
  SavedProbe probeSavedModel(const Context& ctx, const std::string& name) const;
  // The chat request, or one small POST to the category's own path.
  Status probeModelByCategory(const Context& ctx, const ModelRegistryEntry& entry, Provider& adapter,
                              const ChatRequest& chat) const;
  // POST base+path with the bearer key, bounded only by ctx; 2xx passes.
  Status httpPostProbe(const Context& ctx, const std::string& base, const std::string& key, const std::string& path,
                       const Json& body) const;

  // ---- media and reranker models (media_resolution.cpp) ----
  // A media provider for the registry model that serves category and
  // capability: the preferred model when named (trimmed; it must exist, be
  // enabled, be of the category and have the capability, checked in that
  // order), else the first enabled model that fits and whose credentials
  // can be read.
  struct ResolvedMedia {
    std::shared_ptr<MediaProvider> provider;
    std::string model;
  };
  Result<ResolvedMedia> ResolveMediaModelWithPreferred(const Context& ctx, const std::string& category,
                                                       const std::string& capability,
                                                       const std::string& preferredModel) const;
  Result<ResolvedMedia> resolveMediaModelFirstEnabled(const Context& ctx,
                                                      const std::vector<ModelRegistryEntry>& entries,
                                                      const std::string& category, const std::string& capability) const;
  // The reranker the registry names: the remote (Cohere-style) reranker of
  // the first enabled reranker model when it has a key, else the local BM25
  // reranker under the model name "bm25-local". Never fails.
  struct RerankerChoice {
    bool remote = false;   // false: the local BM25 reranker
    std::string api_key;   // remote only
    std::string api_base;  // remote only; the DashScope rerank base when the model has none
    std::string model;
  };
  static constexpr std::chrono::seconds ResolveRerankerModelTimeout{30};  // the rerank caller's bound
  RerankerChoice ResolveRerankerModel(const Context& ctx) const;
  // The store the resolutions read, for wiring over a store built elsewhere
  // and for tests; set before the handler is shared.
  void SetRegistryStore(std::shared_ptr<ModelRegistryStore> store) { regStore_ = std::move(store); }

  // ---- model management endpoints (llm_models.cpp) ----
  // GET /llm/models, PUT /llm/models/:name/toggle, PUT /llm/models/:name/default,
  // DELETE /llm/models/:name, POST /llm/models, PUT /llm/models/:name.
  // Registry mode when a store is held, else router mode, else 503.
  void Models(net::Request& c);
  void ToggleModel(net::Request& c);
  void SetDefaultModel(net::Request& c);
  void DeleteModel(net::Request& c);
  void CreateModel(net::Request& c);
  void UpdateModel(net::Request& c);

  // The connectivity check a model must pass before it becomes the default
  // (the saved-model probe), and the default-model check started after a
  // successful switch. Set before the handler is shared. Without a probe no
  // pre-check runs; without a check nothing starts.
  using SavedModelProbe = std::function<Status(const Context& ctx, const std::string& name)>;
  using DefaultModelCheck = std::function<void(const Context& ctx, const std::string& preferred)>;
  void SetSavedModelProbe(SavedModelProbe probe) { savedModelProbe_ = std::move(probe); }
  void SetDefaultModelCheck(DefaultModelCheck check) { defaultModelCheck_ = std::move(check); }
  // The group the background default-model check runs in (default: the
  // process group, which the ordered stop cancels).
  void SetBackgroundTasks(TaskGroup* group) { backgroundTasks_ = group; }

  // Budget of each store or router call of one request; of the set-default
  // pre-check; of the background default-model check.
  static constexpr std::chrono::seconds kModelCallBudget{5};
  static constexpr std::chrono::seconds setDefaultGuardProbeTimeout{5};
  static constexpr std::chrono::seconds kDefaultModelCheckBudget{45};
  // Shorter budgets for tests that run a budget out.
  void SetModelBudgetsForTesting(std::chrono::nanoseconds call, std::chrono::nanoseconds probe) {
    callBudget_ = call;
    probeBudget_ = probe;
  }

 private:
  friend std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerOver(std::shared_ptr<ModelRouter> router,
                                                               logging::Logger log);
  friend std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerWithRegistry(
      logging::Logger log, storage::DBPtr db, std::shared_ptr<repository::ModelRegistryRepository> repo);

  void chatSync(net::Request& c, const std::string& request_id, const ChatRequest& req);
  void chatStream(net::Request& c, const std::string& request_id, const ChatRequest& req);

  std::shared_ptr<ModelRouter> router_;
  std::string provider_;
  std::string model_;
  std::string url_;
  logging::Logger logger_;
  std::shared_ptr<TokenTracker> tokenTracker_;
  std::shared_ptr<ModelRegistryStore> regStore_;
  std::atomic<std::shared_ptr<const std::string>> userNewAPIKey_;
  storage::DBPtr db_;
  std::vector<AssembledProvider> assembled_;
  SavedModelProbe savedModelProbe_;
  DefaultModelCheck defaultModelCheck_;
  TaskGroup* backgroundTasks_ = nullptr;
  std::chrono::nanoseconds callBudget_ = kModelCallBudget;
  std::chrono::nanoseconds probeBudget_ = setDefaultGuardProbeTimeout;
};

// The passthrough endpoint's body.
struct LLMChatRequest {
  static constexpr std::string_view kRecordName = "LLMChatRequest";
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  int max_tokens = 0;
  double temperature = 0;  // accepted, not passed on
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages, "required,min=1");
    v("Stream", "stream", r.stream);
    v("MaxTokens", "max_tokens", r.max_tokens);
    v("Temperature", "temperature", r.temperature);
  }
};

// One event {"error": text}, not flushed (the caller flushes).
void writeLLMSSEError(net::ResponseWriter& w, const Error& err, const logging::Logger* log);

// Builds the registry repository over db (cipher, migration) itself; db may be null.
std::shared_ptr<LLMLiteHandler> NewLLMLiteHandler(logging::Logger log, storage::DBPtr db);
// Over a registry repository the caller already built and migrated; null
// repo: no registry (no database, or its migration failed).
std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerWithRegistry(
    logging::Logger log, storage::DBPtr db, std::shared_ptr<repository::ModelRegistryRepository> repo);

// A handler over a router built elsewhere (null: no router), without
// registry or tracker: for the endpoint's tests and tools.
std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerOver(std::shared_ptr<ModelRouter> router, logging::Logger log);

// Providers for the enabled registry rows, one per provider name; the first
// enabled row of a name supplies its key and base. A name's <NAME>_API_KEY and
// <NAME>_BASE_URL are consulted only for the known provider names, so a row
// cannot point the process at an unrelated secret.
std::vector<std::shared_ptr<Provider>> buildProvidersFromRegistry(const Context& ctx,
                                                                  repository::ModelRegistryRepository* repo,
                                                                  const logging::Logger& log,
                                                                  std::vector<AssembledProvider>* assembled = nullptr);

}  // namespace tovarin::llm::handler
