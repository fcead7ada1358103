/*
 * Keeps the model catalogue and picks a model from it by name, capability and context window.
 * UpdateCatalog builds a fresh pair of maps and swaps it in under the lock; the readers take one
 * snapshot and work on it without the lock, so a choice never mixes two catalogues. Select and
 * SelectByAbilities both widen the search step by step, from the preferred model to its provider,
 * to all providers and then to weaker matches. The free functions give fixed answers for a null
 * router, and the background resolver builds on the same choice methods.
 */
#include "fc/catalogue.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::fc {

using llm::chat::ModelEntry;

namespace {

// An empty capability is one every entry has.
bool HasCap(const ModelEntry& e, std::string_view cap) {
  if (cap.empty()) return true;
  return std::find(e.capabilities.begin(), e.capabilities.end(), cap) != e.capabilities.end();
}

// Keeps the order of required, which is also the order in which the user sees the missing names.
// An empty name is never reported.
std::vector<std::string> MissingCaps(const ModelEntry& e, const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const auto& r : required) {
    if (!HasCap(e, r)) missing.push_back(r);
  }
  return missing;
}

// All conditions must hold. A context_len of 0 or less switches the window check off, and a window
// exactly as large as asked is enough.
bool MatchesAbilities(const ModelEntry& e, const RequestCapability& cap) {
  if (!e.enabled) return false;
  if (!MissingCaps(e, cap.required).empty()) return false;
  return cap.context_len <= 0 || e.context_window >= cap.context_len;
}

// The larger window wins, then the smaller priority, then the smaller name.
bool BetterByAbilities(const ModelEntry& a, const ModelEntry& b) {
  // A window of 128000 beats one of 32000 whatever their priorities; priority only decides between
  // equal windows, and the name makes the result independent of the order of the search.
  if (a.context_window != b.context_window) return a.context_window > b.context_window;
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.name < b.name;
}

// Tells SelectByAbilities that a retry with chat alone would repeat the search that has just
// failed.
bool OnlyChat(const std::vector<std::string>& required) { return required.size() == 1 && required[0] == kCapChat; }

SelectResult Chosen(const ModelEntry& e, std::string_view level, std::string_view reason) {
  return SelectResult{
      .model = e.name, .provider = e.provider, .match_level = std::string(level), .reason = std::string(reason)};
}

// Model and provider stay empty, so callers must look at match_level before using the name.
SelectResult NoChoice(std::string reason) {
  return SelectResult{.match_level = std::string(kMatchError), .reason = std::move(reason)};
}

}  // namespace

// The lock covers only the copy of the pointer. The copy keeps the maps alive while the caller
// reads them, even if an update replaces them meanwhile.
std::shared_ptr<const ModelRouter::Maps> ModelRouter::Snapshot() const {
  std::shared_lock lk(mu_);
  return maps_;
}

void ModelRouter::UpdateCatalog(const std::vector<ModelEntry>& entries) {
  auto maps = std::make_shared<Maps>();
  for (const auto& e : entries) {
    // One shared entry serves both maps. For a repeated name the assignment below replaces the
    // earlier entry, while the provider's list gains a second one.
    auto p = std::make_shared<const ModelEntry>(e);
    maps->catalog[e.name] = p;
    maps->by_provider[e.provider].push_back(p);
  }
  // Sorted before publishing, because the maps are read-only afterwards and the provider searches
  // take the first entry that fits.
  for (auto& [provider, list] : maps->by_provider) {
    std::stable_sort(list.begin(), list.end(), [](const EntryPtr& a, const EntryPtr& b) {
      if (a->priority != b->priority) return a->priority < b->priority;
      return a->name < b->name;
    });
  }
  // Taken only now, so readers aren't held up while the maps are built and sorted.
  std::unique_lock lk(mu_);
  maps_ = std::move(maps);
}

ModelRouter::EntryPtr ModelRouter::Lookup(const std::string& name) const {
  auto maps = Snapshot();
  auto it = maps->catalog.find(name);
  if (it == maps->catalog.end() || !it->second->enabled) return nullptr;
  return it->second;
}

// Absent and disabled get different texts. Lookup answers null for both, so the catalogue is
// searched directly here.
Status ModelRouter::ValidateExplicit(const std::string& preferred) const {
  if (preferred.empty()) return Ok();
  auto maps = Snapshot();
  auto it = maps->catalog.find(preferred);
  if (it == maps->catalog.end()) {
    return Fail(fmt::format("指定的模型 {} 不可用（不存在于模型列表），请更换模型后重试", GoQuote(preferred)));
  }
  if (!it->second->enabled) {
    return Fail(fmt::format("指定的模型 {} 不可用（已停用 Enabled=false），请更换模型后重试", GoQuote(preferred)));
  }
  return Ok();
}

Result<ModelEntry> ModelRouter::Select(const Context& ctx, const std::string& preferred,
                                       const std::string& capability) {
  // The context is checked once, on entry; the search below is purely in memory.
  if (ctx.Done()) return Fail(ctx.Err());
  auto maps = Snapshot();
  // Stays null for an empty or unknown name, and the search then starts across all providers.
  EntryPtr pref;
  if (!preferred.empty()) {
    auto it = maps->catalog.find(preferred);
    if (it != maps->catalog.end()) pref = it->second;
  }
  if (pref && pref->enabled && HasCap(*pref, capability)) return *pref;
  if (pref) {
    // The best of the preferred model's provider (also when it is disabled).
    auto group = maps->by_provider.find(pref->provider);
    if (group != maps->by_provider.end()) {
      // The list is sorted by priority, then name, so the first match is the provider's best.
      // Window size plays no part in this step.
      for (const auto& e : group->second) {
        if (e->enabled && HasCap(*e, capability)) return *e;
      }
    }
  }
  EntryPtr best;
  for (const auto& [provider, list] : maps->by_provider) {
    for (const auto& e : list) {
      if (!e->enabled || !HasCap(*e, capability)) continue;
      // Strictly larger, so among equal windows the first one met stays: the earlier provider
      // name, then the smaller priority within that provider.
      if (!best || e->context_window > best->context_window) best = e;
    }
  }
  if (best) return *best;
  // No model has the capability: any enabled one.
  for (const auto& [name, e] : maps->catalog) {
    if (e->enabled) return *e;
  }
  return Fail(llm::chat::ErrNoModelAvailable());
}

SelectResult ModelRouter::SelectByAbilities(const Context& ctx, const std::string& preferred,
                                            const RequestCapability& cap) const {
  if (ctx.Done()) return NoChoice(ctx.Err().message());
  auto maps = Snapshot();
  EntryPtr pref;
  if (!preferred.empty()) {
    auto it = maps->catalog.find(preferred);
    if (it != maps->catalog.end()) pref = it->second;
  }
  if (pref && MatchesAbilities(*pref, cap)) return Chosen(*pref, kMatchExact, "preferred 精确匹配");
  // An enabled model that lacks a capability ends the search with a message to the user instead of
  // a silent switch to another model. A window that is too small is not an error here and goes on
  // to the provider's other models.
  if (pref && pref->enabled) {
    auto missing = MissingCaps(*pref, cap.required);
    if (!missing.empty()) {
      // Vision comes first: when it is among several missing capabilities, only the advice about
      // images is given.
      if (std::find(missing.begin(), missing.end(), kCapVision) != missing.end()) {
        return NoChoice("您选择的模型 " + preferred + " 不支持图片输入，请改用支持视觉的模型，或移除图片后重试");
      }
      return NoChoice("您选择的模型 " + preferred + " 不支持当前请求所需的能力（缺少：" + Join(missing, "、") +
                      "），请改用支持的模型或移除相关输入后重试");
    }
  }
  if (pref) {
    // Disabled, or only its context window is too small.
    auto group = maps->by_provider.find(pref->provider);
    if (group != maps->by_provider.end()) {
      for (const auto& e : group->second) {
        if (MatchesAbilities(*e, cap)) return Chosen(*e, kMatchSameProvider, "同 provider 内匹配到满足能力的模型");
      }
    }
  }
  // Looks through every provider and compares all matches, so a later provider wins on priority
  // when the windows are equal. Select, by contrast, keeps the first of equal windows.
  auto best_across = [&](const RequestCapability& c) -> EntryPtr {
    EntryPtr best;
    for (const auto& [provider, list] : maps->by_provider) {
      for (const auto& e : list) {
        if (MatchesAbilities(*e, c) && (!best || BetterByAbilities(*e, *best))) best = e;
      }
    }
    return best;
  };
  if (auto e = best_across(cap)) return Chosen(*e, kMatchCrossProvider, "跨 provider 匹配到满足所有能力的模型");
  // Gives up the special capabilities but not the context length. A request for chat and vision
  // can thus end on a chat model with a large enough window, marked partial so that the caller can
  // see the loss.
  if (!cap.required.empty() && !OnlyChat(cap.required)) {
    RequestCapability chat_only{.required = {std::string(kCapChat)}, .context_len = cap.context_len};
    if (auto e = best_across(chat_only)) {
      return Chosen(*e, kMatchPartial, "降级到 chat 模型（缺 vision/function_calling）");
    }
  }
  // The last step drops the window requirement as well; only being enabled still counts.
  EntryPtr any;
  for (const auto& [provider, list] : maps->by_provider) {
    for (const auto& e : list) {
      if (e->enabled && (!any || BetterByAbilities(*e, *any))) any = e;
    }
  }
  if (any) return Chosen(*any, kMatchFallback, "无能力匹配，回退到任意 enabled 模型");
  return NoChoice(llm::chat::ErrNoModelAvailable().message());
}

std::vector<ModelEntry> ModelRouter::ListEnabled() const {
  auto maps = Snapshot();
  std::vector<ModelEntry> out;
  // Reads the name map, so an entry shadowed by a later one of the same name is not listed.
  for (const auto& [name, e] : maps->catalog) {
    if (e->enabled) out.push_back(*e);
  }
  // The copies arrive in name order and the sort is stable, so models with equal provider and
  // priority stay ordered by name.
  std::stable_sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.priority < b.priority;
  });
  return out;
}

bool ModelRouter::SupportsNativeFC(const std::string& name) const {
  // Lookup hides disabled models, so those and unknown names both answer false.
  auto e = Lookup(name);
  return e && (HasCap(*e, kCapNativeFC) || HasCap(*e, kCapFunctionCalling));
}

std::shared_ptr<ModelRouter> NewModelRouter() { return std::make_shared<ModelRouter>(); }

std::shared_ptr<ModelRouter> ModelRouterFromDB(const std::vector<ModelEntry>& entries) {
  auto r = NewModelRouter();
  // Without entries the router keeps the empty maps it was created with, and lookups simply find
  // nothing.
  if (!entries.empty()) r->UpdateCatalog(entries);
  return r;
}

// ---- a catalogue that may be missing ------------------------------------------------

void UpdateCatalog(ModelRouter* router, const std::vector<ModelEntry>& entries) {
  if (router) router->UpdateCatalog(entries);
}

ModelRouter::EntryPtr Lookup(const ModelRouter* router, const std::string& name) {
  return router ? router->Lookup(name) : nullptr;
}

Status ValidateExplicit(const ModelRouter* router, const std::string& preferred) {
  return router ? router->ValidateExplicit(preferred) : Ok();
}

Result<ModelEntry> Select(ModelRouter* router, const Context& ctx, const std::string& preferred,
                          const std::string& capability) {
  if (!router) return Fail(llm::chat::ErrNoModelAvailable());
  return router->Select(ctx, preferred, capability);
}

SelectResult SelectByAbilities(const ModelRouter* router, const Context& ctx, const std::string& preferred,
                               const RequestCapability& cap) {
  // Gives a reason of its own, so that a missing catalogue can be told from one without a usable
  // model.
  if (!router) return NoChoice(std::string(kCatalogueMissing));
  return router->SelectByAbilities(ctx, preferred, cap);
}

std::vector<ModelEntry> ListEnabled(const ModelRouter* router) {
  return router ? router->ListEnabled() : std::vector<ModelEntry>{};
}

bool SupportsNativeFC(const ModelRouter* router, const std::string& name) {
  return router && router->SupportsNativeFC(name);
}

// ---- background jobs ----------------------------------------------------------------

namespace {

// Shares ownership of the router and may hold a null one. Each public method calls Ready first,
// which is what makes the later uses of router_ valid.
class backgroundModelResolver final : public BackgroundModelResolver {
 public:
  explicit backgroundModelResolver(std::shared_ptr<ModelRouter> router) : router_(std::move(router)) {}

  Result<std::string> ConversationModel(const Context& ctx) override {
    TOVARIN_TRY(Ready(ctx));
    // No preferred name is given, so the search starts across all providers and the largest window
    // wins.
    SelectResult r = router_->SelectByAbilities(ctx, "", RequestCapability{.required = {std::string(kCapChat)}});
    if (r.match_level == kMatchError) {
      // The reason goes into the text, while the wrapped error lets callers recognise the case
      // without reading it.
      return Fail(Wrap(llm::chat::ErrNoModelAvailable(), "无可用会话模型: {}", r.reason));
    }
    return r.model;
  }

  Result<std::string> UtilityModel(const Context& ctx) override {
    TOVARIN_TRY(Ready(ctx));
    // The name comes from the environment or the default and isn't looked up in the catalogue,
    // though Ready still demands that one exists.
    return UtilityModelName();
  }

  Result<std::string> EmbeddingModel(const Context& ctx) override {
    TOVARIN_TRY(Ready(ctx));
    auto entry = router_->Select(ctx, "", std::string(kCapEmbedding));
    if (!entry) return Fail(Wrap(entry.error(), "无可用 embedding 模型"));
    // Select's last resort is any enabled model; a chat model would produce
    // no vectors, so an embedding job gets none rather than that.
    if (!HasCap(*entry, kCapEmbedding)) return Fail(Wrap(llm::chat::ErrNoModelAvailable(), "无可用 embedding 模型"));
    return entry->name;
  }

 private:
  // The context comes first: a run that has ended reports its own error even when the catalogue is
  // missing too.
  Status Ready(const Context& ctx) const {
    if (ctx.Done()) return Fail(ctx.Err());
    if (!router_) return Fail(std::string(kCatalogueMissing));
    return Ok();
  }

  std::shared_ptr<ModelRouter> router_;
};

}  // namespace

std::string UtilityModelName() {
  // Trimmed before the test, so a value of blanks alone also leads to the default.
  std::string model = TrimSpace(Getenv(kUtilityModelEnv));
  if (model.empty()) return std::string(kDefaultUtilityModel);
  return model;
}

std::shared_ptr<BackgroundModelResolver> NewBackgroundModelResolver(std::shared_ptr<ModelRouter> router) {
  return std::make_shared<backgroundModelResolver>(std::move(router));
}

}  // namespace tovarin::fc
