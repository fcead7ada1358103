/*
 * Implements two in-memory catalogues of tool definitions. The eager one keeps whole definitions
 * in a name-ordered map; its reads take a shared lock and its writes an exclusive one, and results
 * are copied out before the lock is released. The lazy one holds only name, description and
 * category, checks a requested name against them, then asks a loader for the full definition and
 * remembers it in a bounded cache that has its own mutex. AsLazy links the two by copying the
 * current metadata across.
 */
#include "fc/tool/registry.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace tovarin::fc::tool {
namespace {

Error NotFound(const std::string& name) { return Errorf("tool {} not found", GoQuote(name)); }

// The braces fill ToolInfo by position, and several neighbouring fields are strings, so reordering
// the struct without this line can still compile and swap values.
ToolInfo defToInfo(const ToolDefinition& def) {
  return ToolInfo{def.name, def.category, def.risk_level, def.description, def.version, def.loaded_at, true};
}

SortedJson toOpenAI(const ToolDefinition& def) {
  // Both start as typed empty containers, so a tool without parameters yields {} and [] rather
  // than null.
  SortedJson properties = SortedJson::object();
  SortedJson required = SortedJson::array();
  for (const auto& p : def.parameters) {
    properties[p.name] = SortedJson{{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  SortedJson parameters = {
      {"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
  return SortedJson{
      {"type", "function"},
      {"function", {{"name", def.name}, {"description", def.description}, {"parameters", parameters}}},
  };
}

}  // namespace

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// The copy is made under the shared lock, so a later Register or Unregister cannot change or
// invalidate what the caller holds.
Result<ToolDefinition> Registry::Get(const Context&, const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(NotFound(name));
  return it->second;
}

Result<std::vector<ToolInfo>> Registry::GetByCategory(const Context&, const ToolCategory& category) {
  std::shared_lock lock(mu_);
  std::vector<ToolInfo> out;
  for (const auto& [name, def] : tools_) {  // the map keeps names in byte order
    if (def.category == category) out.push_back(defToInfo(def));
  }
  return out;
}

Result<std::vector<ToolInfo>> Registry::GetByRisk(const Context&, const RiskLevel& risk) {
  std::shared_lock lock(mu_);
  std::vector<ToolInfo> out;
  for (const auto& [name, def] : tools_) {
    if (def.risk_level == risk) out.push_back(defToInfo(def));
  }
  return out;
}

Result<std::map<std::string, bool>> Registry::HealthCheck(const Context&) {
  std::shared_lock lock(mu_);
  std::map<std::string, bool> out;
  for (const auto& [name, def] : tools_) out[name] = true;
  return out;
}

Result<std::vector<ToolInfo>> Registry::List(const Context&) {
  std::shared_lock lock(mu_);
  std::vector<ToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& [name, def] : tools_) out.push_back(defToInfo(def));
  return out;
}

Status Registry::Register(const Context&, const ToolDefinition* def) {
  if (def == nullptr) return Fail("tool definition is nil");
  if (def->name.empty()) return Fail("tool name is empty");
  // Copying before the lock is taken keeps the duplication of strings and parameters out of the
  // exclusive section; only the move into the map happens inside it.
  ToolDefinition copy = *def;
  std::unique_lock lock(mu_);
  tools_[copy.name] = std::move(copy);
  return Ok();
}

// Gives each tool one point per task word found in its lowercased name and description, drops
// tools with no points, and orders the rest by score, then name. For "Read  FILE" a tool file_read
// scores 2 and file_stat scores 1, so file_read comes first. A blank task gives an empty list, not
// an error, and the JSON argument is ignored.
Result<std::vector<std::string>> Registry::Resolve(const Context&, const std::string& task_description, const Json&) {
  std::vector<std::string> words = Fields(ToLower(task_description));
  std::vector<std::string> names;
  if (words.empty()) return names;
  std::vector<std::pair<int64_t, std::string>> scored;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, def] : tools_) {
      std::string text = ToLower(def.name + " " + def.description);
      int64_t score = 0;
      // Matching is by substring, so "read" also hits "thread", and a word repeated in the task
      // adds a point each time.
      for (const auto& w : words) score += Contains(text, w) ? 1 : 0;
      if (score > 0) scored.emplace_back(score, name);
    }
  }
  // No lock is needed here because scored owns copies of the names. Names are unique map keys, so
  // the tie-break leaves no two entries equal.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  for (auto& [score, name] : scored) names.push_back(std::move(name));
  return names;
}

Result<RegistryStats> Registry::Stats(const Context&) {
  std::shared_lock lock(mu_);
  RegistryStats stats;
  stats.total_tools = static_cast<int64_t>(tools_.size());
  stats.healthy_tools = stats.total_tools;
  for (const auto& [name, def] : tools_) {
    // A missing key starts at 0, and tools with an empty label are counted under the empty key.
    ++stats.by_category[def.category];
    ++stats.by_risk[def.risk_level];
  }
  // This is the moment of the call, not of the last change to the catalogue.
  stats.last_sync = Time::Now();
  return stats;
}

Result<SortedJson> Registry::ToOpenAITool(const Context&, const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(NotFound(name));
  return toOpenAI(it->second);
}

Result<std::vector<SortedJson>> Registry::ToOpenAITools(const Context&) {
  std::shared_lock lock(mu_);
  std::vector<SortedJson> out;
  out.reserve(tools_.size());
  for (const auto& [name, def] : tools_) out.push_back(toOpenAI(def));
  return out;
}

Status Registry::Unregister(const Context&, const std::string& name) {
  if (name.empty()) return Fail("tool name is empty");
  std::unique_lock lock(mu_);
  if (tools_.erase(name) == 0) return Fail(NotFound(name));
  return Ok();
}

// The result is a snapshot: later Register and Unregister calls here do not reach it. Full
// definitions are not carried over either, so GetToolDef on the result goes to the loader. The
// lazy registry's lock is taken while this one is held, an order that other code must not reverse.
std::shared_ptr<LazyToolRegistry> Registry::AsLazy(std::shared_ptr<SkillLoader> loader, int max_cached) const {
  auto lazy = NewLazyToolRegistry(std::move(loader), max_cached);
  std::shared_lock lock(mu_);
  for (const auto& [name, def] : tools_) {
    // Cannot fail: the record is present and its name is a registry key.
    (void)lazy->RegisterMetadata(std::make_shared<ToolMetadata>(ToolMetadata{def.name, def.description, def.category}));
  }
  return lazy;
}

}  // namespace tovarin::fc::tool

namespace tovarin::fc::tool::detail {

// Even a lookup needs the exclusive mutex, because a hit moves its entry to the front.
std::shared_ptr<const ToolDefinition> lruCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterators kept in items_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void lruCache::Add(const std::string& key, std::shared_ptr<const ToolDefinition> def) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) {
    it->second->second = std::move(def);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(def));
  items_[key] = order_.begin();
  // With capacity 2, adding a third key makes the size 3 and drops the back entry. The index entry
  // goes first, since its key is read from the node that pop_back destroys.
  if (static_cast<int64_t>(order_.size()) > capacity_) {
    items_.erase(order_.back().first);
    order_.pop_back();
  }
}

int64_t lruCache::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(order_.size());
}

}  // namespace tovarin::fc::tool::detail

namespace tovarin::fc::tool {

LazyToolRegistry::LazyToolRegistry(std::shared_ptr<SkillLoader> loader, int max_cached)
    : cache_(max_cached <= 0 ? 50 : max_cached), loader_(std::move(loader)) {}

std::shared_ptr<LazyToolRegistry> NewLazyToolRegistry(std::shared_ptr<SkillLoader> loader, int max_cached) {
  return std::make_shared<LazyToolRegistry>(std::move(loader), max_cached);
}

Status LazyToolRegistry::RegisterMetadata(std::shared_ptr<ToolMetadata> metadata) {
  if (!metadata) return Fail("metadata is nil");
  if (metadata->name.empty()) return Fail("tool name is empty");
  std::unique_lock lock(mu_);
  std::string name = metadata->name;
  metadata_[name] = std::move(metadata);
  return Ok();
}

std::vector<ToolMetadata> LazyToolRegistry::ListMetadata() const {
  std::shared_lock lock(mu_);
  std::vector<ToolMetadata> out;
  out.reserve(metadata_.size());
  for (const auto& [name, m] : metadata_) out.push_back(*m);
  return out;
}

Result<ToolMetadata> LazyToolRegistry::GetMetadata(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = metadata_.find(name);
  if (it == metadata_.end()) return Fail(Errorf("tool {} not found in metadata", GoQuote(name)));
  return *it->second;
}

// A hit skips the metadata check, because names are cached only after passing it and metadata is
// never removed. Two callers that miss on one name together may both load it; the later Add
// replaces the cached pointer, while each keeps its own definition alive.
Result<std::shared_ptr<const ToolDefinition>> LazyToolRegistry::GetToolDef(const Context& ctx,
                                                                           const std::string& name) {
  if (auto cached = cache_.Get(name)) return cached;
  {
    std::shared_lock lock(mu_);
    if (!metadata_.contains(name)) return Fail(Errorf("tool {} not found in metadata", GoQuote(name)));
  }
  // No loader is a configuration gap, reported like a failed load.
  if (!loader_) return Fail(Errorf("loading skill {}: no loader configured", name));
  auto loaded = loader_->Load(ctx, name);
  if (!loaded) return Fail(Wrap(loaded.error(), fmt::format("loading skill {}", name)));
  auto def = std::make_shared<const ToolDefinition>(std::move(*loaded));
  // Reached only after a successful load, so a failure is not remembered and the next call tries
  // again.
  cache_.Add(name, def);
  return def;
}

int64_t LazyToolRegistry::CacheSize() const { return cache_.Len(); }

int64_t LazyToolRegistry::MetadataCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(metadata_.size());
}

}  // namespace tovarin::fc::tool
