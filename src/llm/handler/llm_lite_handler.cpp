#include "llm/handler/llm_lite_handler.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/env.hpp"
#include "foundation/config/config.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/builtin_models.hpp"
#include "llm/direct_adapter.hpp"
#include "llm/handler/llm_helpers.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/providers_env.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct providerCred {
  std::string apiKey;
  std::string apiBase;
};

const char* routerTypeName(const ModelRouter* r) {
  if (dynamic_cast<const NewAPIAdapter*>(r) != nullptr) return "*llm.NewAPIAdapter";
  if (dynamic_cast<const MultiRouter*>(r) != nullptr) return "*llm.MultiRouter";
  return "*llm.modelRouter";
}

}  // namespace

std::vector<std::shared_ptr<Provider>> buildProvidersFromRegistry(const Context& ctx,
                                                                  repository::ModelRegistryRepository* repo,
                                                                  const logging::Logger& log,
                                                                  std::vector<AssembledProvider>* assembled) {
  std::vector<std::shared_ptr<Provider>> out;
  if (repo == nullptr) return out;
  auto rows = repo->ListForProvider(ctx);
  if (!rows) {
    log.Warn("model_registry ListForProvider 失败（降级到环境变量模式）", {logging::Err(rows.error())});
    return out;
  }
  // First appearance order keeps the fallback order stable across starts.
  std::vector<std::string> order;
  std::map<std::string, providerCred> creds;
  for (const auto& row : *rows) {
    if (!row.enabled || creds.contains(row.provider)) continue;
    creds[row.provider] = {row.api_key, row.api_base};
    order.push_back(row.provider);
  }
  const auto& known = ProviderMaxOutputTokens();
  for (const auto& name : order) {
    auto cred = creds[name];
    const bool env_ok = known.contains(name);
    if (cred.apiKey.empty() && env_ok) cred.apiKey = Getenv(fmt::format("{}_API_KEY", upper(name)));
    if (cred.apiBase.empty() && env_ok) cred.apiBase = Getenv(fmt::format("{}_BASE_URL", upper(name)));
    if (cred.apiKey.empty()) {
      log.Info("LLM Provider 跳过（无 API Key，依赖 per-call 凭证透传）", {F("provider", name)});
      continue;
    }
    std::shared_ptr<Provider> p;
    if (name == "anthropic") {
      p = NewAnthropicAdapter(cred.apiKey, cred.apiBase, log);
    } else if (name != "openai" && cred.apiBase.empty()) {
      // Such an adapter would have no endpoint to call.
      log.Warn("LLM Provider 跳过（无 base_url）", {F("provider", name)});
      continue;
    } else {
      p = NewOpenAIAdapter(name, cred.apiKey, cred.apiBase, log);
    }
    out.push_back(std::move(p));
    if (assembled) assembled->push_back({name, cred.apiBase});
    log.Info("LLM Provider 注册（来自 model_registry）", {F("provider", name), F("base_url", cred.apiBase)});
  }
  return out;
}

std::shared_ptr<LLMLiteHandler> NewLLMLiteHandler(logging::Logger log, storage::DBPtr db) {
  std::shared_ptr<repository::ModelRegistryRepository> repo;
  if (db) {
    repo = repository::NewModelRegistryRepository(db, log);
    if (auto cipher = crypto::NewAPIKeyCryptoFromEnv("data")) {
      repo->SetCrypto(std::move(cipher));
      log.Info("model_registry crypto 已注入", {F("has_key", true)});
    } else {
      log.Warn("model_registry 密钥加密不可用，保存的 API Key 无法解密", {F("data_dir", "data")});
    }
    if (auto st = repo->AutoMigrate(Context::Background()); !st) {
      log.Warn("model_registry AutoMigrate 失败（降级到环境变量模式）", {logging::Err(st.error())});
      repo.reset();
    }
  }
  return NewLLMLiteHandlerWithRegistry(std::move(log), std::move(db), std::move(repo));
}

std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerWithRegistry(
    logging::Logger log, storage::DBPtr db, std::shared_ptr<repository::ModelRegistryRepository> repo) {
  auto h = std::shared_ptr<LLMLiteHandler>(new LLMLiteHandler());
  std::vector<std::shared_ptr<Provider>> providers;
  if (repo) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    providers = buildProvidersFromRegistry(ctx, repo.get(), log, &h->assembled_);
    cancel();
  }
  const std::string llm_key = Getenv("LLM_API_KEY");
  const std::string llm_url = Getenv("LLM_API_URL");
  if (providers.empty()) {
    if (!llm_key.empty()) {
      auto base = normalizeOpenAIBaseURL(llm_url);
      providers.push_back(NewOpenAIAdapter("openai", llm_key, base, log));
      h->assembled_.push_back({"openai", base});
      log.Info("LLM Provider 注册（LLM_API_KEY 环境变量回退）",
               {F("provider", "openai-compatible"), F("base_url", base)});
    }
    for (auto& p : BuildProviders(log)) {
      h->assembled_.push_back({p->Type(), ""});
      providers.push_back(std::move(p));
    }
  }
  bool has_openai = false;
  for (const auto& p : providers) has_openai = has_openai || p->Type() == "openai";
  if (!has_openai) {
    providers.push_back(NewOpenAIAdapter("openai-compat", "", "", log));
    h->assembled_.push_back({"openai-compat", ""});
    log.Info("LLM Provider 注册（OpenAI-compatible 透传占位）", {F("provider", "openai-compatible"), F("api_key", "")});
  }

  const auto rcfg = config::LoadLLMRouterConfig();
  std::shared_ptr<ModelRouter> router;
  if (rcfg.router_mode == "newapi") {
    NewAPIConfig ncfg;
    ncfg.BaseURL = rcfg.newapi_base_url;
    std::shared_ptr<NewAPIAdapter> gateway = NewNewAPIAdapter(ncfg, log);
    log.Info("LLM Router 模式: newapi（NewAPI 适配器）", {F("base_url", rcfg.newapi_base_url)});
    if (repo) {
      h->regStore_ = NewModelRegistryAdapter(repo);
      std::shared_ptr<DirectAdapter> direct = NewDirectAdapter(h->regStore_, log);
      router = NewMultiRouter(gateway, direct, h->regStore_, log);
      log.Info("TP-DIRECT-ROUTE: MultiRouter 已创建（NewAPI + Direct）");
    } else {
      log.Info("TP-DIRECT-ROUTE: registry 不可用，降级为纯 NewAPIAdapter");
      router = gateway;
    }
  } else {
    router = BuildRouter(providers, log);
  }

  if (repo) {
    if (!h->regStore_) h->regStore_ = NewModelRegistryAdapter(repo);
    if (auto* s = dynamic_cast<RegistrySetter*>(router.get())) {
      s->SetRegistry(h->regStore_);
      log.Info("ModelRegistry 已注入 Router，自定义模型 CRUD 可用");
    } else {
      log.Info("Router 不实现 RegistrySetter（如 NewAPI 模式），CRUD 走 regStore 直连",
               {F("router_type", routerTypeName(router.get()))});
    }
  }
  if (db && router) {
    h->tokenTracker_ = NewDBTracker(db, log);
    if (auto* s = dynamic_cast<TokenTrackerSetter*>(router.get())) {
      s->SetTokenTracker(h->tokenTracker_);
      log.Info("TokenTracker 已注入，LLM 调用 token 消耗自动记录到 llm_token_usage_log");
    }
  }

  h->router_ = std::move(router);
  h->provider_ = providers.empty() ? "none" : providers.front()->Type();
  h->model_ = "auto";
  h->url_ = llm_url;
  h->logger_ = std::move(log);
  return h;
}

std::shared_ptr<LLMLiteHandler> NewLLMLiteHandlerOver(std::shared_ptr<ModelRouter> router, logging::Logger log) {
  auto h = std::shared_ptr<LLMLiteHandler>(new LLMLiteHandler());
  h->router_ = std::move(router);
  h->provider_ = "none";
  h->model_ = "auto";
  h->logger_ = std::move(log);
  return h;
}

std::string LLMLiteHandler::ProviderInfo() const {
  if (!router_) return "LLM Provider: none (set LLM_API_KEY to enable)";
  return fmt::format("LLM Provider: {} @ {} (model={})", provider_, url_, model_);
}

void LLMLiteHandler::SetUserNewAPIKey(std::string key) {
  userNewAPIKey_.store(std::make_shared<const std::string>(std::move(key)));
}

std::string LLMLiteHandler::UserNewAPIKey() const {
  auto k = userNewAPIKey_.load();
  return k ? *k : std::string();
}

std::string LLMLiteHandler::newAPISystemOrUserKey() const {
  if (auto k = UserNewAPIKey(); !k.empty()) return k;
  return resolveNewAPISystemKey(&logger_);
}

void LLMLiteHandler::Close() {
  if (auto* t = dynamic_cast<DBTracker*>(tokenTracker_.get())) {
    t->Close();
    logger_.Info("TokenTracker 已关闭，剩余记录已 flush");
  }
}

}  // namespace tovarin::llm::handler
