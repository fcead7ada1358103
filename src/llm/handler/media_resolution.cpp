// Which registry model serves a media or rerank request, and a provider
// carrying that model's endpoint and key. A key goes only to the host it
// belongs to: the gateway key only to a model on the configured gateway,
// DASHSCOPE_API_KEY only to the DashScope service.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "llm/adapter_http.hpp"
#include "llm/endpoints.hpp"
#include "llm/handler/llm_lite_handler.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

// Both values come straight from the registry entry, except that readCredentials may fill an empty
// key with the gateway key. An empty key or base is a valid state here, and the callers decide
// what it means.
struct modelCredentials {
  std::string key;
  std::string base;
};

// Why the credentials could not be read: the store's error, or none when
// the store simply had no such entry (deleted since the listing).
struct credentialFailure {
  std::optional<Error> store_error;
  // Set in both cases, so a caller can wrap it without first looking at store_error.
  Error cause;
};

// The config is loaded on each call. A base that is blank after trimming counts as unset, but one
// that is set comes back untrimmed.
std::string configuredGatewayBase() {
  std::string base = config::LoadLLMRouterConfig().newapi_base_url;
  if (TrimSpace(base).empty()) base = DefaultGatewayBase();
  return base;
}

bool onDashScopeHost(const std::string& base) { return !base.empty() && SameOrigin(base, DashScopeRoot()); }

bool fits(const ModelRegistryEntry& e, const std::string& category, const std::string& capability) {
  return e.enabled && e.category == category &&
         std::find(e.capabilities.begin(), e.capabilities.end(), capability) != e.capabilities.end();
}

// Reads the entry again by name instead of using the listed one, so an entry can pass the
// selection and still fail here if it was deleted in between. The failure type keeps the two
// causes apart for the log.
std::expected<modelCredentials, credentialFailure> readCredentials(const Context& ctx, const LLMLiteHandler& h,
                                                                   const std::string& name) {
  auto got = h.RegistryStore()->GetForProvider(ctx, name);
  if (!got) return std::unexpected(credentialFailure{got.error(), got.error()});
  if (!got->has_value()) {
    return std::unexpected(
        credentialFailure{std::nullopt, Errorf("model {} is no longer in the registry", GoQuote(name))});
  }
  const ModelRegistryEntry& e = **got;
  modelCredentials c{e.api_key, e.api_base};
  // Only a gateway-routed entry without its own key gets the gateway key; a key stored with the
  // entry wins.
  if (e.routing_method == "newapi" && c.key.empty()) {
    const std::string gateway = configuredGatewayBase();
    if (SameOrigin(c.base, gateway)) {
      c.key = h.newAPISystemOrUserKey();
    } else {
      // This is not a failure. The credentials go back with an empty key, and the caller carries
      // on with that.
      h.Log().Warn("模型地址不是已配置的网关，不使用网关密钥",
                   {F("name", name), F("api_base", c.base), F("gateway", gateway)});
    }
  }
  return c;
}

void logCredentialFailure(const logging::Logger& log, std::string_view msg, const std::string& name,
                          const credentialFailure& f) {
  if (f.store_error) {
    log.Warn(msg, {F("name", name), logging::Err(*f.store_error)});
  } else {
    log.Warn(msg, {F("name", name)});
  }
}

// The provider for a model's key and base, and whether it is DashScope's.
std::pair<std::shared_ptr<MediaProvider>, bool> buildMediaProvider(const modelCredentials& c) {
  // The key is passed on even when empty, and DASHSCOPE_API_KEY is not consulted on this branch.
  if (!onDashScopeHost(c.base)) return {NewOpenAIMediaProvider(c.key, c.base), false};
  std::string key = c.key.empty() ? config::LoadLLMKeys().dashscope_api_key : c.key;
  // The entry's base only selects this branch and is not handed over, so a path in it, such as
  // /api/v1, has no effect on the provider.
  return {NewDashScopeMediaProvider(std::move(key)), true};
}

}  // namespace

// With a name given, the model is either served or the call fails with the first check it misses:
// existence, enabled, category, capability, credentials. No other model is substituted. A name
// that is blank after trimming hands the listing to resolveMediaModelFirstEnabled.
Result<LLMLiteHandler::ResolvedMedia> LLMLiteHandler::ResolveMediaModelWithPreferred(
    const Context& ctx, const std::string& category, const std::string& capability,
    const std::string& preferredModel) const {
  if (!regStore_) return Fail(Error::New("model registry not initialized"));
  auto entries = regStore_->List(ctx);
  if (!entries) return Fail(Wrap(entries.error(), "query model registry"));
  const std::string name = TrimSpace(preferredModel);
  if (name.empty()) return resolveMediaModelFirstEnabled(ctx, *entries, category, capability);

  auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == name; });
  if (it == entries->end()) {
    return Fail(Errorf("指定的模型 {} 不存在（category={} capability={}）", GoQuote(name), category, capability));
  }
  const ModelRegistryEntry& e = *it;
  if (!e.enabled) return Fail(Errorf("指定的模型 {} 已禁用，请在模型管理中启用后再试", GoQuote(name)));
  if (e.category != category) {
    return Fail(Errorf("指定的模型 {} 类别为 {}，不匹配请求类别 {}", GoQuote(name), e.category, category));
  }
  if (std::find(e.capabilities.begin(), e.capabilities.end(), capability) == e.capabilities.end()) {
    return Fail(Errorf("指定的模型 {} 不具备能力 {}", GoQuote(name), capability));
  }
  // Credentials are read only after the cheaper checks on the listed entry have passed.
  auto creds = readCredentials(ctx, *this, e.name);
  if (!creds) {
    logCredentialFailure(logger_, "ResolveMediaModelWithPreferred: 指定模型获取凭证失败（fail-loud）", e.name,
                         creds.error());
    return Fail(Wrap(creds.error().cause, "获取指定模型 {} 的凭证失败", name));
  }
  auto [provider, dashscope] = buildMediaProvider(*creds);
  if (dashscope) {
    logger_.Info("ResolveMediaModel: 使用 DashScope provider（显式指定）",
                 {F("model", e.name), F("category", category), F("capability", capability)});
  } else {
    logger_.Info(
        "ResolveMediaModel: 使用 OpenAI-compatible provider（显式指定）",
        {F("model", e.name), F("category", category), F("capability", capability), F("api_base", creds->base)});
  }
  return ResolvedMedia{std::move(provider), e.name};
}

// Takes the first fitting entry in registry order whose credentials can be read, so the order of
// the listing decides between equals.
Result<LLMLiteHandler::ResolvedMedia> LLMLiteHandler::resolveMediaModelFirstEnabled(
    const Context& ctx, const std::vector<ModelRegistryEntry>& entries, const std::string& category,
    const std::string& capability) const {
  for (const auto& e : entries) {
    if (!fits(e, category, capability)) continue;
    if (!regStore_) break;
    auto creds = readCredentials(ctx, *this, e.name);
    if (!creds) {
      logCredentialFailure(logger_, "ResolveMediaModel: 获取模型凭证失败", e.name, creds.error());
      // Unlike a model asked for by name, a candidate that fails here is only logged and the next
      // one gets its chance.
      continue;
    }
    auto [provider, dashscope] = buildMediaProvider(*creds);
    if (dashscope) {
      logger_.Info("ResolveMediaModel: 使用 DashScope provider",
                   {F("model", e.name), F("category", category), F("capability", capability)});
    } else {
      logger_.Info(
          "ResolveMediaModel: 使用 OpenAI-compatible provider",
          {F("model", e.name), F("category", category), F("capability", capability), F("api_base", creds->base)});
    }
    return ResolvedMedia{std::move(provider), e.name};
  }
  return Fail(Errorf("no enabled model found for category={} capability={}", category, capability));
}

// Has no error result: an absent registry, a failed listing or no usable candidate all give the
// local choice, with remote false and the reason logged.
LLMLiteHandler::RerankerChoice LLMLiteHandler::ResolveRerankerModel(const Context& ctx) const {
  const RerankerChoice local{.remote = false, .api_key = "", .api_base = "", .model = "bm25-local"};
  if (!regStore_) {
    logger_.Info("ResolveRerankerModel: registry 未初始化，降级到 BM25 本地兜底");
    return local;
  }
  auto entries = regStore_->List(ctx);
  if (!entries) {
    logger_.Warn("ResolveRerankerModel: 查询 registry 失败，降级到 BM25 本地兜底", {logging::Err(entries.error())});
    return local;
  }
  for (const auto& e : *entries) {
    if (!fits(e, "reranker", "reranker")) continue;
    auto creds = readCredentials(ctx, *this, e.name);
    if (!creds) {
      logCredentialFailure(logger_, "ResolveRerankerModel: 获取模型凭证失败，降级到 BM25", e.name, creds.error());
      // The local reranker is reached this way only when no later entry is usable.
      continue;
    }
    // Checked after readCredentials, so a gateway-routed model may already have received the
    // gateway key. A candidate still without one ends the search, and later entries are not tried.
    if (creds->key.empty()) {
      logger_.Info("ResolveRerankerModel: 模型无 api_key，降级到 BM25 本地兜底", {F("name", e.name)});
      return local;
    }
    logger_.Info("ResolveRerankerModel: 使用 CohereReranker", {F("model", e.name), F("api_base", creds->base)});
    return RerankerChoice{.remote = true,
                          .api_key = creds->key,
                          .api_base = creds->base.empty() ? DashScopeRoot() + "/api/v1" : creds->base,
                          .model = e.name};
  }
  logger_.Info("ResolveRerankerModel: registry 无可用 reranker 模型，降级到 BM25 本地兜底");
  return local;
}

}  // namespace tovarin::llm::handler
