#include "app/stores_models.hpp"

#include "app/stores.hpp"
#include "cloud/cloudaccount/hub_client.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/builtin_models.hpp"
#include "llm/handler/default_model_check.hpp"
#include "llm/model_router.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"

namespace tovarin::app {

namespace {

// Whether any source of a model key is set: the fallback key, a provider
// variable, or a key stored in the registry.
bool AnyModelKey(const ModelStores& out, const Context& ctx) {
  for (const char* name :
       {"LLM_API_KEY", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) {
    if (!Getenv(name).empty()) return true;
  }
  for (const auto& [provider, _] : llm::ProviderMaxOutputTokens()) {
    std::string var;
    for (char c : provider) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    var.append("_API_KEY");
    if (!Getenv(var).empty()) return true;
  }
  if (out.model_registry) {
    if (auto rows = out.model_registry->ListForProvider(ctx)) {
      for (const auto& r : *rows) {
        if (r.enabled && !r.api_key.empty()) return true;
      }
    }
  }
  return false;
}

}  // namespace

void BuildModelStores(const StoreDeps& deps, ModelStores& out) {
  out.model_registry = llm::repository::NewModelRegistryRepository(deps.db, deps.log);
  // Keys are stored only under the master-key cipher; without one the
  // registry still serves rows that carry no key.
  if (auto cipher = crypto::NewAPIKeyCryptoFromEnv("data")) out.model_registry->SetCrypto(std::move(cipher));
  // The migration made the table; this adds its indexes (the unique name
  // among them) and any column an older file lacks.
  bool migrated = true;
  if (auto st = out.model_registry->AutoMigrate(deps.ctx); !st) {
    deps.log.Warn("model_registry AutoMigrate 失败（降级到环境变量模式）", {logging::Err(st.error())});
    migrated = false;
  }
  out.model_registry_store = llm::handler::NewModelRegistryAdapter(out.model_registry);
  // Once per start, before the server listens, without an account scope;
  // and before the model handler reads the rows, so that it sees the
  // built-in rows already moved to a changed gateway base.
  if (auto st = llm::EnsureDefaultModels(Context::Background(), out.model_registry_store.get(), deps.log); !st) {
    deps.log.Warn("EnsureDefaultModels 失败", {logging::Err(st.error())});
  }
  out.llm = llm::handler::NewLLMLiteHandlerWithRegistry(deps.log, deps.db, migrated ? out.model_registry : nullptr);
  out.llm->SetDB(deps.db);
  // Making a model the default first probes it, then checks in the
  // background that it keeps answering (weak: the handler owns the hooks).
  {
    std::weak_ptr<llm::handler::LLMLiteHandler> weak = out.llm;
    out.llm->SetSavedModelProbe([weak](const Context& ctx, const std::string& name) -> Status {
      auto h = weak.lock();
      if (!h) return Ok();
      auto probe = h->probeSavedModel(ctx, name);
      if (!probe.err.ok()) return Fail(probe.err);
      return Ok();
    });
    out.llm->SetDefaultModelCheck([weak](const Context& ctx, const std::string& preferred) {
      if (auto h = weak.lock()) {
        (void)llm::handler::EnsureDefaultModelUsable(ctx, h->Router().get(), h->RegistryStore().get(), h->Log(),
                                                     preferred);
      }
    });
  }
  // The runner's infrastructure bundle brings its own; tests and tools
  // that build the stores alone get one here.
  if (!out.semantic_cache) {
    out.semantic_cache = llm::cache::NewInMemorySemanticCache(llm::cache::DefaultSemanticCacheConfig(), deps.log);
  }
  out.peak_resolver = BuildPeakPricing(deps.log);
  // Seeding may have added or repaired rows the gateway route map has not seen yet.
  if (auto* r = dynamic_cast<llm::RouteMapRefresher*>(out.llm->Router().get())) r->RefreshRouteMap();
  deps.log.Info(out.llm->ProviderInfo());
  if (out.llm->HasRouter()) {
    out.embeddings = llm::NewEmbeddingRouter(out.llm->Router());
    out.embeddings->SetUserKey(out.llm->UserNewAPIKey());
  }
  if (!AnyModelKey(out, deps.ctx)) {
    deps.log.Warn(
        "未配置任何模型密钥：设置 LLM_API_KEY、各服务商的 <PROVIDER>_API_KEY 变量，或在模型注册表中为模型填写 API "
        "Key；在此之前模型调用将失败");
  }
}

Status StartModelRefresh(std::shared_ptr<llm::handler::LLMLiteHandler> llm, TaskGroup& tasks,
                         std::shared_ptr<Clock> clock, Duration every, std::function<void()> reload_catalog) {
  if (!llm || !llm->HasRouter()) return Ok();
  auto router = llm->Router();
  // The chat catalogue first, then a gateway route map, in step with the registry.
  auto refresh = [weak = std::weak_ptr<llm::ModelRouter>(router), reload_catalog] {
    if (reload_catalog) reload_catalog();
    auto r = weak.lock();
    if (auto* m = dynamic_cast<llm::RouteMapRefresher*>(r.get())) m->RefreshRouteMap();
  };
  if (auto* c = dynamic_cast<llm::CatalogRefreshable*>(router.get())) c->SetCatalogRefresher(refresh);
  return tasks.Go("model-catalog-refresh", [refresh, clock, every](const Context& ctx) {
    while (!clock->Sleep(ctx, every)) refresh();
  });
}

Status StopModelStreams(const std::shared_ptr<llm::handler::LLMLiteHandler>& llm, SteadyTime) {
  // The routers end their streams at once; the stop's deadline is met
  // without waiting.
  if (!llm) return Ok();
  if (auto* s = dynamic_cast<llm::StreamTaskOwner*>(llm->Router().get())) return s->StopStreamTasks();
  return Ok();
}

std::shared_ptr<llm::agent::PeakResolver> BuildPeakPricing(logging::Logger log) {
  llm::agent::ConfigurePeakPricingFromEnv([log](const std::string& message) { log.Warn(message); });
  auto resolver = llm::agent::NewPeakResolver(cloud::cloudaccount::HubBaseURL(), kPeakOffsetTTL);
  log.Info("PeakResolver 已就绪（峰谷路由就绪）", {logging::F("hub_url", resolver->HubBaseURL())});
  return resolver;
}

net::Handler PeakWindowHandler(std::shared_ptr<llm::agent::PeakResolver> resolver) {
  return [resolver = std::move(resolver)](net::Request& c) {
    Json body = Json::object();
    body["server_ts"] = Time::Now().Unix();
    body["tier"] = resolver->ResolveTier(c.Context());
    c.JSON(200, body);
  };
}

void ApplyUserGatewayKey(const std::shared_ptr<llm::handler::LLMLiteHandler>& llm, const std::string& key) {
  if (!llm || key.empty()) return;
  llm->SetUserNewAPIKey(key);
  auto router = llm->Router();
  if (auto* m = dynamic_cast<llm::MultiRouter*>(router.get())) {
    m->NewAPIAdapter()->SetUserKey(key);
  } else if (auto* g = dynamic_cast<llm::NewAPIAdapter*>(router.get())) {
    g->SetUserKey(key);
  }
}

void ApplyUserGatewayKey(const ModelStores& models, const std::string& key) {
  if (key.empty()) return;
  ApplyUserGatewayKey(models.llm, key);
  if (models.embeddings) models.embeddings->SetUserKey(key);
}

}  // namespace tovarin::app
