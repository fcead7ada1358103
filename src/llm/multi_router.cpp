/*
 * Sends each call to one of two back ends, the NewAPI adapter or the direct router, according to
 * the routing method the registry holds for the model. The methods are cached in a route map that
 * is rebuilt as a whole, while the disabled check and the model lists read the registry live. Chat
 * records usage once the reply is in; ChatStream hangs hooks on the stream that gather usage and
 * record it at the end. mu_ guards the route map and the tracker, and both are copied out under
 * it, so no back end, registry or tracker is called while it is held.
 */
#include "llm/multi_router.hpp"

#include <mutex>
#include <utility>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/builtin_models.hpp"
#include "llm/stream.hpp"

namespace tovarin::llm {

using logging::F;

// A function-local static gives one key object for the whole process, and the language makes its
// first construction thread-safe.
const ContextKey<std::string>& tenantIDCtxKey() {
  static const ContextKey<std::string> key{"llm_tenant_id"};
  return key;
}

std::string tenantIDFromCtx(const Context& ctx) { return ctx.Text(tenantIDCtxKey()); }

// Reranker, audio, image and video capabilities decide at once, in list order; vision and
// embedding are only noted until the list ends. So {"vision", "reranker"} is "reranker",
// {"embedding", "vision"} is "multimodal", and an empty list is "llm".
std::string inferCategory(const std::vector<std::string>& capabilities) {
  bool vision = false;
  bool embedding = false;
  for (const auto& c : capabilities) {
    if (c == "reranker") return "reranker";
    if (c == "audio_input" || c == "audio_output") return "audio";
    if (c == "image_output") return "image";
    if (c == "video_output") return "video";
    vision = vision || c == "vision" || c == "video_input";
    embedding = embedding || c == "embedding";
  }
  if (vision) return "multimodal";
  if (embedding) return "embedding";
  return "llm";
}

ModelInfo registryEntryToModelInfo(const ModelRegistryEntry* e) {
  ModelInfo m;
  if (e == nullptr) return m;
  // Capabilities are filled before the category, which may be inferred from them: a row with
  // neither gets chat and stream, and so "llm".
  m.capabilities = e->capabilities.empty() ? std::vector<std::string>{"chat", "stream"} : e->capabilities;
  m.category = e->category.empty() ? inferCategory(m.capabilities) : e->category;
  m.name = e->name;
  m.provider = e->provider;
  m.display_name = e->display_name;
  m.max_tokens = e->max_tokens;
  m.api_base = e->api_base;
  m.api_key = e->api_key;
  m.is_custom = e->is_custom;
  m.is_default = e->is_default;
  m.is_locked = e->is_locked;
  m.routing_method = e->routing_method;
  m.available = e->enabled;
  return m;
}

MultiRouter::MultiRouter(std::shared_ptr<llm::NewAPIAdapter> newapi, std::shared_ptr<ModelRouter> direct,
                         std::shared_ptr<ModelRegistryStore> registry, logging::Logger log)
    : newapi_(std::move(newapi)),
      direct_(std::move(direct)),
      registry_(std::move(registry)),
      log_(std::move(log)),
      taps_(std::make_unique<StreamTaps>()) {
  // Loads the routes before the first call. Without a registry the map stays empty and every model
  // goes to the NewAPI adapter.
  if (registry_) RefreshRouteMap();
}

// The stream hooks use this object, so they are stopped before its members are destroyed.
MultiRouter::~MultiRouter() { taps_->Stop(); }

std::shared_ptr<MultiRouter> NewMultiRouter(std::shared_ptr<llm::NewAPIAdapter> newapi,
                                            std::shared_ptr<ModelRouter> direct,
                                            std::shared_ptr<ModelRegistryStore> registry, logging::Logger log) {
  return std::make_shared<MultiRouter>(std::move(newapi), std::move(direct), std::move(registry), std::move(log));
}

Status MultiRouter::StopStreamTasks() {
  taps_->Stop();
  Status first = Ok();
  // The cast gives null for an absent back end and for one that owns no stream tasks. A failure
  // does not end the loop: both are stopped and the first error is returned.
  for (auto* owner : {dynamic_cast<StreamTaskOwner*>(newapi_.get()), dynamic_cast<StreamTaskOwner*>(direct_.get())}) {
    if (owner == nullptr) continue;
    if (auto st = owner->StopStreamTasks(); !st && first) first = st;
  }
  return first;
}

void MultiRouter::RefreshRouteMap() {
  // A fresh context: the refresh must not end with whoever asked for it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRefreshTimeout);
  refreshRouteMap(ctx);
  cancel();
}

void MultiRouter::refreshRouteMap(const Context& ctx) {
  if (!registry_) return;
  auto rows = registry_->List(ctx);
  // On failure the old map stays in force, because an empty one would send direct models to the
  // NewAPI adapter.
  if (!rows) {
    log_.Warn("TP-DIRECT-ROUTE: refreshRouteMap 查询 registry 失败（保留旧 routeMap）", {logging::Err(rows.error())});
    return;
  }
  // Built without the lock; calls only wait for the swap.
  std::map<std::string, std::string> next;
  // If two rows share a name, the later one wins.
  for (auto& row : *rows) next[row.name] = std::move(row.routing_method);
  // Counted before the swap, since next holds the old map afterwards. That old map is freed only
  // after the lock is released.
  const size_t entries = next.size();
  {
    std::unique_lock lk(mu_);
    routeMap_.swap(next);
  }
  log_.Debug("TP-DIRECT-ROUTE: routeMap 已刷新", {F("entries", entries)});
}

std::map<std::string, std::string> MultiRouter::routeMap() const {
  std::shared_lock lk(mu_);
  return routeMap_;
}

void MultiRouter::SetTokenTracker(std::shared_ptr<TokenTracker> tracker) {
  std::unique_lock lk(mu_);
  tokenTracker_ = std::move(tracker);
}

// The returned copy keeps the tracker alive through a Record call even if SetTokenTracker replaces
// it meanwhile.
std::shared_ptr<TokenTracker> MultiRouter::tracker() const {
  std::shared_lock lk(mu_);
  return tokenTracker_;
}

// A model missing from the map has an empty method and goes to the NewAPI adapter, as does a
// direct one when no direct router is set. Callers use the result at once, so newapi_ must not be
// null. The pointer is not owned by the caller.
ModelRouter* MultiRouter::resolveAdapter(const std::string& model) {
  std::string method;
  {
    std::shared_lock lk(mu_);
    if (auto it = routeMap_.find(model); it != routeMap_.end()) method = it->second;
  }
  if (method == "direct" || method == "local") {
    if (direct_) return direct_.get();
    log_.Warn("TP-DIRECT-ROUTE: 模型需要直连但 DirectAdapter 未注入，降级走 NewAPI",
              {F("model", model), F("routing_method", method)});
  }
  return newapi_.get();
}

namespace {
// The ids of the call that a usage record carries, from its context.
void fillCallIDs(const Context& ctx, TokenRecord& rec) {
  rec.request_id = llmctx::RequestIDFromCtx(ctx);
  rec.conversation_id = llmctx::ConversationIDFromCtx(ctx);
  rec.task_id = llmctx::TaskIDFromCtx(ctx);
  rec.session_id = llmctx::SessionIDFromCtx(ctx);
  rec.agent_level = llmctx::AgentLevelFromCtx(ctx);
  rec.fingerprint = llmctx::FingerprintFromCtx(ctx);
}
}  // namespace

Error MultiRouter::refuseDisabled(const Context& ctx, const std::string& model) {
  // Read live, not from the route map: a model switched off is never
  // called, not even until the next refresh. A failed lookup refuses
  // nothing; the back end then answers for itself.
  if (!registry_ || model.empty()) return Error();
  auto row = registry_->Get(ctx, model);
  // Refuses only on a row that was found and is disabled; a model unknown to the registry passes.
  if (row && *row && !(*row)->enabled) return Errorf("model {} is disabled", model);
  return Error();
}

Result<ChatResponse> MultiRouter::Chat(const Context& ctx, const ChatRequest& req) {
  if (Error refused = refuseDisabled(ctx, req.model); !refused.ok()) return Fail(std::move(refused));
  auto resp = resolveAdapter(req.model)->Chat(ctx, req);
  if (!resp) return resp;
  if (auto t = tracker()) {
    TokenRecord rec;
    rec.provider = resp->provider;
    rec.model = resp->model;
    // The route is the provider chosen by the back end if it reports one, otherwise the model
    // name.
    rec.route =
        resp->metadata && !resp->metadata->selected_provider.empty() ? resp->metadata->selected_provider : resp->model;
    rec.tenant_id = tenantIDFromCtx(ctx);
    fillCallIDs(ctx, rec);
    rec.content = llmctx::ContentFromCtx(ctx);
    rec.prompt_tokens = resp->input_tokens;
    rec.completion_tokens = resp->output_tokens;
    rec.total_tokens = resp->input_tokens + resp->output_tokens;
    rec.cache_read_tokens = resp->cache_read_tokens;
    rec.reasoning_tokens = resp->reasoning_tokens;
    rec.status = "ok";
    rec.timestamp = Time::Now();
    t->Record(ctx, std::move(rec));
  }
  return resp;
}

Result<StreamReceiver> MultiRouter::ChatStream(const Context& ctx, const ChatRequest& req) {
  if (Error refused = refuseDisabled(ctx, req.model); !refused.ok()) return Fail(std::move(refused));
  auto rx = resolveAdapter(req.model)->ChatStream(ctx, req);
  if (!rx) return rx;

  // What the record needs, read now: the call's context may be gone by the end.
  TokenRecord base;
  base.model = req.model;
  base.route = req.model;
  fillCallIDs(ctx, base);
  // Cut by characters rather than bytes, so multibyte text is not split. The check comes first
  // because front() on an empty list is undefined.
  if (!req.messages.empty()) base.content = TruncateRunes(req.messages.front().content, 50);

  // The hooks run in the back end's stream as it sends; the caller reads it directly.
  struct Seen {
    std::optional<TokenUsageInfo> usage;
    std::string provider;
    bool clean = false;  // the last done piece carried no error
  };
  // Shared by both hooks, because it has to outlive this function for as long as the stream runs.
  auto seen = std::make_shared<Seen>();
  RelayHooks hooks;
  // Later pieces overwrite earlier ones: the last usage and provider win, and an error after a
  // clean finish clears clean again.
  hooks.on_piece = [seen](StreamChunk& piece) {
    if (piece.token_usage) seen->usage = piece.token_usage;
    if (!piece.provider.empty()) seen->provider = piece.provider;
    if (piece.done) seen->clean = piece.error.ok();
  };
  // Recorded before the output closes, so a reader that saw the close can
  // count on the record. A caller who left is recorded even without usage:
  // the call was made and ended by them.
  hooks.on_end = [this, seen, call = ctx, base = std::move(base)](const std::optional<TokenUsageInfo>&, bool) {
    const auto& usage = seen->usage;
    const bool counted =
        usage && (usage->total_tokens > 0 || usage->prompt_tokens > 0 || usage->completion_tokens > 0);
    // A usage of all zeros counts as none. Without usage a record is written only if the caller's
    // context has ended; a stream that ends on a live context leaves none.
    if (!counted && !call.Done()) return;
    auto t = tracker();
    if (!t) return;
    TokenRecord rec = base;
    rec.provider = seen->provider;
    if (counted) {
      rec.prompt_tokens = usage->prompt_tokens;
      rec.completion_tokens = usage->completion_tokens;
      rec.total_tokens = usage->total_tokens;
      rec.cache_read_tokens = usage->cache_read_tokens;
      rec.reasoning_tokens = usage->reasoning_tokens;
    }
    // For example, usage of 7 + 3 = 10 followed by an error gives "cancelled" with 10 tokens; a
    // caller who leaves before any usage or done piece gives "cancelled_no_usage" with 0.
    rec.status = seen->clean ? "ok" : (counted ? "cancelled" : "cancelled_no_usage");
    rec.timestamp = Time::Now();
    // The call's context may already be cancelled here, so the record is written under a fresh
    // one.
    t->Record(Context::Background(), std::move(rec));
  };
  return taps_->Attach(std::move(*rx), std::move(hooks));
}

Result<std::map<std::string, ProviderStatus>> MultiRouter::GetProviderStatus(const Context& ctx) {
  std::map<std::string, ProviderStatus> out;
  // An error from the NewAPI adapter is dropped and only its entries are missing. The direct
  // router is reported healthy merely for being set; nothing is probed.
  if (auto st = newapi_->GetProviderStatus(ctx)) out = std::move(*st);
  if (direct_) out["direct"] = std::string(kProviderHealthy);
  return out;
}

Result<std::vector<ModelInfo>> MultiRouter::ListModelsInternal(const Context& ctx) {
  std::vector<ModelInfo> out;
  // No registry means an empty list, not an error.
  if (!registry_) return out;
  TOVARIN_ASSIGN_OR_RETURN(auto rows, registry_->List(ctx));
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(registryEntryToModelInfo(&row));
  return out;
}

Result<std::vector<ModelInfo>> MultiRouter::ListModels(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(auto all, ListModelsInternal(ctx));
  std::vector<ModelInfo> out;
  const auto& visible = frontendVisibleSystemModels();
  for (auto& m : all) {
    // A row has to pass two tests: it is custom or among the visible system models, and it has a
    // key or a base. A custom model with neither is left out as well.
    if (!(m.is_custom || visible.contains(m.name))) continue;
    if (m.api_key.empty() && m.api_base.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Model changes are made in the registry; the router learns them at its next refresh.
Status MultiRouter::AddModel(const Context&, const ModelDef&) { return Ok(); }
Status MultiRouter::UpdateModel(const Context&, const std::string&, const ModelDef&) { return Ok(); }
Status MultiRouter::DeleteModel(const Context&, const std::string&) { return Ok(); }
Status MultiRouter::SetModelAvailability(const Context&, const std::string&, bool) { return Ok(); }

}  // namespace tovarin::llm
