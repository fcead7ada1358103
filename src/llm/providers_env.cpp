/*
 * Turns the model-service keys found in the environment into provider objects, puts those behind a
 * router, and adapts the DashScope client to the provider interface. BuildProviders makes the list
 * and BuildRouter takes it, together with a breaker pool made over the same objects. A call then
 * reaches dashScopeProvider, which converts the messages, lets a per-call key override the
 * client's own, and hands over to the client. The provider keeps no state between calls.
 */
#include "llm/providers_env.hpp"

#include "common/env.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/json_field.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/estimator.hpp"
#include "llm/openai_adapter.hpp"

namespace tovarin::llm {

using logging::F;

const Error& errStreamNotSupported() {
  // A local static keeps one sentinel object for the whole process. Errors are matched by
  // identity, so a second object with the same text would not match.
  static const Error e = Error::Sentinel("stream not supported by this provider");
  return e;
}

namespace {
// Keeps the count and order of the messages, so a tool answer still follows the assistant message
// whose call id it names.
std::vector<openAICompatMessage> toCompat(const std::vector<ChatMessage>& in) {
  std::vector<openAICompatMessage> out;
  out.reserve(in.size());
  for (const auto& m : in) out.push_back({m.role, m.content, m.tool_call_id, m.tool_calls});
  return out;
}
}  // namespace

Result<ChatResponse> dashScopeProvider::Chat(const Context& ctx, const ChatRequest& req) {
  auto msgs = toCompat(req.messages);
  // The per-call base counts only together with a per-call key. A request that sets the base alone
  // goes out through the client's own settings.
  auto r = req.per_call_api_key.empty() ? client_->ChatWithTools(ctx, req.model, msgs, req.tools)
                                        : client_->ChatWithToolsKey(ctx, req.model, msgs, req.tools,
                                                                    req.per_call_api_key, req.per_call_api_base);
  if (!r) return Fail(r.error());
  int64_t completion = r->completion_tokens;
  // Some answers report only a total. With 0 prompt, 0 completion and 120 total, all 120 are
  // booked as output and input stays 0; with 5, 0 and 9 the split is kept as reported.
  if (r->prompt_tokens == 0 && r->completion_tokens == 0 && r->total_tokens > 0) completion = r->total_tokens;
  ChatResponse out;
  out.model = req.model;
  out.content = r->content;
  out.tool_calls = r->tool_calls;
  out.finish_reason = r->finish_reason;
  out.input_tokens = r->prompt_tokens;
  out.output_tokens = completion;
  out.provider = "local";
  return out;
}

Result<StreamReceiver> dashScopeProvider::ChatStream(const Context& ctx, const ChatRequest& req) {
  auto msgs = toCompat(req.messages);
  const bool key = !req.per_call_api_key.empty();
  // Tools and key each pick a variant, which gives four client calls.
  if (!req.tools.empty()) {
    if (key) {
      return client_->ChatStreamWithToolsKey(ctx, req.model, msgs, req.tools, req.max_tokens, req.per_call_api_key,
                                             req.per_call_api_base);
    }
    return client_->ChatStreamWithTools(ctx, req.model, msgs, req.tools, req.max_tokens);
  }
  if (key) {
    return client_->ChatStreamKey(ctx, req.model, msgs, req.max_tokens, req.per_call_api_key, req.per_call_api_base);
  }
  return client_->ChatStream(ctx, req.model, msgs, req.max_tokens);
}

Status dashScopeProvider::HealthCheck(const Context& ctx) {
  if (!client_ || own_key_.empty()) return Fail(ErrAllProvidersUnavailable());
  // The ping is a real chat call, so it tests the key and the network path together.
  auto r = client_->ChatWithTools(ctx, "", {{.role = "user", .content = "ping"}}, {});
  if (!r) return Fail(Wrap(r.error(), "llm.dashScope.HealthCheck: ping chat failed"));
  return Ok();
}

std::vector<std::shared_ptr<Provider>> BuildProviders(logging::Logger log) {
  // The order of this list is the order in which the router receives the providers.
  std::vector<std::shared_ptr<Provider>> out;
  auto keys = config::LoadLLMKeys();
  if (!keys.dashscope_api_key.empty()) {
    AdapterHTTPOptions http = DefaultDashScopeHTTPOptions();
    http.timeout = std::chrono::seconds(60);
    auto client = std::make_shared<DashScopeLLMClient>(keys.dashscope_api_key, "", log, http);
    out.push_back(std::make_shared<dashScopeProvider>(client, keys.dashscope_api_key, log));
    log.Info("LLM Provider 注册", {F("provider", "dashscope"), F("type", "local")});
  } else {
    log.Warn("DASHSCOPE_API_KEY 未设置，DashScope Provider 不可用");
  }
  if (auto key = Getenv("OPENAI_API_KEY"); !key.empty()) {
    auto base = Getenv("OPENAI_BASE_URL");
    out.push_back(std::shared_ptr<Provider>(NewOpenAIAdapter("openai", key, base, log)));
    log.Info("LLM Provider 注册", {F("provider", "openai"), F("base_url", base)});
  }
  if (auto key = Getenv("ANTHROPIC_API_KEY"); !key.empty()) {
    auto base = Getenv("ANTHROPIC_BASE_URL");
    out.push_back(std::shared_ptr<Provider>(NewAnthropicAdapter(key, base, log)));
    log.Info("LLM Provider 注册", {F("provider", "anthropic"), F("base_url", base)});
  }
  return out;
}

std::shared_ptr<modelRouter> BuildRouter(const std::vector<std::shared_ptr<Provider>>& providers, logging::Logger log,
                                         std::shared_ptr<Clock> clock) {
  // Callers must be ready for a null router; no pool is made in that case.
  if (providers.empty()) {
    log.Warn("无可用 LLM Provider，Router 未构建（LLM 调用将降级）");
    return nullptr;
  }
  auto pool = NewProviderPool(providers, DefaultCircuitBreakerConfig(), std::move(clock));
  auto router = NewModelRouter(providers, pool, std::make_shared<tokenEstimator>());
  log.Info("ModelRouter 构建完成", {F("fallback_order", Json(router->FallbackOrder())),
                                    F("provider_count", static_cast<int64_t>(providers.size()))});
  return router;
}

}  // namespace tovarin::llm
