/*
 * Maps tool names to shared entries of definition and handler, all guarded by one reader-writer
 * lock. Registration puts in a new entry, the setters then edit its labels in place, and listings
 * and searches copy out the definitions that pass the hidden flag and the profile. Calls skip both
 * filters: they look up the entry under the lock and run its handler after releasing it. Labels
 * must be set after registration, since registering a name again drops them.
 */
#include "fc/mcp/tool_registry.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace tovarin::fc::mcp {

namespace {

Error notFound(const std::string& name) { return Error::New("tool " + GoQuote(name) + " not found"); }

void sortByName(std::vector<ToolDef>& defs) {
  std::sort(defs.begin(), defs.end(), [](const ToolDef& a, const ToolDef& b) { return a.name < b.name; });
}

// An absent list contains nothing, so a profile without an allowlist admits no tool, and one
// without a blocklist blocks none.
bool contains(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

}  // namespace

void ToolRegistry::RegisterTool(const std::string& name, const std::string& description, ToolHandler handler,
                                SortedJson input_schema) {
  // An empty std::function converts to false; stored, it would throw std::bad_function_call on
  // each call.
  if (name.empty() || !handler) return;
  auto tool = std::make_shared<registeredTool>();
  tool->def.name = name;
  tool->def.description = description;
  tool->def.input_schema = std::move(input_schema);
  tool->handler = std::move(handler);
  std::unique_lock lock(mu_);
  // The pointer is swapped and the old entry left untouched, so a call already running on it
  // finishes with the old handler.
  tools_[name] = std::move(tool);
}

void ToolRegistry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  tools_.erase(name);
}

bool ToolRegistry::filterByProfile(const registeredTool& tool) const {
  if (!profile_) return true;
  // Tested before the blocklist, so "*" wins: allowing {"*"} and blocking {"core"} still lists
  // core tools.
  if (contains(profile_->toolset_allowlist, "*")) return true;
  // Tested before the allowlist, so a toolset named in both lists is left out. Both comparisons
  // are case-sensitive.
  if (contains(profile_->toolset_blocklist, tool.def.toolset)) return false;
  return contains(profile_->toolset_allowlist, tool.def.toolset);
}

std::vector<ToolDef> ToolRegistry::ListTools() const {
  std::vector<ToolDef> out;
  {
    // The lock covers only the copying; the sort below works on definitions the caller will own.
    std::shared_lock lock(mu_);
    for (const auto& [name, tool] : tools_) {
      if (tool->def.hidden || !filterByProfile(*tool)) continue;
      out.push_back(tool->def);
    }
  }
  sortByName(out);
  return out;
}

std::vector<ToolDef> ToolRegistry::searchTools(const std::string& query, const std::string& toolset,
                                               bool include_hidden) const {
  const std::string q = ToLower(query);
  const std::string ts = ToLower(toolset);
  std::vector<ToolDef> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, tool] : tools_) {
      const ToolDef& def = tool->def;
      if (def.hidden && !include_hidden) continue;
      // The toolset must match as a whole, while the query further down may match any part of a
      // name or description. An empty value switches its filter off.
      if (!ts.empty() && ToLower(def.toolset) != ts) continue;
      if (!filterByProfile(*tool)) continue;
      if (!q.empty() && !Contains(ToLower(def.name), q) && !Contains(ToLower(def.description), q)) continue;
      out.push_back(def);
    }
  }
  sortByName(out);
  return out;
}

std::vector<ToolDef> ToolRegistry::SearchTools(const std::string& query) const { return searchTools(query, "", false); }

std::vector<ToolDef> ToolRegistry::SearchToolsWithHidden(const std::string& query, bool include_hidden) const {
  return searchTools(query, "", include_hidden);
}

std::vector<ToolDef> ToolRegistry::SearchToolsWithToolset(const std::string& query, const std::string& toolset,
                                                          bool include_hidden) const {
  return searchTools(query, toolset, include_hidden);
}

Status ToolRegistry::SetToolset(const std::string& name, const std::string& toolset) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(notFound(name));
  // This edits the entry that the map shares with running calls, which is why the exclusive lock
  // is needed; CallTool reads only the handler once it has let go of the lock.
  it->second->def.toolset = toolset;
  return Ok();
}

Status ToolRegistry::SetTags(const std::string& name, std::vector<std::string> tags) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(notFound(name));
  it->second->def.tags = std::move(tags);
  return Ok();
}

Status ToolRegistry::SetHidden(const std::string& name, bool hidden) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(notFound(name));
  it->second->def.hidden = hidden;
  return Ok();
}

void ToolRegistry::SetProfile(Profile profile) {
  std::unique_lock lock(mu_);
  profile_ = std::move(profile);
}

std::optional<Profile> ToolRegistry::GetProfile() const {
  std::shared_lock lock(mu_);
  return profile_;
}

bool ToolRegistry::IsHidden(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it != tools_.end() && it->second->def.hidden;
}

Result<Json> ToolRegistry::CallTool(const Context& ctx, const std::string& name, const SortedJson& args) const {
  std::shared_ptr<registeredTool> tool;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    // Copying the shared pointer keeps the handler alive if the tool is unregistered or replaced
    // while it runs.
    if (it != tools_.end()) tool = it->second;
  }
  if (!tool) return Fail(notFound(name));
  // A handler that throws fails its call instead of taking the caller down.
  try {
    // No lock is held here, so a handler may itself register, remove or call tools.
    return tool->handler(ctx, args);
  } catch (const std::exception& e) {
    return Fail("tool " + GoQuote(name) + " panic: " + e.what());
  } catch (...) {
    return Fail("tool " + GoQuote(name) + " panic: unknown exception");
  }
}

bool ToolRegistry::Has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return tools_.contains(name);
}

int64_t ToolRegistry::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(tools_.size());
}

std::map<std::string, std::string> ToolRegistry::ToolsetMap() const {
  std::map<std::string, std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, tool] : tools_) {
    if (!tool->def.toolset.empty()) out[name] = tool->def.toolset;
  }
  return out;
}

void RegisterAll(ToolRegistry* dst, const ToolRegistry* src) {
  // The self-copy test also prevents a deadlock: RegisterTool would want the exclusive lock on the
  // mutex that this function already holds shared.
  if (dst == nullptr || src == nullptr || dst == src) return;
  std::shared_lock lock(src->mu_);
  for (const auto& [name, tool] : src->tools_) {
    const ToolDef& def = tool->def;
    // Registering resets the labels, so they have to be set after it; hidden and toolset values at
    // their defaults need no call.
    dst->RegisterTool(name, def.description, tool->handler, def.input_schema);
    if (def.hidden) (void)dst->SetHidden(name, true);
    if (!def.toolset.empty()) (void)dst->SetToolset(name, def.toolset);
    if (def.tags && !def.tags->empty()) (void)dst->SetTags(name, *def.tags);
  }
}

SortedJson ToolCallRequest::ResolveArgs() const {
  // One table is taken whole and the two are never merged: args {"a":1} with empty arguments gives
  // {"a":1}.
  const auto& chosen = arguments.empty() ? args : arguments;
  // Starting from an object makes a request without arguments resolve to {} instead of null.
  SortedJson out = SortedJson::object();
  for (const auto& [k, v] : chosen) out[k] = v;
  return out;
}

}  // namespace tovarin::fc::mcp
