// The model management endpoints: list, switch on or off, make default,
// delete, create and edit. Every store or router call of one request runs
// under a short budget taken from the request's own context, so a stuck
// database or router never holds the request for long.
#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"
#include "llm/builtin_models.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/handler/llm_models.hpp"
#include "llm/model_router.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

// Shared refusal texts. The first goes out with 503 when a handler has neither a registry store
// nor a router; the other two go out with 400.
constexpr const char* kNotConfigured = "LLM Provider 未配置";
constexpr const char* kEmptyName = "模型名不能为空";
constexpr const char* kNoSuchModel = "模型不存在";
// Stands in for the provider's own limit once the routing method is "newapi". The refusal text in
// checkModelLimits spells out 200000 literally, so a change here has to be made there too.
constexpr int kNewAPIMaxTokens = 200000;

// The toggle body; a missing "available" switches off.
struct toggleModelRequest {
  static constexpr std::string_view kRecordName = "toggleModelRequest";
  // This default is what turns the body "{}" into a switch-off. A wholly empty body never gets
  // that far, since binding refuses it with "EOF".
  bool available = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Available", "available", r.available);
  }
};

// Binds the body; on failure answers 400 "请求参数错误: " + the binding message.
template <class T>
bool bindModelBody(net::Request& c, T& target) {
  // Reading the JSON and binding it onto the target can each fail; both failures are folded into
  // one Status, so a caller sees a single 400 form. On false the answer is already written and the
  // handler must return without writing another.
  auto parsed = response::detail::ReadJSONBody(c);
  Status st = parsed ? response::detail::BindParsed(*parsed, target) : Status(Fail(parsed.error()));
  if (st) return true;
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest,
                          "请求参数错误: " + response::TranslateBindingError(st.error()));
  return false;
}

// Returns void, so a handler can write "return badRequest(...)" and leave in one statement; the
// same goes for the two helpers below.
void badRequest(net::Request& c, std::string message) {
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest, std::move(message));
}

void forbidden(net::Request& c, std::string message) {
  response::ErrorResponse(c, 403, response::ErrCodeForbidden, std::move(message));
}

// Pairs HTTP 503 with the internal-error code, so a client that reads only the code sees an
// internal error.
void unavailable(net::Request& c, std::string message) {
  response::ErrorResponse(c, 503, response::ErrCodeInternalError, std::move(message));
}

// A router's refusal: 403 for a locked model, else 400.
void routerFailure(net::Request& c, const Error& err) {
  // IsError also recognises the locked error when it is wrapped in another message, and the answer
  // then carries the text of the outer error.
  if (IsError(err, ErrModelLocked())) {
    forbidden(c, err.message());
  } else {
    badRequest(c, err.message());
  }
}

// Exact, case-sensitive comparison: "Vision" does not find "vision".
bool hasCapability(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

}  // namespace

// An empty list gives "[]". The text ends up in refusals and log fields, so its form is visible to
// clients.
std::string GoList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

// An empty category and a different case such as "Audio" both return false, so the create and edit
// checks let them through.
bool isNonChatCategory(std::string_view category) {
  return category == "audio" || category == "image" || category == "video" || category == "embedding" ||
         category == "reranker";
}

std::string inferCategoryFromCaps(const std::vector<std::string>& caps) { return categoryFromCapabilities(caps); }

// Only "newapi" selects the gateway branch; any other routing method is held to the provider's
// limit. The text returned is the complete message for the client, and the first failing rule
// wins: max_tokens=0 with context_window=-1 reports max_tokens.
std::optional<std::string> checkModelLimits(const ModelDef& def, const std::string& routing_method) {
  if (def.max_tokens < 1) return fmt::format("max_tokens={} 非法，必须 >= 1", def.max_tokens);
  if (def.context_window < 0) {
    return fmt::format("context_window={} 非法，必须 >= 0（0=未设置，回退默认窗口）", def.context_window);
  }
  if (routing_method == "newapi") {
    // The bound is inclusive: 200000 passes and 200001 is refused.
    if (def.max_tokens > kNewAPIMaxTokens) {
      return fmt::format(
          "max_tokens={} 超出合理范围（<=200000）；NewAPI 中转模型真实上限由 NewAPI 后台渠道决定，请与渠道配置保持一致",
          def.max_tokens);
    }
    // Leaves before the window comparison below, so a gateway model with max_tokens=200000 and
    // context_window=4096 is accepted.
    return std::nullopt;
  }
  // The provider name is matched exactly. "openai" allows 65536, while an unknown name such as
  // "acme" gets 8192.
  const int limit = ProviderOutputLimit(def.provider);
  if (def.max_tokens > limit) {
    return fmt::format("max_tokens={} 超出 provider {} 单轮输出上限 {}（请填输出上限，非上下文窗口）", def.max_tokens,
                       GoQuote(def.provider), limit);
  }
  // Zero means the window is not set, so it is not compared. On this branch 4096 against
  // max_tokens 8192 is refused, and equal values pass.
  if (def.context_window > 0 && def.context_window < def.max_tokens) {
    return fmt::format("context_window={} 不得小于 max_tokens={}（上下文窗口须容纳单轮输出）", def.context_window,
                       def.max_tokens);
  }
  return std::nullopt;
}

// ---- list -----------------------------------------------------------------------

void LLMLiteHandler::Models(net::Request& c) {
  // Both filters are trimmed, so "%20llm%20" filters by "llm" and a value made of blanks filters
  // nothing.
  const std::string capability = TrimSpace(c.Query("capability"));
  const std::string category = TrimSpace(c.Query("category"));
  // One budget serves the registry listing and the router fallback together; time spent in the
  // first is gone for the second.
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);

  if (regStore_) {
    auto entries = regStore_->List(bctx);
    if (!entries) {
      // A failed listing is only logged. Control leaves the if block and goes on to the router,
      // just as it does for a registry without rows.
      logger_.Warn("LLM regStore.List 失败，回退到 router.ListModels", {logging::Err(entries.error())});
    } else if (!entries->empty()) {
      // Once the registry holds a row, its answer is final. If the checks below drop them all, the
      // client gets [] and the router is not asked.
      Json out = Json::array();
      for (const auto& e : *entries) {
        if (!e.enabled) continue;
        // A built-in model is listed only when its name is in the visible set; a user's own model
        // skips this check.
        if (!e.is_custom && !frontendVisibleSystemModels().contains(e.name)) continue;
        // Filters run on the converted info and not on the row, because the conversion fills gaps:
        // a row without capabilities lists as ["chat","stream"] with category "llm", so
        // capability=chat finds it.
        ModelInfo info = registryEntryToModelInfo(&e);
        if (!capability.empty() && !hasCapability(info.capabilities, capability)) continue;
        if (!category.empty() && info.category != category) continue;
        out.push_back(ToJson(info));
      }
      response::SuccessResponse(c, std::move(out));
      return;
    }
  }

  // Starts as an array so that an empty result is sent as [] and not as null.
  Json out = Json::array();
  if (!router_) {
    response::SuccessResponse(c, std::move(out));
    return;
  }
  auto models = router_->ListModels(bctx);
  if (!models) {
    // A router failure is visible only in the log; the client gets a 200 with an empty list.
    logger_.Warn("LLM ListModels 失败", {logging::Err(models.error())});
    response::SuccessResponse(c, std::move(out));
    return;
  }
  // The category filter belongs to the registry listing only.
  for (const auto& m : *models) {
    if (!capability.empty() && !hasCapability(m.capabilities, capability)) continue;
    out.push_back(ToJson(m));
  }
  response::SuccessResponse(c, std::move(out));
}

// ---- switch on or off -----------------------------------------------------------------

void LLMLiteHandler::ToggleModel(net::Request& c) {
  const std::string name = c.Param("name");
  if (name.empty()) return badRequest(c, kEmptyName);
  toggleModelRequest body;
  // Binding comes before the lookup, so a malformed body for a locked model answers 400 and not
  // 403.
  if (!bindModelBody(c, body)) return;
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);

  // Shared by the registry and the router path. It echoes the requested state and does not read
  // the model again.
  auto answer = [&] {
    Json data = Json::object();
    data["name"] = name;
    data["available"] = body.available;
    response::SuccessResponse(c, std::move(data));
  };

  if (regStore_) {
    // The result has three outcomes: an error, a successful lookup with an empty optional, and a
    // row. The first two both answer 400, but only the error is logged.
    auto got = regStore_->Get(bctx, name);
    if (!got) {
      logger_.Warn("ToggleModel regStore.Get 失败", {F("model", name), logging::Err(got.error())});
      return badRequest(c, got.error().message());
    }
    if (!*got) return badRequest(c, kNoSuchModel);
    ModelRegistryEntry entry = std::move(**got);
    if (entry.is_locked) {
      return forbidden(c, fmt::format("model {} is locked, cannot toggle: {}", GoQuote(name),
                                      ErrModelLocked().message()));
    }
    // The default flag is left alone, so switching off the default model keeps it as the default.
    entry.enabled = body.available;
    // Update encrypts the key it is given, so it gets the plain key. When
    // that cannot be read, the stored form goes back as it was read; the
    // store keeps a key that already decrypts as it is, so it is neither
    // lost nor encrypted twice.
    if (auto plain = regStore_->GetForProvider(bctx, name); plain && *plain) entry.api_key = (*plain)->api_key;
    if (auto st = regStore_->Update(bctx, entry); !st) {
      logger_.Warn("ToggleModel regStore.Update 失败", {F("model", name), logging::Err(st.error())});
      return badRequest(c, st.error().message());
    }
    return answer();
  }
  if (router_) {
    // Reached only without a store. There is no lock check here, because a locked model comes back
    // as the router's error and routerFailure turns it into 403.
    if (auto st = router_->SetModelAvailability(bctx, name, body.available); !st) {
      logger_.Warn("ToggleModel 失败", {F("model", name), logging::Err(st.error())});
      return routerFailure(c, st.error());
    }
    return answer();
  }
  unavailable(c, kNotConfigured);
}

// ---- make the default ---------------------------------------------------------------------

void LLMLiteHandler::SetDefaultModel(net::Request& c) {
  const std::string name = c.Param("name");
  // Needs the registry; unlike the other changes there is no router path. A locked model is not
  // refused, so a built-in model can be made the default.
  if (!regStore_) return unavailable(c, "模型管理未初始化");
  // The first budget covers the lookup, the pre-check and the final write.
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);
  auto got = regStore_->Get(bctx, name);
  if (!got) {
    logger_.Warn("SetDefaultModel 查询模型失败", {F("model", name), logging::Err(got.error())});
    return badRequest(c, "无法设为默认模型：模型信息读取失败，请稍后重试；若持续失败请检查模型管理存储");
  }
  if (!*got) {
    return badRequest(c, fmt::format("无法设为默认模型：{} 不存在或已被删除；请刷新模型列表后选择其他模型", name));
  }
  // Tested before the probe, so no connection attempt is spent on a model that would be refused
  // anyway.
  if (!(*got)->enabled) {
    return badRequest(
        c, fmt::format("无法设为默认模型：{} 处于停用状态；请先启用该模型（并确认其可用）后再设为默认", name));
  }
  // The probe is optional; when none is set, an enabled model goes straight to the write.
  if (savedModelProbe_) {
    // The probe gets its own limit, but the first budget keeps running meanwhile. With a call
    // budget of 200 ms and a probe that passes after 300 ms, SetDefault below gets an expired
    // context, and the request answers 400 with the default unchanged.
    auto [pctx, pcancel] = WithTimeout(c.Context(), probeBudget_);
    CancelGuard release_probe(pcancel);
    if (auto st = savedModelProbe_(pctx, name); !st) {
      logger_.Warn("SetDefaultModel 连通性预检失败，拒绝设为默认", {F("model", name), logging::Err(st.error())});
      return badRequest(c, fmt::format("无法设为默认模型：{} 连通性预检未通过（{}）；请先修复该模型的连通问题（凭证/"
                                       "网络/额度）或改用「测试」按钮排查后再设为默认",
                                       name, st.error().message()));
    }
  }
  // The stored default is written first. Only when that succeeds do the in-process default and the
  // route map follow, so a refused write leaves all three as they were.
  if (auto st = regStore_->SetDefault(bctx, name); !st) {
    logger_.Warn("SetDefaultModel 失败", {F("model", name), logging::Err(st.error())});
    return badRequest(c, st.error().message());
  }
  agent::SetDirectDefaultModel(name);
  // The cast gives null both when there is no router and when the router has no route map to
  // refresh; either way the step is skipped.
  if (auto* refresher = dynamic_cast<RouteMapRefresher*>(router_.get())) refresher->RefreshRouteMap();
  if (defaultModelCheck_) {
    // Its own budget, independent of the request, ended by the ordered stop
    // through the group's context.
    TaskGroup& group = backgroundTasks_ ? *backgroundTasks_ : ProcessTasks();
    // The task may outlive this request and even the handler, so it captures copies of the check,
    // the name and the limit, and neither "this" nor the request.
    auto check = defaultModelCheck_;
    auto log = logger_;
    const auto limit = kDefaultModelCheckBudget;
    Status started = group.Go("set-default-model-check", [check, name, limit](const Context& group_ctx) {
      auto [own, cancel] = WithTimeout(group_ctx, limit);
      CancelGuard release_own(cancel);
      check(own, name);
    });
    // The new default is already stored by now, so a task that does not start is logged and the
    // request still succeeds.
    if (!started) log.Warn("SetDefaultModel 后台默认模型检查未启动", {F("model", name), logging::Err(started.error())});
  }
  Json data = Json::object();
  data["name"] = name;
  data["is_default"] = true;
  response::SuccessResponse(c, std::move(data));
}

// ---- delete ------------------------------------------------------------------------------

void LLMLiteHandler::DeleteModel(net::Request& c) {
  const std::string name = c.Param("name");
  if (name.empty()) return badRequest(c, kEmptyName);
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);

  if (regStore_) {
    auto got = regStore_->Get(bctx, name);
    if (!got) {
      logger_.Warn("DeleteModel regStore.Get 失败", {F("model", name), logging::Err(got.error())});
      return badRequest(c, got.error().message());
    }
    if (!*got) return badRequest(c, kNoSuchModel);
    // The lock is tested before the peak mapping, so a locked model that is also mapped answers
    // 403.
    if ((*got)->is_locked) {
      return forbidden(c, fmt::format("model {} is locked, cannot delete: {}", GoQuote(name),
                                      ErrModelLocked().message()));
    }
    // The mapping is searched for the name in either role. With base-m mapped to peak-m, neither
    // can be deleted until the mapping changes, and the refusal lists the places found.
    if (auto refs = agent::PeakMappingRefsFor(name); !refs.empty()) {
      logger_.Warn("DeleteModel 拒绝：模型被峰谷路由表引用", {F("model", name), F("refs", GoList(refs))});
      return badRequest(c, fmt::format("模型 {} 被峰谷路由表引用，拒绝删除（引用位置: {}）；请先调整峰谷映射"
                                       "（TOVARIN_PEAK_MODEL_MAPPING）后再删除",
                                       GoQuote(name), GoList(refs)));
    }
    if (auto st = regStore_->Delete(bctx, name); !st) {
      logger_.Warn("DeleteModel regStore.Delete 失败", {F("model", name), logging::Err(st.error())});
      return badRequest(c, st.error().message());
    }
    bool fallback = false;
    const std::string factory = kFactoryDefaultModel;
    // A lookup that works but finds no default row means the delete has left the registry without
    // one. A failed lookup proves nothing, so it skips the fallback.
    if (auto def = regStore_->GetDefault(bctx); def && !*def) {
      // The factory model is checked first, because it can only take over when it has a row of its
      // own.
      if (auto flash = regStore_->Get(bctx, factory); flash && *flash) {
        if (auto st = regStore_->SetDefault(bctx, factory); !st) {
          // The delete cannot be taken back here, so a failed fallback is logged and the answer
          // still says deleted, with "fallback" false.
          logger_.Warn("DeleteModel 默认模型回退失败", {F("fallback", factory), logging::Err(st.error())});
        } else {
          agent::SetDirectDefaultModel(factory);
          logger_.Warn("DeleteModel 删除了默认模型，已自动回退出厂兜底档", {F("deleted", name), F("fallback", factory)});
          fallback = true;
        }
      }
    }
    Json data = Json::object();
    data["name"] = name;
    data["deleted"] = true;
    data["fallback"] = fallback;
    return response::SuccessResponse(c, std::move(data));
  }
  if (router_) {
    if (auto st = router_->DeleteModel(bctx, name); !st) {
      logger_.Warn("DeleteModel 失败", {F("model", name), logging::Err(st.error())});
      return routerFailure(c, st.error());
    }
    // The router's answer has no "fallback" field, since the replacement of a lost default is done
    // only on the registry path.
    Json data = Json::object();
    data["name"] = name;
    data["deleted"] = true;
    return response::SuccessResponse(c, std::move(data));
  }
  unavailable(c, kNotConfigured);
}

// ---- create ------------------------------------------------------------------------------

void LLMLiteHandler::CreateModel(net::Request& c) {
  ModelDef def;
  if (!bindModelBody(c, def)) return;
  // Filled in before the limit check, so a model without a provider is held to the limit of
  // "openai", 65536. Editing does not do this.
  if (TrimSpace(def.provider).empty()) def.provider = "openai";
  // Capabilities come before the numeric rules and decide the message: ["vision"] with max_tokens
  // 0 is refused for lacking chat.
  if (!hasCapability(def.capabilities, "chat")) {
    return badRequest(c, "仅支持新增 chat（对话）模型；embedding / image / audio / reranker 等非对话模型请走系统内置模型");
  }
  // Judges only a category the client sent; an empty one passes and is derived from the
  // capabilities further down.
  if (isNonChatCategory(def.category)) {
    return badRequest(c, fmt::format("类别 {} 不是 chat 模型，无法新增；embedding / image / audio / reranker "
                                     "请走系统内置模型",
                                     GoQuote(def.category)));
  }
  // A new model is held to the provider's limit unless it names the
  // gateway route itself; an inferred route does not widen the limit.
  if (auto bad = checkModelLimits(def, def.routing_method.empty() ? "direct" : def.routing_method)) {
    return badRequest(c, *bad);
  }
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);

  if (regStore_) {
    auto got = regStore_->Get(bctx, def.name);
    if (!got) {
      logger_.Warn("CreateModel regStore.Get 失败", {F("model", def.name), logging::Err(got.error())});
      return badRequest(c, got.error().message());
    }
    // Gives the usual duplicate a clear message. Two requests at the same time can both pass this
    // lookup, so uniqueness rests on the store's Create, whose refusal is also a 400.
    if (*got) return badRequest(c, fmt::format("模型 {} 已存在", GoQuote(def.name)));
    std::string routing = def.routing_method;
    if (routing.empty()) {
      // Works from the definition, for example its api_base. With an empty api_base and a provider
      // that is not local nothing can be inferred, and the client is told to name the method.
      auto inferred = inferRoutingMethodFromDef(&def);
      if (!inferred) {
        logger_.Warn("CreateModel routing_method 推断失败", {F("model", def.name), logging::Err(inferred.error())});
        return badRequest(c, inferred.error().message());
      }
      routing = *inferred;
    }
    std::string category = def.category.empty() ? inferCategoryFromCaps(def.capabilities) : def.category;
    // Applied on the registry path only, and after the routing method is settled, so a request
    // that fails on both gets the routing message.
    if (!hasCapability(def.capabilities, "function_calling")) {
      logger_.Warn("CreateModel 拒绝：自定义会话模型缺少 function_calling 能力",
                   {F("model", def.name), F("caps", GoList(def.capabilities))});
      return badRequest(c, "自定义会话模型必须支持 function_calling 能力，无法添加");
    }
    // Fields not assigned here, such as the default and locked flags, keep the values the type
    // gives them.
    ModelRegistryEntry entry;
    entry.name = def.name;
    entry.provider = def.provider;
    entry.display_name = def.display_name;
    entry.max_tokens = def.max_tokens;
    entry.context_window = def.context_window;
    entry.api_base = def.api_base;
    entry.enabled = true;
    entry.api_key = def.api_key;
    entry.is_custom = true;
    entry.category = category;
    entry.capabilities = def.capabilities;
    entry.cost_per_m_input = def.cost_per_m_input;
    entry.cost_per_m_output = def.cost_per_m_output;
    entry.routing_method = routing;
    // The account comes from the request's context and not from the body, so a client cannot name
    // another one.
    entry.account_id = middleware::GetAccountID(c);
    if (auto st = regStore_->Create(bctx, entry); !st) {
      logger_.Warn("CreateModel regStore.Create 失败", {F("model", def.name), logging::Err(st.error())});
      return badRequest(c, st.error().message());
    }
    Json data = Json::object();
    data["name"] = def.name;
    data["provider"] = def.provider;
    data["is_custom"] = true;
    // Returns the method actually stored, which is how a client that left it empty learns what was
    // inferred.
    data["routing_method"] = routing;
    return response::SuccessResponse(c, std::move(data));
  }
  if (router_) {
    // Existence, routing and function_calling are not checked on this path; the definition goes on
    // as bound, with the provider filled in. A failure answers 400 whatever its kind, unlike the
    // other router calls, which go through routerFailure.
    if (auto st = router_->AddModel(bctx, def); !st) {
      logger_.Warn("CreateModel 失败", {F("model", def.name), logging::Err(st.error())});
      return badRequest(c, st.error().message());
    }
    Json data = Json::object();
    data["name"] = def.name;
    data["provider"] = def.provider;
    data["is_custom"] = true;
    return response::SuccessResponse(c, std::move(data));
  }
  unavailable(c, kNotConfigured);
}

// ---- edit ------------------------------------------------------------------------------

void LLMLiteHandler::UpdateModel(net::Request& c) {
  const std::string name = c.Param("name");
  if (name.empty()) return badRequest(c, kEmptyName);
  ModelDef def;
  if (!bindModelBody(c, def)) return;
  auto [bctx, bcancel] = WithTimeout(c.Context(), callBudget_);
  CancelGuard release(bcancel);

  if (regStore_) {
    auto got = regStore_->Get(bctx, name);
    if (!got) {
      logger_.Warn("UpdateModel regStore.Get 失败", {F("model", name), logging::Err(got.error())});
      return badRequest(c, got.error().message());
    }
    if (!*got) return badRequest(c, kNoSuchModel);
    // Editing starts from the stored row, so what the body does not cover, such as the enabled
    // flag, the owner and the default flag, survives the Update.
    ModelRegistryEntry entry = std::move(**got);
    if (entry.is_locked) {
      return forbidden(c, fmt::format("model {} is locked, cannot edit: {}", GoQuote(name),
                                      ErrModelLocked().message()));
    }
    // A legacy user model that is no chat model may keep being one.
    const bool legacy = entry.is_custom && !hasCapability(entry.capabilities, "chat");
    // The exemption was decided from the stored capabilities. It has to be computed before they
    // are overwritten below, or the new ones would decide.
    if (!legacy) {
      if (!hasCapability(def.capabilities, "chat")) {
        return badRequest(c, "仅支持 chat（对话）模型；embedding / image / audio / reranker 等非对话模型请走系统内置模型");
      }
      if (isNonChatCategory(def.category)) {
        return badRequest(c, fmt::format("类别 {} 不是 chat 模型，无法编辑；embedding / image / audio / reranker "
                                         "请走系统内置模型",
                                         GoQuote(def.category)));
      }
    }
    // These assignments replace and do not merge. A field left out of the body arrives with its
    // default and is stored so: an edit without provider and category leaves both empty.
    entry.provider = def.provider;
    entry.display_name = def.display_name;
    entry.max_tokens = def.max_tokens;
    entry.context_window = def.context_window;
    entry.api_base = def.api_base;
    entry.category = def.category;
    entry.capabilities = def.capabilities;
    entry.cost_per_m_input = def.cost_per_m_input;
    entry.cost_per_m_output = def.cost_per_m_output;
    std::string routing = def.routing_method;
    if (routing.empty()) {
      auto inferred = inferRoutingMethodFromDef(&def);
      if (!inferred) {
        logger_.Warn("UpdateModel routing_method 推断失败", {F("model", name), logging::Err(inferred.error())});
        return badRequest(c, inferred.error().message());
      }
      routing = *inferred;
    }
    entry.routing_method = routing;
    // Editing uses the inferred method where create assumes "direct". For "openai" with max_tokens
    // 100000 and a base that infers "newapi", the edit passes under 200000 while create refuses
    // above 65536. Only the local entry has changed so far, so a refusal writes nothing.
    if (auto bad = checkModelLimits(def, routing)) return badRequest(c, *bad);
    // An empty key in the body means "keep the present one"; an edit therefore cannot clear a key.
    if (!def.api_key.empty()) {
      entry.api_key = def.api_key;
    } else if (auto plain = regStore_->GetForProvider(bctx, name); plain && *plain) {
      // Update encrypts what it gets: hand it the plain key. When the plain
      // key cannot be read the stored form goes back unchanged, which the
      // store keeps as it is.
      entry.api_key = (*plain)->api_key;
    }
    if (auto st = regStore_->Update(bctx, entry); !st) {
      logger_.Warn("UpdateModel regStore.Update 失败", {F("model", name), logging::Err(st.error())});
      return badRequest(c, st.error().message());
    }
    Json data = Json::object();
    data["name"] = name;
    data["provider"] = def.provider;
    data["updated"] = true;
    data["routing_method"] = routing;
    return response::SuccessResponse(c, std::move(data));
  }
  if (router_) {
    // The capability and limit rules above belong to the registry path; here the definition is
    // handed over as bound, and the router decides.
    if (auto st = router_->UpdateModel(bctx, name, def); !st) {
      logger_.Warn("UpdateModel 失败", {F("model", name), logging::Err(st.error())});
      return routerFailure(c, st.error());
    }
    Json data = Json::object();
    data["name"] = name;
    data["provider"] = def.provider;
    data["updated"] = true;
    return response::SuccessResponse(c, std::move(data));
  }
  unavailable(c, kNotConfigured);
}

// ---- routes ------------------------------------------------------------------------------

void MountModelRoutes(net::RouterGroup& api, std::shared_ptr<LLMLiteHandler> h) {
  // Each route holds its own copy of the shared pointer, so the handler lives at least as long as
  // the routes do.
  api.GET("/llm/models", [h](net::Request& c) { h->Models(c); });
  api.POST("/llm/models", [h](net::Request& c) { h->CreateModel(c); });
  api.PUT("/llm/models/:name/toggle", [h](net::Request& c) { h->ToggleModel(c); });
  api.PUT("/llm/models/:name/default", [h](net::Request& c) { h->SetDefaultModel(c); });
  api.PUT("/llm/models/:name", [h](net::Request& c) { h->UpdateModel(c); });
  api.DELETE("/llm/models/:name", [h](net::Request& c) { h->DeleteModel(c); });
  // Does not collide with the route below: this path ends right after "test", while the other has
  // a name segment in between.
  api.POST("/llm/models/test", [h](net::Request& c) { h->TestModel(c); });
  api.POST("/llm/models/:name/test", [h](net::Request& c) { h->TestSavedModel(c); });
}

}  // namespace tovarin::llm::handler
