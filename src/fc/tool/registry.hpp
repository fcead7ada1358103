// The tool selector's own catalogue of tool definitions: `Registry` behind
// the `ToolRegistry` port, and a lazy variant that keeps only light metadata
// and loads full definitions on demand, keeping recent ones in a small
// least-recently-used cache.
//
// This is not the registry of callable tools: what a chat turn offers and
// runs comes from the tool runner. This catalogue only feeds the selector
// (which reads Stats, List and Get); it owns its definitions, storing and
// handing out copies.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/time.hpp"

namespace tovarin::fc::tool {

// Plain labels; the catalogue fixes no values for them.
using ToolCategory = std::string;
using PermissionLevel = std::string;
using RiskLevel = std::string;

struct Parameter {
  static constexpr std::string_view kRecordName = "Parameter";
  std::string name;
  std::string type;
  std::string description;
  bool required = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Type", "type", r.type);
    v("Description", "description", r.description);
    v("Required", "required", r.required);
  }
  bool operator==(const Parameter&) const = default;
};

struct ToolDefinition {
  static constexpr std::string_view kRecordName = "ToolDefinition";
  std::string name;  // unique; the registry key
  std::string description;
  std::vector<Parameter> parameters;
  ToolCategory category;
  PermissionLevel perm_level;
  int32_t timeout_seconds = 0;
  bool supports_streaming = false;
  std::string version;
  RiskLevel risk_level;
  std::string checksum;
  std::string protocol_version;
  Time loaded_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Parameters", "parameters", r.parameters);
    v("Category", "category", r.category);
    v("PermLevel", "perm_level", r.perm_level);
    v("TimeoutSeconds", "timeout_seconds", r.timeout_seconds);
    v("SupportsStreaming", "supports_streaming", r.supports_streaming);
    v("Version", "version", r.version);
    v("RiskLevel", "risk_level", r.risk_level);
    v("Checksum", "checksum", r.checksum);
    v("ProtocolVersion", "protocol_version", r.protocol_version);
    v("LoadedAt", "loaded_at", r.loaded_at);
  }
  bool operator==(const ToolDefinition&) const = default;
};

// A tool as listings show it.
struct ToolInfo {
  static constexpr std::string_view kRecordName = "ToolInfo";
  std::string name;
  ToolCategory category;
  RiskLevel risk_level;
  std::string description;
  std::string version;
  Time loaded_at;
  bool healthy = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Category", "category", r.category);
    v("RiskLevel", "risk_level", r.risk_level);
    v("Description", "description", r.description);
    v("Version", "version", r.version);
    v("LoadedAt", "loaded_at", r.loaded_at);
    v("Healthy", "healthy", r.healthy);
  }
  bool operator==(const ToolInfo&) const = default;
};

struct RegistryStats {
  static constexpr std::string_view kRecordName = "RegistryStats";
  int64_t total_tools = 0;
  std::map<std::string, int64_t> by_category;
  std::map<std::string, int64_t> by_risk;
  int64_t healthy_tools = 0;
  std::vector<std::string> unhealthy_tools;
  Time last_sync;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TotalTools", "total_tools", r.total_tools);
    v("ByCategory", "by_category", r.by_category);
    v("ByRisk", "by_risk", r.by_risk);
    v("HealthyTools", "healthy_tools", r.healthy_tools);
    v("UnhealthyTools", "unhealthy_tools", r.unhealthy_tools);
    v("LastSync", "last_sync", r.last_sync);
  }
};

struct ToolMetadata {
  static constexpr std::string_view kRecordName = "ToolMetadata";
  std::string name;
  std::string description;
  ToolCategory category;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Category", "category", r.category);
  }
  bool operator==(const ToolMetadata&) const = default;
};

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // A copy of the definition; "tool %q not found".
  virtual Result<ToolDefinition> Get(const Context& ctx, const std::string& name) = 0;
  // Listings are sorted by name (byte order).
  virtual Result<std::vector<ToolInfo>> GetByCategory(const Context& ctx, const ToolCategory& category) = 0;
  virtual Result<std::vector<ToolInfo>> GetByRisk(const Context& ctx, const RiskLevel& risk) = 0;
  virtual Result<std::map<std::string, bool>> HealthCheck(const Context& ctx) = 0;
  virtual Result<std::vector<ToolInfo>> List(const Context& ctx) = 0;
  // Stores a copy, replacing any definition of that name.
  virtual Status Register(const Context& ctx, const ToolDefinition* def) = 0;
  // Tool names by how many words of the task occur in their name and description.
  virtual Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& task_description,
                                                   const Json& context_data) = 0;
  virtual Result<RegistryStats> Stats(const Context& ctx) = 0;
  // The function-tool map a model service takes.
  virtual Result<SortedJson> ToOpenAITool(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<SortedJson>> ToOpenAITools(const Context& ctx) = 0;
  virtual Status Unregister(const Context& ctx, const std::string& name) = 0;
};

// Loads a full definition by name; no loader exists in the system yet.
class SkillLoader {
 public:
  virtual ~SkillLoader() = default;
  virtual Result<ToolDefinition> Load(const Context& ctx, const std::string& name) = 0;
};

class LazyToolRegistry;

class Registry : public ToolRegistry {
 public:
  Result<ToolDefinition> Get(const Context& ctx, const std::string& name) override;
  Result<std::vector<ToolInfo>> GetByCategory(const Context& ctx, const ToolCategory& category) override;
  Result<std::vector<ToolInfo>> GetByRisk(const Context& ctx, const RiskLevel& risk) override;
  Result<std::map<std::string, bool>> HealthCheck(const Context& ctx) override;
  Result<std::vector<ToolInfo>> List(const Context& ctx) override;
  Status Register(const Context& ctx, const ToolDefinition* def) override;
  Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& task_description,
                                           const Json& context_data) override;
  Result<RegistryStats> Stats(const Context& ctx) override;
  Result<SortedJson> ToOpenAITool(const Context& ctx, const std::string& name) override;
  Result<std::vector<SortedJson>> ToOpenAITools(const Context& ctx) override;
  Status Unregister(const Context& ctx, const std::string& name) override;

  // A lazy registry with this loader and cache size, holding the metadata
  // of every definition registered here now.
  std::shared_ptr<LazyToolRegistry> AsLazy(std::shared_ptr<SkillLoader> loader, int max_cached) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolDefinition> tools_;
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace tovarin::fc::tool

namespace tovarin::fc::tool::detail {

// A least-recently-used cache of shared definitions. One insertion evicts
// at most one entry.
class lruCache {
 public:
  explicit lruCache(int capacity) : capacity_(capacity) {}
  std::shared_ptr<const ToolDefinition> Get(const std::string& key);  // null when absent
  void Add(const std::string& key, std::shared_ptr<const ToolDefinition> def);
  int64_t Len() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ToolDefinition>>;
  mutable std::mutex mu_;
  int capacity_;
  std::list<Entry> order_;  // front: the most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> items_;
};

}  // namespace tovarin::fc::tool::detail

namespace tovarin::fc::tool {

class LazyToolRegistry {
 public:
  // A cache of max_cached definitions, 50 when 0 or less.
  LazyToolRegistry(std::shared_ptr<SkillLoader> loader, int max_cached);

  // Keeps the record it is given, replacing any of that name.
  Status RegisterMetadata(std::shared_ptr<ToolMetadata> metadata);
  std::vector<ToolMetadata> ListMetadata() const;  // in no fixed order
  Result<ToolMetadata> GetMetadata(const std::string& name) const;
  // From the cache, else from the loader (called with no lock held) for a
  // name with metadata. Cached definitions are shared.
  Result<std::shared_ptr<const ToolDefinition>> GetToolDef(const Context& ctx, const std::string& name);
  int64_t CacheSize() const;
  int64_t MetadataCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ToolMetadata>> metadata_;
  detail::lruCache cache_;
  std::shared_ptr<SkillLoader> loader_;
};

std::shared_ptr<LazyToolRegistry> NewLazyToolRegistry(std::shared_ptr<SkillLoader> loader, int max_cached);

}  // namespace tovarin::fc::tool
