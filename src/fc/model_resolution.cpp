/*
 * Picks the model that answers a chat turn. The facts of the request become a list of required
 * capabilities, and the resolver then goes through its sources in a fixed order: the user's
 * choice, the configured default, the registry's default, a free pick by capability, a pick for
 * chat alone and the router's first listed model. Selection reports "nothing found" as an empty
 * string, which lets the next step decide. Offline, resolveModelForChatRequest may then swap the
 * result for a local model, a step that resolveModel does not take.
 */
#include "fc/model_resolution.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "foundation/logging/json_field.hpp"
#include "foundation/response/response.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::fc {

using logging::F;

namespace {

// One of these anywhere in the message is enough to make the request complex, however short it is.
constexpr std::array<std::string_view, 10> kComplexTaskKeywords = {
    "帮我分析", "帮我规划", "帮我设计", "帮我重构", "帮我对比",
    "帮我拆解", "帮我评估", "帮我审查", "帮我排查", "帮我优化",
};

// Compared with the start of the lowercased text, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 22> kLightweightOpenings = {
    "好",   "谢谢", "在吗",  "嗯", "哦",  "好的", "可以", "收到",   "明白",      "懂了", "不用了",
    "没事", "ok",   "hello", "hi", "hey", "yes",  "no",   "thanks", "thank you", "1+1",  "ping",
};

// Both limits count bytes. A common Chinese character takes three in UTF-8, so 2000 bytes are
// about 666 of them.
constexpr size_t kComplexTaskMinBytes = 2000;
constexpr size_t kLightweightMaxBytes = 200;

// Where a refusal comes from, with the request code it is answered with.
std::string ResolveLoc() {
  return fmt::format("[code={}, loc=chat_handler_lite_prompt:resolveModelWithCapability]", response::ErrCodeBadRequest);
}

// An empty list does not count as chat alone.
bool OnlyChat(const std::vector<std::string>& required) { return required.size() == 1 && required[0] == kCapChat; }

Json ToJsonList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

RequestCapability RequiredCapabilities(const ChatRequestFacts& req) {
  // Chat is always first and the rest is added in a fixed order: an image with tools gives chat,
  // vision and function calling. The list is chat alone exactly when there are no images, no tools
  // and no complex task.
  RequestCapability cap{.required = {std::string(kCapChat)}};
  if (!req.images.empty()) cap.required.emplace_back(kCapVision);
  if (req.tools_enabled) cap.required.emplace_back(kCapFunctionCalling);
  if (isComplexTask(req)) cap.required.emplace_back(kCapReasoning);
  return cap;
}

bool isComplexTask(const ChatRequestFacts& req) {
  // The bound is exclusive: 2000 bytes are not complex by length, 2001 are.
  if (req.message.size() > kComplexTaskMinBytes) return true;
  for (auto kw : kComplexTaskKeywords) {
    if (Contains(req.message, kw)) return true;
  }
  return false;
}

bool isLightweightTask(const ChatRequestFacts& req) {
  // The length is taken before trimming, so surrounding blanks count. Exactly 200 bytes still
  // qualify.
  if (req.message.size() > kLightweightMaxBytes || req.tools_enabled) return false;
  std::string text = TrimSpace(ToLower(req.message));
  if (text.empty()) return false;
  for (auto opening : kLightweightOpenings) {
    if (HasPrefix(text, opening)) return true;
  }
  return false;
}

// Whatever cannot be shown to use another route counts as a system model: no store, a failed read,
// an unknown name or an empty routing method.
bool isSystemModel(const Context& ctx, const std::string& model, llm::ModelRegistryStore* store) {
  if (!store) return true;
  auto row = store->Get(ctx, model);
  if (!row || !row->has_value()) return true;
  const std::string& method = (*row)->routing_method;
  return method.empty() || method == "newapi";
}

Result<std::string> TurnModelResolver::resolveModelForChatRequest(const Context& ctx,
                                                                  const ChatRequestFacts& req) const {
  RequestCapability cap = RequiredCapabilities(req);
  c_.logger.Debug(
      "TP-MODEL-P1 P1.2: ResolveCapability",
      {F("required", ToJsonList(cap.required)), F("context_len", cap.context_len), F("has_image", !req.images.empty()),
       F("needs_fc", req.tools_enabled), F("is_complex", isComplexTask(req))});
  // A refusal returns from here, so the offline check sees resolved models only. The name can
  // still be empty if no source had one.
  TOVARIN_ASSIGN_OR_RETURN(std::string model, resolveModelWithCapability(ctx, req.model, cap));
  return applyOfflinePrecheck(model);
}

// An empty result means either that the model was refused or that no source gave one; the reason
// for a refusal goes to the log only.
std::string TurnModelResolver::resolveModel(const Context& ctx, const std::string& user_model) const {
  auto model = resolveModelWithCapability(ctx, user_model, RequestCapability{.required = {std::string(kCapChat)}});
  if (!model) {
    c_.logger.Warn("W5-D16: 用户指定模型校验失败（legacy 路径返回空串走兜底）", {logging::Err(model.error())});
    return "";
  }
  return *model;
}

Result<std::string> TurnModelResolver::resolveModelWithCapability(const Context& ctx, const std::string& user_model,
                                                                  const RequestCapability& cap) const {
  if (!user_model.empty()) {
    if (c_.model_repo) {
      auto row = c_.model_repo->Get(ctx, user_model);
      if (!row) {
        // A registry that cannot be read does not block the user's model.
        c_.logger.Warn("W5-D16-R1: model_registry 查询失败，跳过存在性校验（fail-open）",
                       {F("model", user_model), logging::Err(row.error())});
      } else if (!row->has_value()) {
        return Fail(fmt::format("指定的模型 {} 不可用（不存在于模型列表），请更换模型后重试 {}", GoQuote(user_model),
                                ResolveLoc()));
      } else if (!(*row)->enabled) {
        return Fail(fmt::format("指定的模型 {} 不可用（已停用 Enabled=false），请更换模型后重试 {}",
                                GoQuote(user_model), ResolveLoc()));
      }
    }
    if (c_.catalogue) {
      // Also runs after a failed registry read, so the catalogue can still refuse the model then.
      if (auto st = c_.catalogue->ValidateExplicit(user_model); !st) {
        const Error& err = st.error();
        // The catalogue's error stays attached as the cause, while the text gains the same code
        // and location as the registry's refusals.
        return Fail(Error::WithCauses(err.message() + " " + ResolveLoc(), {err}));
      }
    }
    std::string chosen = selectByAbilitiesWithFallback(ctx, user_model, cap);
    // Without a pick the user's name is used as it is, so an explicit choice ends here with a
    // model or an error, never with an empty string.
    return chosen.empty() ? user_model : chosen;
  }

  // The configured default gets no registry or catalogue validation of its own, and it ends the
  // search even if selection finds nothing.
  if (!c_.default_model.empty()) {
    std::string chosen = selectByAbilitiesWithFallback(ctx, c_.default_model, cap);
    return chosen.empty() ? c_.default_model : chosen;
  }

  if (c_.model_repo) {
    auto row = c_.model_repo->GetDefault(ctx);
    // A failed read, a missing default and a disabled one are passed over alike, and the search
    // goes on.
    if (row && row->has_value() && (*row)->enabled) {
      std::string chosen = selectByAbilitiesWithFallback(ctx, (*row)->name, cap);
      if (!chosen.empty()) {
        c_.logger.Info("TP-DEFAULT-MODEL: 使用默认模型", {F("model", chosen)});
        return chosen;
      }
    }
  }

  if (std::string chosen = selectByAbilitiesWithFallback(ctx, "", cap); !chosen.empty()) return chosen;

  // Drops the extra capabilities if there were any. For a plain chat request this would only
  // repeat the step before.
  if (!OnlyChat(cap.required)) {
    std::string chosen = selectByAbilitiesWithFallback(ctx, "", RequestCapability{.required = {std::string(kCapChat)}});
    if (!chosen.empty()) {
      c_.logger.Warn("TP-MODEL-P1: 降级到纯 chat 模型", {F("model", chosen)});
      return chosen;
    }
  }

  // The last resort takes the first listed model without looking at its capabilities.
  if (c_.router) {
    auto models = c_.router->ListModels(ctx);
    if (models && !models->empty()) return models->front().name;
  }
  // Finding no model is a success with an empty name, not an error, so callers have to test for
  // it.
  return std::string();
}

std::string TurnModelResolver::selectByAbilitiesWithFallback(const Context& ctx, const std::string& preferred,
                                                             const RequestCapability& cap) const {
  // This selector is asked for one capability by name, so it serves plain chat only. If it fails,
  // the catalogue is tried next.
  if (c_.provider_fallback && OnlyChat(cap.required)) {
    auto entry = c_.provider_fallback->SelectModel(ctx, preferred, std::string(kCapChat));
    if (entry) {
      if (!preferred.empty() && entry->name != preferred) {
        c_.logger.Info("TP-MODEL-P1: 用户指定模型不可用，切换到同 provider 备用",
                       {F("requested", preferred), F("selected", entry->name), F("provider", entry->provider)});
      }
      return entry->name;
    }
  }
  if (c_.catalogue) {
    SelectResult r = c_.catalogue->SelectByAbilities(ctx, preferred, cap);
    if (r.match_level == kMatchError || r.model.empty()) return "";
    // Such a match is accepted although it may lack a required capability, so the log keeps the
    // reason.
    if (r.match_level == kMatchFallback) {
      c_.logger.Warn("TP-MODEL-P1: 能力匹配失败，回退到任意 enabled 模型",
                     {F("model", r.model), F("reason", r.reason)});
    }
    return r.model;
  }
  return "";
}

std::string TurnModelResolver::applyOfflinePrecheck(const std::string& model) const {
  if (!llm::agent::IsNetOffline()) return model;
  std::string fallback = llm::agent::LocalFallbackModel();
  // With no local model, or with that model already chosen, there is nothing to switch to and no
  // fallback is recorded.
  if (fallback.empty() || fallback == model) return model;
  llm::agent::RecordOfflineFallback(model, fallback, "precheck");
  c_.logger.Warn("R11-FIX-14R: 离线预判回落（探测器已判离线，本次请求直接改走本地模型）",
                 {F("offline_fallback_used", true), F("fallback_from", model), F("fallback_to", fallback),
                  F("trigger", "precheck")});
  return fallback;
}

}  // namespace tovarin::fc
