// The stores of the model registry and the token-usage ledger, and the one
// model-service assembly over them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/task_group.hpp"
#include "common/time.hpp"
#include "llm/agent/peak_window.hpp"
#include "llm/cache/semantic_cache.hpp"
#include "llm/embedding.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "net/request.hpp"

namespace tovarin::app {

struct ModelStores {
  // The registry table, with the stored-key cipher when one can be made.
  std::shared_ptr<llm::repository::ModelRegistryRepository> model_registry;
  // The same repository as the model layer's store (with its repairs).
  std::shared_ptr<llm::handler::modelRegistryAdapter> model_registry_store;
  // The process's one router, its usage tracker and the gateway credentials.
  std::shared_ptr<llm::handler::LLMLiteHandler> llm;
  // The process's one semantic response cache (default configuration).
  std::shared_ptr<llm::cache::InMemorySemanticCache> semantic_cache;
  // The one peak/off-peak tier resolver of the process.
  std::shared_ptr<llm::agent::PeakResolver> peak_resolver;
  // The embedding models of that router, one client each (null without a
  // router); the knowledge base and memory take their default client here.
  std::shared_ptr<llm::EmbeddingRouter> embeddings;
};

// How often the catalogue refresher runs besides after each model change.
inline constexpr Duration kModelRefreshInterval = std::chrono::seconds(30);

// Installs the catalogue refresher on the router (when it takes one) and
// runs it every interval on a task of the group until the group stops.
// reload_catalog, when given, runs first on each refresh (the chat
// catalogue's reload from the registry).
Status StartModelRefresh(std::shared_ptr<llm::handler::LLMLiteHandler> llm, TaskGroup& tasks,
                         std::shared_ptr<Clock> clock = SystemClock(), Duration every = kModelRefreshInterval,
                         std::function<void()> reload_catalog = {});

// Ends the router's stream tasks (part of the orderly stop).
Status StopModelStreams(const std::shared_ptr<llm::handler::LLMLiteHandler>& llm, SteadyTime deadline);

// The user's own gateway key, to the handler and to the gateway adapter
// inside the router; an empty key changes nothing.
void ApplyUserGatewayKey(const std::shared_ptr<llm::handler::LLMLiteHandler>& llm, const std::string& key);
// The same, and to the embedding router, whose gateway clients (the ones
// already handed out included) send it from their next call.
void ApplyUserGatewayKey(const ModelStores& models, const std::string& key);

// How long one clock correction from the cloud service stays fresh.
inline constexpr Duration kPeakOffsetTTL = std::chrono::minutes(5);

// The peak windows and mapping from the environment, and the tier resolver.
std::shared_ptr<llm::agent::PeakResolver> BuildPeakPricing(logging::Logger log);

// GET /hub/api/v1/billing/peak-window: the bare object {"server_ts", "tier"}
// on the local clock, without a token.
net::Handler PeakWindowHandler(std::shared_ptr<llm::agent::PeakResolver> resolver);

}  // namespace tovarin::app
