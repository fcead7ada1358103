// The model connection tests: the unsaved test finds whether a service
// answers, the output limit it really allows and whether the model performs
// tool calls; the registry test probes a stored model by its category. A
// failed connection is an answer with success false, never an HTTP error.
#include "llm/handler/model_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "foundation/response/response.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/builtin_models.hpp"
#include "llm/capabilities.hpp"
#include "llm/handler/llm_helpers.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/openai_adapter.hpp"
#include "net/client.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

// Equal to kOutputLimitCeiling, so a service that accepts the first call is reported at the
// ceiling and its true limit may be higher. Change the two together, or an accepted call would
// report something other than the cap used in the other branches.
constexpr int kFirstCallMaxTokens = 65536;
// Small enough that a refusal caused only by the requested output size goes away on the retry.
constexpr int kSecondCallMaxTokens = 10;
constexpr int kToolProbeMaxTokens = 128;
constexpr int kSavedChatMaxTokens = 10;
constexpr const char* kToolErrorPrefix = "该模型不支持工具调用（function calling），无法作为会话模型保存：";
constexpr const char* kNoToolCall = "模型未按预期发起工具调用";
constexpr const char* kGone = "模型不存在或已被删除";
constexpr const char* kNoKey = "模型未配置 API Key，请在编辑中填写后测试";
constexpr const char* kNoGatewayKey = "模型走 NewAPI 路由，但未配置 NewAPI 入口凭证（设置 LLM_API_KEY 环境变量）";

// The steady clock keeps a change of the system time from giving a negative or inflated latency.
// Fractions of a millisecond are dropped, so a very fast call can report 0.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string lowerTrim(std::string_view s) { return ToLower(TrimSpace(s)); }

// The adapter of one test: Anthropic's wire for "anthropic", the
// OpenAI-compatible one for every other name.
std::unique_ptr<Provider> testAdapter(const std::string& provider, const std::string& key, const std::string& base,
                                      const logging::Logger& log) {
  // The comparison is exact, so callers must pass the name already trimmed and in lower case: "
  // Anthropic " unprocessed would get the OpenAI wire.
  if (provider == "anthropic") return NewAnthropicAdapter(key, base, log);
  return NewOpenAIAdapter("openai", key, base, log);
}

// The answer's data: its keys in alphabetical order.
Json sortedAnswer(const SortedJson& fields) { return Json(fields); }

bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

}  // namespace

const ToolDef& probeTool() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid; C++ makes the initialisation of a local static thread-safe.
  static const ToolDef kTool = [] {
    ToolDef t;
    t.type = "function";
    t.function.name = "tovarin_probe";
    t.function.description = "连通性探测工具。必须调用它并传入 value=1。";
    t.function.parameters = SortedJson{
        {"type", "object"},
        {"properties", {{"value", {{"type", "integer"}, {"description", "固定填 1"}}}}},
        {"required", {"value"}},
    };
    return t;
  }();
  return kTool;
}

// Only the presence of a call is checked, not its name or its arguments, so a model that calls the
// tool with the wrong value still passes. The caller's context sets the time limit.
std::pair<bool, Error> probeToolCalling(const Context& ctx, Provider& adapter, const std::string& model) {
  ChatRequest req;
  req.model = model;
  req.messages = {ChatMessage{.role = "user", .content = "请立即调用 tovarin_probe 工具，参数 value=1。不要用文字回答。"}};
  req.max_tokens = kToolProbeMaxTokens;
  req.tools = {probeTool()};
  auto resp = adapter.Chat(ctx, req);
  if (!resp) return {false, resp.error()};
  return {!resp->tool_calls.empty(), Error()};
}

std::vector<std::string> applyToolCallingCapability(std::vector<std::string> caps, bool tool_calling) {
  if (tool_calling) {
    // The check keeps the name from appearing twice when InferCapabilities has already listed it.
    if (!hasCap(caps, "function_calling")) caps.push_back("function_calling");
    return caps;
  }
  std::erase(caps, "function_calling");
  return caps;
}

// ---- the unsaved test ------------------------------------------------------------------

void LLMLiteHandler::TestModel(net::Request& c) {
  // Runs in two stages. The connectivity calls settle success, latency and the output limit, and
  // can end the test early; the tool probe then only adjusts the capabilities and cannot turn a
  // success into a failure.
  TestModelRequest req;
  {
    auto parsed = response::detail::ReadJSONBody(c);
    // A body that cannot be read and one that fails binding, such as a missing api_key, end in the
    // same 400 answer.
    Status st = parsed ? response::detail::BindParsed(*parsed, req) : Status(Fail(parsed.error()));
    if (!st) {
      return response::ErrorResponse(c, 400, response::ErrCodeBadRequest,
                                     "请求参数错误: " + response::TranslateBindingError(st.error()));
    }
  }
  // The normalised name picks the adapter and is echoed in the answer. req.provider is left
  // untouched because the output limit table is looked up with it further down.
  std::string provider = lowerTrim(req.provider);
  if (provider.empty()) provider = "openai";
  auto adapter = testAdapter(provider, req.api_key, req.api_base, logger_);

  ChatRequest chat;
  chat.model = req.model;
  chat.messages = {ChatMessage{.role = "user", .content = "ok"}};
  chat.max_tokens = kFirstCallMaxTokens;

  int max_tokens = 0;
  int64_t latency_ms = 0;
  {
    // One deadline covers both connectivity calls: if the first takes 14 of the 15 seconds, the
    // second has about one left.
    auto [ctx, cancel] = WithTimeout(c.Context(), kConnectivityTimeout);
    CancelGuard release(cancel);
    const auto start = std::chrono::steady_clock::now();
    auto first = adapter->Chat(ctx, chat);
    // Taken before the retry, so the reported latency is that of the first call even when the
    // second one decides the outcome.
    latency_ms = millisSince(start);
    if (first) {
      max_tokens = kFirstCallMaxTokens;
    } else if (auto bound = parseMaxTokensUpperBound(first.error().message())) {
      // A refusal that names a bound proves the service answers, so no second call is made. The
      // clamp runs on the 64-bit value before the cast to int: 8192 stays 8192, 200000 becomes
      // 65536, and 0 becomes 1.
      max_tokens = static_cast<int>(std::clamp<int64_t>(*bound, 1, kOutputLimitCeiling));
      logger_.Info("TestModel 探测到 max_tokens 真实上限",
                   {F("provider", provider), F("model", req.model), F("max_tokens", static_cast<int64_t>(max_tokens))});
    } else {
      // The refusal gave no bound, so the same request is sent again with a tiny limit to tell an
      // oversized request from a service that does not work.
      chat.max_tokens = kSecondCallMaxTokens;
      // When this fails too, its own error is dropped and the first one is logged and returned.
      // Success here proves the connection but says nothing about the limit, which then comes from
      // the provider table.
      if (auto second = adapter->Chat(ctx, chat); !second) {
        logger_.Info("TestModel 连通性测试失败", {F("provider", provider), F("model", req.model),
                                                  F("latency_ms", latency_ms), logging::Err(first.error())});
        return response::SuccessResponse(c, sortedAnswer({{"success", false},
                                                          {"latency_ms", latency_ms},
                                                          {"model", req.model},
                                                          {"provider", provider},
                                                          {"error", first.error().message()}}));
      }
      // The table is looked up by the name as the user typed it.
      max_tokens = std::min(ProviderOutputLimit(req.provider), kOutputLimitCeiling);
      logger_.Info("TestModel 连通成功但上限未知，回退 provider 默认",
                   {F("provider", provider), F("model", req.model), F("max_tokens", static_cast<int64_t>(max_tokens))});
    }
  }

  auto caps = InferCapabilities(provider, req.model);
  // Inference works from the names alone and may leave "chat" out, yet the chat call has just been
  // answered.
  if (!hasCap(caps, "chat")) caps.push_back("chat");

  bool tool_calling = false;
  Error tool_err;
  {
    // A fresh deadline, so slow connectivity calls do not eat into the probe's time. Together the
    // two stages can hold the request for about 15 + 12 = 27 seconds.
    auto [ctx, cancel] = WithTimeout(c.Context(), kToolProbeTimeout);
    CancelGuard release(cancel);
    std::tie(tool_calling, tool_err) = probeToolCalling(ctx, *adapter, req.model);
  }
  // The probe's result overrides what was inferred from the name, in both directions. A probe that
  // timed out or failed also removes the capability.
  caps = applyToolCallingCapability(std::move(caps), tool_calling);

  SortedJson answer = {{"success", true},         {"latency_ms", latency_ms},      {"model", req.model},
                       {"provider", provider},    {"max_tokens", max_tokens},      {"capabilities", caps},
                       {"tool_calling", tool_calling}};
  // Present only when the probe did not pass. An ok tool_err means the model answered without a
  // call and gets the fixed text; otherwise the call's own message follows the prefix.
  if (!tool_calling) answer["tool_error"] = std::string(kToolErrorPrefix) + (tool_err.ok() ? kNoToolCall : tool_err.message());
  logger_.Info("TestModel 连通性测试成功",
               {F("provider", provider), F("model", req.model), F("latency_ms", latency_ms),
                F("max_tokens", static_cast<int64_t>(max_tokens)), F("tool_calling", tool_calling),
                F("capabilities", Join(caps, ","))});
  response::SuccessResponse(c, sortedAnswer(answer));
}

// ---- the registry test -----------------------------------------------------------------

void LLMLiteHandler::TestSavedModel(net::Request& c) {
  const std::string name = TrimSpace(c.Param("name"));
  if (name.empty()) return response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "模型名不能为空");
  if (!regStore_) return response::ErrorResponse(c, 503, response::ErrCodeInternalError, "模型注册表未初始化");
  // Covers the registry lookup as well as the probe, since both run on this context.
  auto [ctx, cancel] = WithTimeout(c.Context(), kSavedModelTestTimeout);
  CancelGuard release(cancel);
  const SavedProbe probe = probeSavedModel(ctx, name);
  // Without an entry the requested name is echoed and the provider stays empty, so the answer
  // keeps the same keys.
  const std::string model = probe.entry ? probe.entry->name : name;
  std::string provider;
  if (probe.entry) {
    provider = lowerTrim(probe.entry->provider);
    if (provider.empty()) provider = "openai";
  }
  if (!probe.err.ok()) {
    logger_.Info("TestSavedModel 连通失败", {F("provider", provider), F("model", model),
                                               F("latency_ms", probe.latency_ms), logging::Err(probe.err)});
    return response::SuccessResponse(c, sortedAnswer({{"success", false},
                                                      {"latency_ms", probe.latency_ms},
                                                      {"model", model},
                                                      {"provider", provider},
                                                      {"error", probe.err.message()}}));
  }
  logger_.Info("TestSavedModel 连通成功",
               {F("provider", provider), F("model", model), F("latency_ms", probe.latency_ms)});
  response::SuccessResponse(c, sortedAnswer({{"success", true},
                                             {"latency_ms", probe.latency_ms},
                                             {"model", model},
                                             {"provider", provider}}));
}

// Fills in as much as it learned: entry is set once the model was found, even if the probe then
// fails, and latency_ms is measured only if a probe was sent. An ok err means success.
LLMLiteHandler::SavedProbe LLMLiteHandler::probeSavedModel(const Context& ctx, const std::string& name) const {
  SavedProbe out;
  if (!regStore_) {
    out.err = Error::New(kGone);
    return out;
  }
  auto got = regStore_->GetForProvider(ctx, name);
  // A failed lookup and an absent model give the user the same text; only the log line carries the
  // lookup's error.
  if (!got || !got->has_value()) {
    if (!got) {
      logger_.Warn("probeSavedModel 取凭证失败", {F("model", name), logging::Err(got.error())});
    } else {
      logger_.Warn("probeSavedModel 取凭证失败", {F("model", name)});
    }
    out.err = Error::New(kGone);
    return out;
  }
  // A working copy: the base URL and key replaced below serve this probe and are not written to
  // the store.
  ModelRegistryEntry entry = **got;
  const std::string provider = lowerTrim(entry.provider);
  const bool gateway_entry = entry.routing_method == "newapi";
  // A gateway entry is probed on the configured gateway; without one
  // configured there is no gateway to hand the installation's key to.
  std::string gateway_base;
  if (gateway_entry) {
    gateway_base = config::LoadLLMRouterConfig().newapi_base_url;
    // The configured gateway replaces the stored base URL even when the entry has its own key.
    // With no gateway configured, an entry with its own key is probed at its stored base.
    if (!gateway_base.empty()) entry.api_base = ensureNewAPIV1BaseURL(gateway_base);
  }
  if (entry.api_key.empty()) {
    if (!gateway_entry) {
      out.entry = std::move(entry);
      out.err = Error::New(kNoKey);
      return out;
    }
    // The installation's key is fetched only when the gateway base is known. Without this
    // condition it would be sent to whatever api_base the entry holds.
    std::string key = gateway_base.empty() ? std::string() : newAPISystemOrUserKey();
    if (key.empty()) {
      out.entry = std::move(entry);
      out.err = Error::New(kNoGatewayKey);
      return out;
    }
    entry.api_key = std::move(key);
  }
  // Must come after the base and key are settled, because the adapter is built from both.
  auto adapter = testAdapter(provider, entry.api_key, entry.api_base, logger_);
  ChatRequest chat;
  chat.model = entry.name;
  chat.messages = {ChatMessage{.role = "user", .content = "hi"}};
  chat.max_tokens = kSavedChatMaxTokens;
  const auto start = std::chrono::steady_clock::now();
  Status st = probeModelByCategory(ctx, entry, *adapter, chat);
  out.latency_ms = millisSince(start);
  if (!st) out.err = st.error();
  // Moved out last, since the probe above still reads the entry.
  out.entry = std::move(entry);
  return out;
}

// Reranker, embedding and image models are probed with a plain POST and ignore the adapter. Other
// categories, such as "llm", "audio" or an empty one, fall through to the chat call.
Status LLMLiteHandler::probeModelByCategory(const Context& ctx, const ModelRegistryEntry& entry, Provider& adapter,
                                            const ChatRequest& chat) const {
  const std::string category = lowerTrim(entry.category);
  if (category == "reranker") {
    return httpPostProbe(ctx, entry.api_base, entry.api_key, "/rerank",
                         Json{{"model", entry.name}, {"query", "测试"}, {"documents", {"文档一", "文档二"}}});
  }
  if (category == "embedding") {
    return httpPostProbe(ctx, entry.api_base, entry.api_key, "/embeddings",
                         Json{{"model", entry.name}, {"input", "hello world"}});
  }
  if (category == "image") {
    // This asks for a real picture, so n is 1 to keep the work small.
    return httpPostProbe(ctx, entry.api_base, entry.api_key, "/images/generations",
                         Json{{"model", entry.name}, {"prompt", "a red cat"}, {"n", 1}, {"size", "512x512"}});
  }
  auto resp = adapter.Chat(ctx, chat);
  if (!resp) return Fail(resp.error());
  return Ok();
}

Status LLMLiteHandler::httpPostProbe(const Context& ctx, const std::string& base, const std::string& key,
                                     const std::string& path, const Json& body) const {
  std::string encoded;
  // Serialising can throw; caught here, it becomes a failed probe instead of an exception leaving
  // the handler.
  try {
    encoded = body.dump();
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  // No limit of its own: the caller's context bounds the probe.
  net::Client client(net::ClientOptions{});
  // Trimming avoids a double slash: a base ending in "/v1/" gives "/v1/rerank".
  net::ClientRequest req{.method = "POST", .url = TrimTrailingSlashes(base) + path, .body = std::move(encoded)};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + key);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The status alone decides and the response body is not read. The message names the path and
  // status, for example "/rerank failed: HTTP 401".
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("model test probe {} failed: HTTP {}", path, resp->status));
  }
  return Ok();
}

}  // namespace tovarin::llm::handler
