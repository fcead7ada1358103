// The registry of callable tools: every tool the assistant, a worker, a
// sub-agent, a DAG node or an outside MCP client can run is a name bound to
// a definition and a handler. Definitions carry a toolset label, tags and a
// hidden flag; an optional tool profile narrows what the listings show, never
// what can run: CallTool runs any registered name.
//
// The chat side runs tools only through MCPToolExecutor (executor.hpp),
// which adds the guards and the output limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/mcp/profile.hpp"

namespace tovarin::fc::mcp {

// A tool's handler: the call context and the argument table in; the tool's
// value (a text, a list, a record through ToJson, a map built with sorted
// keys; null for no value) or an error out.
using ToolHandler = std::function<Result<Json>(const Context& ctx, const SortedJson& args)>;

// A tool as listings, the MCP server's "tools/list" and the tools catalogue
// show it.
struct ToolDef {
  static constexpr std::string_view kRecordName = "ToolDef";
  std::string name;
  std::string description;
  SortedJson input_schema;                       // the arguments' JSON Schema as registered; null when none
  bool hidden = false;                           // left out of listings and searches
  std::string toolset;                           // "" when unset
  std::optional<std::vector<std::string>> tags;  // null when unset
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("InputSchema", "inputSchema", r.input_schema);
    v("Hidden", "-", r.hidden);
    v("Toolset", "toolset", r.toolset);
    v("Tags", "tags", r.tags);
  }
};

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Stores (or replaces whole) the tool under name, with no toolset, no tags
  // and not hidden. An empty name or handler registers nothing.
  void RegisterTool(const std::string& name, const std::string& description, ToolHandler handler,
                    SortedJson input_schema);
  // Unknown names are ignored.
  void Unregister(const std::string& name);

  // The non-hidden tools the profile admits, sorted by name.
  std::vector<ToolDef> ListTools() const;
  // Tools whose lower-cased name or description contains the lower-cased
  // query (every tool for an empty query), under the profile, sorted by name.
  std::vector<ToolDef> SearchTools(const std::string& query) const;
  std::vector<ToolDef> SearchToolsWithHidden(const std::string& query, bool include_hidden) const;
  // Also narrowed to one toolset, compared without letter case.
  std::vector<ToolDef> SearchToolsWithToolset(const std::string& query, const std::string& toolset,
                                              bool include_hidden) const;

  // Each overwrites one field of a registered tool; "tool %q not found" else.
  Status SetToolset(const std::string& name, const std::string& toolset);
  Status SetTags(const std::string& name, std::vector<std::string> tags);
  Status SetHidden(const std::string& name, bool hidden);

  void SetProfile(Profile profile);
  // A copy of the active profile; nullopt when none was ever set.
  std::optional<Profile> GetProfile() const;

  // False for an unknown name.
  bool IsHidden(const std::string& name) const;
  // Runs the tool's handler outside the lock, whatever the hidden flag and
  // the profile say. An unknown name fails with "tool %q not found"; a
  // handler's error comes back unchanged.
  Result<Json> CallTool(const Context& ctx, const std::string& name, const SortedJson& args) const;
  // Hidden tools included, profile ignored.
  bool Has(const std::string& name) const;
  int64_t Count() const;
  // Every tool with a non-empty toolset, hidden ones included.
  std::map<std::string, std::string> ToolsetMap() const;

 private:
  struct registeredTool {
    ToolDef def;
    ToolHandler handler;
  };

  std::vector<ToolDef> searchTools(const std::string& query, const std::string& toolset, bool include_hidden) const;
  // The caller holds the lock.
  bool filterByProfile(const registeredTool& tool) const;

  friend void RegisterAll(ToolRegistry* dst, const ToolRegistry* src);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<registeredTool>> tools_;
  std::optional<Profile> profile_;
};

// Copies every tool of src into dst (replacing tools of the same name, with
// their toolsets, tags and hidden flags); dst keeps its own profile. Copying
// a registry into itself, or from or into none, does nothing.
void RegisterAll(ToolRegistry* dst, const ToolRegistry* src);

// The parameters of the MCP server's "tools/call".
struct ToolCallRequest {
  static constexpr std::string_view kRecordName = "ToolCallRequest";
  std::string name;
  std::map<std::string, SortedJson> args;
  std::map<std::string, SortedJson> arguments;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Args", "args", r.args);
    v("Arguments", "arguments", r.arguments);
  }
  // "arguments" when it holds at least one entry, else "args", as an object.
  SortedJson ResolveArgs() const;
};

}  // namespace tovarin::fc::mcp
