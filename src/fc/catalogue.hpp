// The chat model catalogue: the in-memory list of the models the system may
// use, with the rules that choose one for a request. It never calls a model
// (llm::ModelRouter does that). The application root fills it from the model
// registry and replaces it whole on every model change and every 30 s.
//
// Entries are published as shared read-only snapshots: UpdateCatalog builds
// new maps and swaps them in, so an entry handed out earlier stays valid and
// unchanged. A missing catalogue (a null handle) has fixed answers; callers
// holding a possibly null handle use the free functions below.
//
// Also here: the resolver naming the models of background jobs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::fc {

// Capability names the choice rules use.
inline constexpr std::string_view kCapChat = "chat";
inline constexpr std::string_view kCapVision = "vision";
inline constexpr std::string_view kCapFunctionCalling = "function_calling";
inline constexpr std::string_view kCapNativeFC = "native_fc";
inline constexpr std::string_view kCapReasoning = "reasoning";
inline constexpr std::string_view kCapEmbedding = "embedding";

// What a request needs: every capability in required, and a context window
// of at least context_len tokens when that is above 0.
struct RequestCapability {
  static constexpr std::string_view kRecordName = "RequestCapability";
  std::vector<std::string> required;
  int64_t context_len = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Required", "", r.required);
    v("ContextLen", "", r.context_len);
  }
};

// Match levels of SelectByAbilities, best first; kMatchError means no choice.
inline constexpr std::string_view kMatchExact = "exact";
inline constexpr std::string_view kMatchSameProvider = "same_provider";
inline constexpr std::string_view kMatchCrossProvider = "cross_provider";
inline constexpr std::string_view kMatchPartial = "partial";
inline constexpr std::string_view kMatchFallback = "fallback";
inline constexpr std::string_view kMatchError = "error";

// A capability choice. With level "error", model and provider are empty and
// reason is the user-facing or diagnostic text.
struct SelectResult {
  static constexpr std::string_view kRecordName = "SelectResult";
  std::string model;
  std::string provider;
  std::string match_level;
  std::string reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "", r.model);
    v("Provider", "", r.provider);
    v("MatchLevel", "", r.match_level);
    v("Reason", "", r.reason);
  }
};

// The reason of a choice asked of a missing catalogue.
inline constexpr std::string_view kCatalogueMissing = "ModelRouter 未配置";

class ModelRouter final : public llm::chat::ModelRouter {
 public:
  using EntryPtr = std::shared_ptr<const llm::chat::ModelEntry>;

  ModelRouter() = default;

  // Replaces the whole catalogue. A later entry of a name shadows an earlier
  // one for lookups; both stay choosable through their provider's list.
  void UpdateCatalog(const std::vector<llm::chat::ModelEntry>& entries);

  // The enabled entry of exactly that name, or null.
  EntryPtr Lookup(const std::string& name) const;
  // An empty name passes; a missing or disabled one fails with the text the
  // user is shown.
  Status ValidateExplicit(const std::string& preferred) const;
  // The model for one capability ("" = any): the preferred one when it
  // qualifies, else the best of its provider, else the enabled model with the
  // largest window that has the capability, else any enabled model. Fails
  // with the context's error or ErrNoModelAvailable.
  Result<llm::chat::ModelEntry> Select(const Context& ctx, const std::string& preferred,
                                       const std::string& capability) override;
  SelectResult SelectByAbilities(const Context& ctx, const std::string& preferred, const RequestCapability& cap) const;
  // Copies of the enabled entries, by provider, then priority.
  std::vector<llm::chat::ModelEntry> ListEnabled() const;
  // Whether the model is enabled and lists "native_fc" or "function_calling".
  bool SupportsNativeFC(const std::string& name) const;

 private:
  struct Maps {
    std::map<std::string, EntryPtr> catalog;
    // Each list sorted by priority, then name.
    std::map<std::string, std::vector<EntryPtr>> by_provider;
  };
  std::shared_ptr<const Maps> Snapshot() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Maps> maps_ = std::make_shared<const Maps>();
};

std::shared_ptr<ModelRouter> NewModelRouter();
// A catalogue holding the given entries (already read from the registry and
// converted by the caller).
std::shared_ptr<ModelRouter> ModelRouterFromDB(const std::vector<llm::chat::ModelEntry>& entries);

// The answers for a catalogue that may be missing: nothing is updated, no
// entry found, every name valid, no model (ErrNoModelAvailable, or level
// "error" with kCatalogueMissing), an empty list, no native tool calls.
void UpdateCatalog(ModelRouter* router, const std::vector<llm::chat::ModelEntry>& entries);
ModelRouter::EntryPtr Lookup(const ModelRouter* router, const std::string& name);
Status ValidateExplicit(const ModelRouter* router, const std::string& preferred);
Result<llm::chat::ModelEntry> Select(ModelRouter* router, const Context& ctx, const std::string& preferred,
                                     const std::string& capability);
SelectResult SelectByAbilities(const ModelRouter* router, const Context& ctx, const std::string& preferred,
                               const RequestCapability& cap);
std::vector<llm::chat::ModelEntry> ListEnabled(const ModelRouter* router);
bool SupportsNativeFC(const ModelRouter* router, const std::string& name);

// ---- background jobs ----------------------------------------------------------------

// Names the models of background jobs. Each method first fails with the
// context's error once it has ended, then with "ModelRouter 未配置" without a
// catalogue.
class BackgroundModelResolver {
 public:
  virtual ~BackgroundModelResolver() = default;
  // The best chat model ("无可用会话模型: <reason>: no model available" when none).
  virtual Result<std::string> ConversationModel(const Context& ctx) = 0;
  // TOVARIN_UTILITY_MODEL read at each call (blanks trimmed), else "tovarin-fast".
  virtual Result<std::string> UtilityModel(const Context& ctx) = 0;
  // A model with the "embedding" capability; "无可用 embedding 模型: …" when the
  // catalogue has none (a chat model is never handed to an embedding job).
  virtual Result<std::string> EmbeddingModel(const Context& ctx) = 0;
};

inline constexpr std::string_view kUtilityModelEnv = "TOVARIN_UTILITY_MODEL";
inline constexpr std::string_view kDefaultUtilityModel = "tovarin-fast";

std::shared_ptr<BackgroundModelResolver> NewBackgroundModelResolver(std::shared_ptr<ModelRouter> router);

// The utility model's name as UtilityModel answers it, read at each call.
std::string UtilityModelName();

}  // namespace tovarin::fc
