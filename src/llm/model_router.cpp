/*
 * Chat and ChatStream share one path: buildFallbackChain orders provider names,
 * buildCandidatesWithChain turns them into concrete calls with the help of the model registry, and
 * a loop tries these in turn, reporting outcomes to the pool and usage to the token tracker.
 * Providers and their order are fixed at construction, while registry, tracker, tenant config and
 * refresher can be swapped later under mu_. The model-editing methods write the same registry rows
 * that later calls route by. An opened stream outlives the call that made it and its hooks point
 * back at the router, so the taps must stop before the router goes.
 */
#include "llm/model_router.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/adapter_http.hpp"
#include "llm/builtin_models.hpp"
#include "llm/estimator.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/multi_router.hpp"
#include "llm/stream.hpp"

namespace tovarin::llm {

const Error& ErrAllProvidersUnavailable() {
  static const Error e = Error::Sentinel("all providers unavailable");
  return e;
}

const Error& ErrModelLocked() {
  static const Error e = Error::Sentinel("model is locked (system default, cannot modify or delete)");
  return e;
}

std::string AllProvidersUnavailableError::Text() const {
  if (Last.ok()) return fmt::format("all providers unavailable: tried={}", GoSlice(Tried));
  return fmt::format("all providers unavailable: tried={} last_err={}", GoSlice(Tried), Last.message());
}

// The text is built first because e is moved into the payload at the end. A Last that is ok() is
// left out of the causes, so an all-skipped call unwraps to nothing.
Error MakeAllProvidersUnavailable(AllProvidersUnavailableError e) {
  std::string text = e.Text();
  std::vector<Error> causes;
  if (!e.Last.ok()) causes.push_back(e.Last);
  Error err = Error::WithCauses(std::move(text), std::move(causes));
  err.Matches(ErrAllProvidersUnavailable());
  err.SetPayload(std::make_shared<AllProvidersUnavailableError>(std::move(e)));
  return err;
}

std::string inferRoute(const Context& ctx) {
  std::string r = llmctx::FromCtx(ctx);
  return r.empty() ? "unknown" : r;
}

Context ensureLLMRoute(const Context& ctx, const std::string& def) {
  if (!llmctx::FromCtx(ctx).empty()) return ctx;
  return llmctx::WithRoute(ctx, def);
}

bool countsAgainstProvider(const Context& ctx, const Error& err) {
  if (ctx.Done() || IsError(err, ErrCanceled()) || IsError(err, ErrDeadlineExceeded())) {
    // The caller's own deadline or cancel; a transport time-out of the
    // adapter does not end the caller's context and still counts.
    if (ctx.Done()) return false;
  }
  int status = HTTPStatusOf(err);
  // For example 404 does not count, while 401, 403 and 429 do; a 503 lies outside this range and
  // falls through to the checks below.
  if (status >= 400 && status < 500) return status == 401 || status == 403 || status == 429;
  // The adapters refuse a call they cannot address before any request
  // leaves; that is the call's set-up, not the provider's health.
  if (IsError(err, ErrCallNotConfigured())) return false;
  return true;
}

// Providers are keyed by Type(): null entries are dropped, and of two with the same type the first
// wins. Their order becomes the default fallback order. Only this constructor fills providers_,
// which lets later lookups read it without mu_; a method that changed it afterwards would break
// that. pool must not be null, since the call paths dereference it directly; tokens may be null,
// see estimateRequestTokens.
modelRouter::modelRouter(const std::vector<std::shared_ptr<Provider>>& providers, std::shared_ptr<ProviderPool> pool,
                         std::shared_ptr<TokenEstimator> tokens)
    : pool_(std::move(pool)), tokens_(std::move(tokens)), taps_(std::make_unique<StreamTaps>()) {
  for (const auto& p : providers) {
    if (!p) continue;
    std::string name = p->Type();
    if (providers_.contains(name)) continue;
    providers_.emplace(name, p);
    fallbackOrder_.push_back(name);
  }
}

// Stream hooks capture this and end in recordToken, so the taps are stopped while mu_ and
// tokenTracker_ still exist.
modelRouter::~modelRouter() { taps_->Stop(); }

std::shared_ptr<modelRouter> NewModelRouter(const std::vector<std::shared_ptr<Provider>>& providers,
                                            std::shared_ptr<ProviderPool> pool,
                                            std::shared_ptr<TokenEstimator> tokens) {
  return std::make_shared<modelRouter>(providers, std::move(pool), std::move(tokens));
}

// Stops the router's own taps first, then the providers that own stream tasks. A failing provider
// does not end the loop; the first failure, in the name order of the map, is what the caller gets.
Status modelRouter::StopStreamTasks() {
  taps_->Stop();
  Status first = Ok();
  for (const auto& [name, p] : providers_) {
    if (auto* owner = dynamic_cast<StreamTaskOwner*>(p.get())) {
      if (auto st = owner->StopStreamTasks(); !st && first) first = st;
    }
  }
  return first;
}

void modelRouter::SetTenantConfigProvider(std::shared_ptr<TenantLLMConfigProvider> p) {
  std::unique_lock lk(mu_);
  tenantConfigProvider_ = std::move(p);
}
void modelRouter::SetRegistry(std::shared_ptr<ModelRegistryStore> store) {
  std::unique_lock lk(mu_);
  registry_ = std::move(store);
}
void modelRouter::SetTokenTracker(std::shared_ptr<TokenTracker> tracker) {
  std::unique_lock lk(mu_);
  tokenTracker_ = std::move(tracker);
}
void modelRouter::SetCatalogRefresher(std::function<void()> refresher) {
  std::unique_lock lk(mu_);
  catalogRefresher_ = std::move(refresher);
}

// Hands out a copy of the pointer, so the store stays alive for the caller's whole operation even
// if SetRegistry replaces it meanwhile, and mu_ is not held during store calls.
std::shared_ptr<ModelRegistryStore> modelRouter::registry() const {
  std::shared_lock lk(mu_);
  return registry_;
}

std::vector<std::string> modelRouter::FallbackOrder() const {
  std::shared_lock lk(mu_);
  return fallbackOrder_;
}

// A tenant's own list replaces the default order, less the names that are not registered. With a
// and b registered, a tenant list of x, b gives b alone, while a list of only x leaves nothing and
// falls back to a, b. A failed or empty config lookup falls back the same way.
std::vector<std::string> modelRouter::buildFallbackChain(const Context& ctx, const std::string& tenant_id) {
  std::shared_ptr<TenantLLMConfigProvider> tcp;
  {
    // The lock covers only the pointer copy; the config lookup below runs without it and cannot
    // hold up the setters.
    std::shared_lock lk(mu_);
    tcp = tenantConfigProvider_;
  }
  if (tcp && !tenant_id.empty()) {
    auto cfg = tcp->GetTenantLLMConfig(ctx, tenant_id);
    if (cfg && *cfg && !(*cfg)->fallback_providers.empty()) {
      std::vector<std::string> chain;
      for (const auto& n : (*cfg)->fallback_providers) {
        if (providers_.contains(n)) chain.push_back(n);
      }
      if (!chain.empty()) return chain;
    }
  }
  return FallbackOrder();
}

// The built-in estimator takes the message list as a whole; another estimator is asked message by
// message, and a message it fails to count adds nothing. With no estimator the size is bytes
// divided by 4, rounded down per message: two messages of 7 bytes give 1 + 1 = 2, not 14 / 4 = 3.
int64_t modelRouter::estimateRequestTokens(const ChatRequest& req) const {
  if (auto* builtin = dynamic_cast<tokenEstimator*>(tokens_.get()))
    return builtin->EstimateMessagesTokens(req.messages);
  int64_t sum = 0;
  for (const auto& m : req.messages) {
    if (tokens_) {
      auto n = tokens_->CountTokens(m.content, req.model);
      if (n) sum += *n;
    } else {
      sum += static_cast<int64_t>(m.content.size() / 4);
    }
  }
  return sum;
}

// Keeps the provider's enabled rows whose max_tokens covers the estimate and takes the largest,
// not the tightest fit: for an estimate of 5000 and rows of 4096, 8192 and 32768 the last one
// wins. The stable sort leaves equal sizes in the store's order. A failed listing looks the same
// as no match.
std::optional<ModelRegistryEntry> modelRouter::pickBestModelFromRegistry(const Context& ctx, ModelRegistryStore* reg,
                                                                         const std::string& provider,
                                                                         int64_t estimate) {
  auto all = reg->List(ctx);
  if (!all) return std::nullopt;
  std::vector<ModelRegistryEntry> fit;
  for (auto& e : *all) {
    if (e.provider == provider && e.enabled && e.max_tokens >= estimate) fit.push_back(std::move(e));
  }
  if (fit.empty()) return std::nullopt;
  std::stable_sort(fit.begin(), fit.end(), [](const auto& a, const auto& b) { return a.max_tokens > b.max_tokens; });
  return fit.front();
}

// A request that names a model and one that does not take separate paths. With a registry, a named
// model gives at most one candidate, taken from its row, and none when the row is missing or
// unreadable; without a registry, each registered provider of the chain is offered the model with
// no per-call credentials. An unnamed model needs the registry, which then supplies one pick for
// each provider. An empty result is not an error here; the callers turn it into one.
Result<std::vector<candidate>> modelRouter::buildCandidatesWithChain(const Context& ctx,
                                                                     const std::vector<std::string>& chain,
                                                                     const ChatRequest& req) {
  std::vector<candidate> out;
  auto reg = registry();
  auto find = [&](const std::string& n) -> std::shared_ptr<Provider> {
    auto it = providers_.find(n);
    return it == providers_.end() ? nullptr : it->second;
  };
  if (!req.model.empty()) {
    std::string primary;
    // The model's row, read once: the same row tells every other provider
    // of the chain whether the model is theirs.
    std::optional<Result<std::optional<ModelRegistryEntry>>> row;
    if (reg) {
      row = reg->GetForProvider(ctx, req.model);
      const auto& e = *row;
      if (e && *e) {
        const auto& entry = **e;
        // A switched-off model is never called, on any provider.
        if (!entry.enabled) return Fail(Errorf("model {} is disabled", req.model));
        primary = entry.provider;
        if (auto p = find(primary)) {
          out.push_back({primary, p, req.model, entry.api_key, entry.api_base});
        } else if (!entry.api_base.empty()) {
          // The row's provider is not registered, but the row has its own address, so the first
          // registered provider of the chain carries the call there with the row's key.
          for (const auto& n : chain) {
            if (auto c = find(n)) {
              out.push_back({n, c, req.model, entry.api_key, entry.api_base});
              break;
            }
          }
        }
      }
    }
    for (const auto& n : chain) {
      if (n == primary) continue;
      auto p = find(n);
      if (!p) continue;
      if (reg) {
        // row is filled whenever reg is set, so it holds a value here, though that value may be a
        // failed lookup or an absent row.
        const auto& e = *row;
        if (!e || !*e || (*e)->provider != n) continue;
      }
      out.push_back({n, p, req.model, "", ""});
    }
    return out;
  }
  // Without a registry there is nothing to choose a model from, so the caller gets an empty list.
  if (!reg) return out;
  int64_t estimate = estimateRequestTokens(req);
  for (const auto& n : chain) {
    auto p = find(n);
    if (!p) continue;
    auto pick = pickBestModelFromRegistry(ctx, reg.get(), p->Type(), estimate);
    if (!pick) continue;
    std::string key;
    // The key comes from a second lookup by name rather than from the listed row. If that fails
    // the key stays empty, and the candidate then has to pass the breaker like one without a key
    // of its own.
    if (auto plain = reg->GetForProvider(ctx, pick->name); plain && *plain) key = (*plain)->api_key;
    out.push_back({n, p, pick->name, key, pick->api_base});
  }
  return out;
}

// A pool with Allow makes the decision itself, and its Admission must be kept: it is handed back
// through ReleaseTrial when the attempt ends in a failure that does not count. Other pools are
// judged by status, where everything but kProviderUnhealthy is let through.
Admission modelRouter::isProviderAvailable(const std::string& name) {
  if (auto* a = dynamic_cast<poolWithAllow*>(pool_.get())) return a->Allow(name);
  return {.allowed = pool_->GetHealthy(name) != kProviderUnhealthy};
}

// The tracker is copied under the lock and called outside it, so a slow Record does not block the
// setters. With no tracker set the record is dropped.
void modelRouter::recordToken(const Context& ctx, TokenRecord rec) {
  std::shared_ptr<TokenTracker> t;
  {
    std::shared_lock lk(mu_);
    t = tokenTracker_;
  }
  if (t) t->Record(ctx, std::move(rec));
}

namespace {

// Text of blanks alone gives an empty string. For a blank, "hi" and a newline, b is 1 and the last
// kept index 2, so the length is 2 - 1 + 1 = 2.
std::string trimBlank(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Running state of one call's loop, later turned into an AllProvidersUnavailableError. tried also
// lists skipped providers; last changes only when a called provider fails.
struct Attempts {
  std::vector<std::string> tried;
  Error last;
};

}  // namespace

// Returns the first success. Each attempt works on a copy of the request, so one candidate's model
// and credentials never leak into the next. Failing to build candidates, having none and running
// through them all end in the same kind of error, so callers have one sentinel to match.
Result<ChatResponse> modelRouter::Chat(const Context& ctx, const ChatRequest& req) {
  std::string tenant = tenantIDFromCtx(ctx);
  auto chain = buildFallbackChain(ctx, tenant);
  auto cands = buildCandidatesWithChain(ctx, chain, req);
  if (!cands) return Fail(MakeAllProvidersUnavailable({{}, cands.error()}));
  if (cands->empty()) return Fail(MakeAllProvidersUnavailable({{}, ErrAllProvidersUnavailable()}));
  std::string route = inferRoute(ctx);
  const std::string primary = cands->front().providerName;
  Attempts at;
  auto* slots = dynamic_cast<poolWithAllow*>(pool_.get());
  for (const auto& c : *cands) {
    Admission admitted;
    // A candidate with its own key skips the breaker check, and admitted then keeps its default
    // value.
    if (c.apiKey.empty()) {
      admitted = isProviderAvailable(c.providerName);
      if (!admitted) {
        at.tried.push_back(c.providerName + "(skipped:unhealthy)");
        continue;
      }
    }
    // Taken before the current name is added, so it holds only the earlier attempts. If a is
    // skipped, b fails and c answers, fallback_providers reads a(skipped:unhealthy), b and the
    // primary is a.
    std::vector<std::string> before = at.tried;
    at.tried.push_back(c.providerName);
    ChatRequest call = req;
    call.model = c.model;
    call.per_call_api_key = c.apiKey;
    call.per_call_api_base = c.apiBase;
    auto resp = c.provider->Chat(ctx, call);
    if (!resp) {
      at.last = resp.error();
      // A called attempt that failed is either recorded against the provider or has its admission
      // released, never both.
      if (countsAgainstProvider(ctx, at.last)) {
        pool_->RecordFailure(c.providerName);
      } else if (slots) {
        slots->ReleaseTrial(c.providerName, admitted);
      }
      // Once the caller's context has ended, further candidates would be called for nobody.
      if (ctx.Done()) break;
      continue;
    }
    pool_->RecordSuccess(c.providerName);
    ChatResponse out = std::move(*resp);
    out.provider = c.providerName;
    out.model = c.model;
    ResponseMeta meta;
    meta.fallback_attempted = c.providerName != primary;
    meta.primary_provider = primary;
    meta.selected_provider = c.providerName;
    if (meta.fallback_attempted) meta.fallback_providers = std::move(before);
    out.metadata = std::move(meta);
    TokenRecord rec;
    rec.provider = c.providerName;
    rec.model = c.model;
    rec.route = route;
    rec.tenant_id = tenant;
    rec.conversation_id = llmctx::ConversationIDFromCtx(ctx);
    rec.request_id = llmctx::RequestIDFromCtx(ctx);
    rec.fingerprint = llmctx::FingerprintFromCtx(ctx);
    rec.prompt_tokens = out.input_tokens;
    rec.completion_tokens = out.output_tokens;
    rec.total_tokens = out.input_tokens + out.output_tokens;
    rec.cache_read_tokens = out.cache_read_tokens;
    rec.reasoning_tokens = out.reasoning_tokens;
    // Blank text without tool calls is marked "empty" in the record, yet still counts as a success
    // for the pool and is returned.
    rec.status = (!trimBlank(out.content).empty() || !out.tool_calls.empty()) ? "ok" : "empty";
    rec.timestamp = Time::Now();
    recordToken(ctx, std::move(rec));
    return out;
  }
  return Fail(MakeAllProvidersUnavailable({std::move(at.tried), at.last}));
}

// Follows Chat up to the provider call, then waits for the first piece before committing. Until
// that piece arrives the caller has seen nothing, so changing provider goes unnoticed; afterwards
// the stream belongs to the caller and there is no further fallback.
Result<StreamReceiver> modelRouter::ChatStream(const Context& ctx, const ChatRequest& req) {
  std::string tenant = tenantIDFromCtx(ctx);
  auto chain = buildFallbackChain(ctx, tenant);
  auto cands = buildCandidatesWithChain(ctx, chain, req);
  if (!cands) return Fail(MakeAllProvidersUnavailable({{}, cands.error()}));
  if (cands->empty()) return Fail(MakeAllProvidersUnavailable({{}, ErrAllProvidersUnavailable()}));
  std::string route = inferRoute(ctx);
  std::string request_id = llmctx::RequestIDFromCtx(ctx);
  std::string conversation_id = llmctx::ConversationIDFromCtx(ctx);
  std::string fingerprint = llmctx::FingerprintFromCtx(ctx);
  Attempts at;
  auto* slots = dynamic_cast<poolWithAllow*>(pool_.get());
  for (const auto& c : *cands) {
    Admission admitted;
    if (c.apiKey.empty()) {
      admitted = isProviderAvailable(c.providerName);
      if (!admitted) {
        at.tried.push_back(c.providerName + "(skipped:unhealthy)");
        continue;
      }
    }
    at.tried.push_back(c.providerName);
    ChatRequest call = req;
    call.model = c.model;
    call.per_call_api_key = c.apiKey;
    call.per_call_api_base = c.apiBase;
    // Shared by the failure exits of this attempt, so each of them settles the provider's health
    // or its admission exactly once.
    auto failed = [&](Error err) {
      at.last = std::move(err);
      if (countsAgainstProvider(ctx, at.last)) {
        pool_->RecordFailure(c.providerName);
      } else if (slots) {
        slots->ReleaseTrial(c.providerName, admitted);
      }
    };
    auto rx = c.provider->ChatStream(ctx, call);
    if (!rx) {
      failed(rx.error());
      if (ctx.Done()) break;
      continue;
    }
    TokenRecord base;
    base.provider = c.providerName;
    base.model = c.model;
    base.route = route;
    base.tenant_id = tenant;
    base.conversation_id = conversation_id;
    base.request_id = request_id;
    base.fingerprint = fingerprint;
    // One record per opened stream, written when the provider's stream has
    // closed: a finish piece may be followed by a separate usage piece, and
    // the last usage and the last ending are what count.
    struct Tally {
      bool finished = false;
      Error failure;
      std::optional<TokenUsageInfo> usage;
    };
    // Shared by both hooks and held by them, because they run after this method has returned.
    auto tally = std::make_shared<Tally>();
    RelayHooks hooks;
    // Each later usage or done piece overwrites the earlier one. A done piece without usage
    // followed by a usage piece thus leaves finished set and the usage filled in.
    hooks.on_piece = [tally, name = c.providerName](StreamChunk& piece) {
      if (piece.provider.empty()) piece.provider = name;
      if (piece.token_usage) tally->usage = piece.token_usage;
      if (piece.done) {
        tally->finished = true;
        tally->failure = piece.error;
      }
    };
    // Builds the record from the tally, not from the hook's own arguments. Without usage the token
    // counts keep their defaults, and an unfinished or failed stream reads "cancelled_no_usage".
    // The record is sent under a background context, as the request's own may have ended by then.
    hooks.on_end = [this, tally, base = std::move(base)](const std::optional<TokenUsageInfo>&, bool) {
      TokenRecord rec = base;
      if (const auto& u = tally->usage) {
        rec.prompt_tokens = u->prompt_tokens;
        rec.completion_tokens = u->completion_tokens;
        rec.total_tokens = u->total_tokens;
        rec.cache_read_tokens = u->cache_read_tokens;
        rec.reasoning_tokens = u->reasoning_tokens;
      }
      // A stream cut off without its done piece, ended by an error piece or
      // left by its caller did not end well.
      rec.status = tally->finished && tally->failure.ok() ? "ok" : (tally->usage ? "cancelled" : "cancelled_no_usage");
      rec.timestamp = Time::Now();
      // Before the output closes, so a reader that saw the close can count
      // on the record.
      recordToken(Context::Background(), std::move(rec));
    };

    // The stream has not spoken until its first piece: a reset, time-out
    // or refusal before it still goes to the next candidate.
    StreamChunk first;
    // There is no deadline of its own here; only the caller's context or the stream itself ends
    // the wait.
    auto st = rx->ReceiveUntil(ctx, SteadyTime::max(), first);
    if (st == RecvStatus::kCanceled || (st == RecvStatus::kValue && !first.error.ok() && ctx.Done())) {
      // The caller left while the provider was already at work (the
      // provider's last piece may already tell so): the call is still
      // counted, with what the provider reports as it stops.
      std::optional<StreamChunk> front;
      // A piece already received is handed on as the front, so any usage it carries still reaches
      // on_piece.
      if (st == RecvStatus::kValue) front = std::move(first);
      if (auto left = taps_->Attach(std::move(*rx), std::move(hooks), std::move(front))) left->Drop();
      // The wait may report a cancel while the context holds no error; ErrCanceled then stands in,
      // so last is never ok() after a called attempt.
      failed(ctx.Err().ok() ? ErrCanceled() : ctx.Err());
      break;
    }
    if (st != RecvStatus::kValue) {
      // The hooks were never attached to this stream, so dropping it writes no token record; the
      // same goes for an error as first piece.
      rx->Drop();
      failed(Errorf("{}: stream closed before any piece", c.providerName));
      if (ctx.Done()) break;
      continue;
    }
    if (!first.error.ok()) {
      rx->Drop();
      failed(first.error);
      if (ctx.Done()) break;
      continue;
    }
    // Success is settled by the first piece. A stream that breaks later shows in its token
    // record's status, not through a RecordFailure here.
    pool_->RecordSuccess(c.providerName);
    // The first piece goes back at the head of the provider's stream, which
    // the caller then reads directly; the hooks run as the provider sends.
    return taps_->Attach(std::move(*rx), std::move(hooks), std::move(first));
  }
  return Fail(MakeAllProvidersUnavailable({std::move(at.tried), at.last}));
}

// Reads the status with GetHealthy rather than Allow, so asking takes no admission from the
// breaker.
Result<std::map<std::string, ProviderStatus>> modelRouter::GetProviderStatus(const Context&) {
  std::map<std::string, ProviderStatus> out;
  for (const auto& n : FallbackOrder()) out[n] = pool_->GetHealthy(n);
  return out;
}

// Lists custom rows and the system models meant for display. No registry gives an empty list, a
// failing one an error. mu_ stays held in shared mode throughout, so the store's List must not
// call back into this router's setters, which would wait for it forever.
Result<std::vector<ModelInfo>> modelRouter::ListModels(const Context& ctx) {
  std::shared_lock lk(mu_);
  std::vector<ModelInfo> out;
  if (!registry_) return out;
  TOVARIN_ASSIGN_OR_RETURN(auto entries, registry_->List(ctx));
  for (const auto& e : entries) {
    if (!(e.is_custom || frontendVisibleSystemModels().contains(e.name))) continue;
    // A row with neither key nor base is left out, even when it is enabled.
    if (e.api_key.empty() && e.api_base.empty()) continue;
    std::vector<std::string> caps = e.capabilities;
    // The defaults go in before the extra labels; after them the list might no longer be empty and
    // chat and stream would be missing.
    if (caps.empty()) caps = {"chat", "stream"};
    if (premiumModels().contains(e.name)) caps.push_back("premium");
    if (customizableModels().contains(e.name)) caps.push_back("customizable");
    ModelInfo m;
    m.name = e.name;
    m.provider = e.provider;
    m.max_tokens = e.max_tokens;
    m.available = e.enabled;
    // Must come before caps is moved away on the next line. The derived category sees the default
    // and added labels too.
    m.category = e.category.empty() ? handler::categoryFromCapabilities(caps) : e.category;
    m.capabilities = std::move(caps);
    m.is_custom = e.is_custom;
    m.is_default = e.is_default;
    m.is_locked = e.is_locked;
    m.routing_method = e.routing_method;
    m.display_name = e.display_name;
    m.api_base = e.api_base;
    m.api_key = e.api_key;
    out.push_back(std::move(m));
  }
  return out;
}

// Unlike ListModels, every registry row is returned, with no filter on visibility or credentials.
Result<std::vector<ModelInfo>> modelRouter::ListModelsInternal(const Context& ctx) {
  std::shared_lock lk(mu_);
  std::vector<ModelInfo> out;
  if (!registry_) return out;
  TOVARIN_ASSIGN_OR_RETURN(auto entries, registry_->List(ctx));
  for (const auto& e : entries) out.push_back(registryEntryToModelInfo(&e));
  return out;
}

// The refresher runs on a copy with mu_ released, so it may call back into the router, for example
// to list the models again. The editing methods call this only after the store accepted the
// change.
void modelRouter::notifyCatalogChange() {
  std::function<void()> f;
  {
    std::shared_lock lk(mu_);
    f = catalogRefresher_;
  }
  if (!f) return;
  try {
    f();
  } catch (...) {
    // A failing refresher must not fail the model change that triggered it.
  }
}

namespace {
Error noRegistry() { return Error::New("model registry not available (database not configured)"); }
}  // namespace

Status modelRouter::AddModel(const Context& ctx, const ModelDef& def) {
  auto reg = registry();
  if (!reg) return Fail(noRegistry());
  if (def.name.empty()) return Fail("model name cannot be empty");
  // A failed lookup is told apart from an absent row; only a confirmed absence lets the creation
  // go on.
  auto existing = reg->Get(ctx, def.name);
  if (!existing) return Fail(Wrap(existing.error(), "check existing model failed"));
  if (*existing) return Fail(Errorf("model \"{}\" already exists in registry", def.name));
  // An empty category is refused as well; the caller has to state "llm".
  if (def.category != "llm") return Fail(Errorf("custom models must have category=llm, got \"{}\"", def.category));
  ModelRegistryEntry e;
  e.name = def.name;
  e.provider = def.provider;
  e.display_name = def.display_name;
  e.max_tokens = def.max_tokens;
  e.api_base = def.api_base;
  e.api_key = def.api_key;
  e.capabilities = def.capabilities;
  e.routing_method = def.routing_method;
  e.enabled = true;
  e.is_custom = true;
  e.category = "llm";
  TOVARIN_TRY(reg->Create(ctx, e));
  notifyCatalogChange();
  return Ok();
}

// Starts from the stored row, so fields not assigned below, such as enabled, is_custom and
// is_default, survive the edit. The row keeps its name even if def carries another.
Status modelRouter::UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) {
  auto reg = registry();
  if (!reg) return Fail(noRegistry());
  auto got = reg->GetForProvider(ctx, name);
  if (!got) return Fail(Wrap(got.error(), "query model failed"));
  if (!*got) return Fail(Errorf("model \"{}\" not found in registry", name));
  ModelRegistryEntry e = **got;
  // Wrapped around the sentinel, so callers can match ErrModelLocked() and still read which model
  // was meant.
  if (e.is_locked) return Fail(Wrap(ErrModelLocked(), fmt::format("model \"{}\" is locked, cannot edit", name)));
  e.provider = def.provider;
  e.display_name = def.display_name;
  e.max_tokens = def.max_tokens;
  e.api_base = def.api_base;
  e.category = def.category;
  e.capabilities = def.capabilities;
  e.cost_per_m_input = def.cost_per_m_input;
  e.cost_per_m_output = def.cost_per_m_output;
  e.routing_method = def.routing_method;
  // An empty key means "keep the stored one", so an edit form need not send it back; the key can
  // be replaced here but not cleared.
  if (!def.api_key.empty()) e.api_key = def.api_key;
  TOVARIN_TRY(reg->Update(ctx, e));
  notifyCatalogChange();
  return Ok();
}

Status modelRouter::DeleteModel(const Context& ctx, const std::string& name) {
  auto reg = registry();
  if (!reg) return Fail(noRegistry());
  auto got = reg->Get(ctx, name);
  if (!got) return Fail(Wrap(got.error(), "query model failed"));
  if (!*got) return Fail(Errorf("model \"{}\" not found in registry", name));
  if ((*got)->is_locked) {
    return Fail(Wrap(ErrModelLocked(), fmt::format("model \"{}\" is locked, cannot delete", name)));
  }
  TOVARIN_TRY(reg->Delete(ctx, name));
  notifyCatalogChange();
  return Ok();
}

// Writes the whole row back with only enabled changed. Once it is false, buildCandidatesWithChain
// refuses requests that name the model, and the automatic pick passes over it.
Status modelRouter::SetModelAvailability(const Context& ctx, const std::string& name, bool available) {
  auto reg = registry();
  if (!reg) return Fail(noRegistry());
  auto got = reg->GetForProvider(ctx, name);
  if (!got) return Fail(Wrap(got.error(), fmt::format("query model \"{}\" failed", name)));
  if (!*got) return Fail(Errorf("model \"{}\" not found", name));
  if ((*got)->is_locked) return Fail(ErrModelLocked());
  ModelRegistryEntry e = **got;
  e.enabled = available;
  return reg->Update(ctx, e);
}

}  // namespace tovarin::llm
