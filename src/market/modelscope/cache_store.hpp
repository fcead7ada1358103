// The local side of the marketplace in five tables of the main database: the
// caches of the skill and MCP-server catalogues (filled by the sync, read by
// the marketplace pages), the connectors and skills the user installed, and
// the log of sync runs. Also the mapping of the catalogue's free category
// words onto the eight display categories.
//
// The tables are declared into the table catalogue when this library is
// linked in (before the start-up migration runs), so the migration creates
// them and adds missing columns; no secondary index is made for them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "market/modelscope/client.hpp"
#include "storage/db.hpp"

namespace tovarin::market::modelscope {

// The nine display categories; the last is the default and the catch-all.
inline constexpr std::array<std::string_view, 9> Categories9 = {"办公协作", "开发工具", "AI媒体",
                                                               "搜索资讯", "生活服务", "金融商业",
                                                               "系统工具", "效率工具", "其他"};
inline constexpr std::string_view kOtherCategory = "其他";

// The 86 keys and their display categories, in the order they are tried.
const std::vector<std::pair<std::string_view, std::string_view>>& categoryMap();

// The display category of a catalogue word: the key equal to the word
// (lowered, ASCII letters only), else the first key in table order found
// inside it, else "其他".
std::string MapCategory(std::string_view word);

// Whether a server's settings schema asks anything of the user.
bool hasValidEnvSchema(std::string_view schema);

struct MarketplaceSkillCache {
  static constexpr std::string_view kRecordName = "MarketplaceSkillCache";
  static constexpr std::string_view TableName = "marketplace_skills_cache";
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::string category;
  std::string tags;  // JSON list
  std::string install_command;
  int64_t download_count = 0;
  Time cached_at;
  std::string sync_status;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Author", "author", r.author);
    v("Category", "category", r.category);
    v("Tags", "tags", r.tags);
    v("InstallCommand", "install_command", r.install_command);
    v("DownloadCount", "download_count", r.download_count);
    v("CachedAt", "cached_at", r.cached_at);
    v("SyncStatus", "sync_status", r.sync_status);
  }
};

struct MarketplaceMCPCache {
  static constexpr std::string_view kRecordName = "MarketplaceMCPCache";
  static constexpr std::string_view TableName = "marketplace_mcp_cache";
  std::string id;
  std::string name;
  std::string chinese_name;
  std::string description;
  std::string categories;  // JSON list of the catalogue's own words
  bool is_hosted = false;
  bool is_verified = false;
  std::string server_config;  // written from a detail only
  std::string env_schema;     // written from a detail only
  std::string source_url;     // written from a detail only
  std::string readme;         // written from a detail only
  int64_t view_count = 0;
  Time cached_at;
  std::string sync_status;
  bool has_env_schema = false;  // computed on every read, not stored

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("ChineseName", "chinese_name", r.chinese_name);
    v("Description", "description", r.description);
    v("Categories", "categories", r.categories);
    v("IsHosted", "is_hosted", r.is_hosted);
    v("IsVerified", "is_verified", r.is_verified);
    v("ServerConfig", "server_config", r.server_config);
    v("EnvSchema", "env_schema", r.env_schema);
    v("SourceURL", "source_url", r.source_url);
    v("Readme", "readme", r.readme);
    v("ViewCount", "view_count", r.view_count);
    v("CachedAt", "cached_at", r.cached_at);
    v("SyncStatus", "sync_status", r.sync_status);
    v("HasEnvSchema", "has_env_schema", r.has_env_schema);
  }
};

struct InstalledConnector {
  static constexpr std::string_view kRecordName = "InstalledConnector";
  static constexpr std::string_view TableName = "marketplace_installed_connectors";
  std::string id;
  std::string server_id;
  std::string name;
  std::string config;  // JSON of the connector's client configuration
  Time installed_at;
  bool is_active = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ServerID", "server_id", r.server_id);
    v("Name", "name", r.name);
    v("Config", "config", r.config);
    v("InstalledAt", "installed_at", r.installed_at);
    v("IsActive", "is_active", r.is_active);
  }
};

struct InstalledSkill {
  static constexpr std::string_view kRecordName = "InstalledSkill";
  static constexpr std::string_view TableName = "marketplace_installed_skills";
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::string category;
  std::string icon;
  std::string tags;
  std::string skill_id;
  std::string source;
  Time installed_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Author", "author", r.author);
    v("Category", "category", r.category);
    v("Icon", "icon", r.icon);
    v("Tags", "tags", r.tags);
    v("SkillID", "skill_id", r.skill_id);
    v("Source", "source", r.source);
    v("InstalledAt", "installed_at", r.installed_at);
  }
};

struct MarketplaceSyncLog {
  static constexpr std::string_view kRecordName = "MarketplaceSyncLog";
  static constexpr std::string_view TableName = "marketplace_sync_log";
  uint64_t id = 0;
  std::string type;    // "skills", "mcp_servers" or "all"
  std::string status;  // "success" or "failed"
  int64_t count = 0;
  std::string message;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("Status", "status", r.status);
    v("Count", "count", r.count);
    v("Message", "message", r.message);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// Declares the five tables in the table catalogue (idempotent; done once
// when the library is linked in).
bool RegisterCacheTables();

class CacheStore {
 public:
  CacheStore(storage::DBPtr db, std::shared_ptr<Clock> clock);

  // Never fails: a row whose upsert fails is updated from its non-empty
  // fields instead, and a failure of that is ignored.
  Status UpsertSkills(const Context& ctx, const std::vector<SkillSummary>& skills);
  // Updates the nine list columns (detail columns keep their values), or
  // inserts a new row; the first failure is returned at once.
  Status UpsertMCPServers(const Context& ctx, const std::vector<MCPSummary>& servers);
  // Writes the whole row from a detail. Never fails.
  Status UpsertMCPDetail(const Context& ctx, const MCPDetail& detail);

  // Most downloaded first (ties: most recently cached); size <= 0 means 10,
  // page <= 0 the first page. A failed count leaves the total at 0.
  Result<Page<MarketplaceSkillCache>> ListSkillsCached(const Context& ctx, std::string_view search, int64_t page,
                                                       int64_t size);
  // The same for servers, most viewed first; category "其他" keeps the rows
  // that carry none of the eight display categories.
  Result<Page<MarketplaceMCPCache>> ListMCPServersCached(const Context& ctx, std::string_view category,
                                                         std::string_view search, int64_t page, int64_t size);
  // storage::ErrRecordNotFound() when there is no such row.
  Result<MarketplaceSkillCache> GetSkillCached(const Context& ctx, std::string_view id);
  Result<MarketplaceMCPCache> GetMCPServerCached(const Context& ctx, std::string_view id);

  // Newest installation first.
  Result<std::vector<InstalledConnector>> ListInstalled(const Context& ctx);
  // One row per server id: a second installation keeps the first row's id.
  Status AddInstalled(const Context& ctx, InstalledConnector connector);
  // Deleting nothing is no error.
  Status RemoveInstalled(const Context& ctx, std::string_view server_id);

  Result<std::vector<InstalledSkill>> ListInstalledSkills(const Context& ctx);
  Status AddInstalledSkill(const Context& ctx, InstalledSkill skill);
  // Whether a row of that id exists.
  Result<bool> IsSkillInstalled(const Context& ctx, std::string_view id);
  // Deleting nothing is no error.
  Status RemoveInstalledSkill(const Context& ctx, std::string_view id);

  // "" or "all" (any case): the newest row of any kind; otherwise the
  // newest row of exactly that type. ErrRecordNotFound() when none.
  Result<MarketplaceSyncLog> GetLastSync(const Context& ctx, std::string_view sync_type);
  // Writes one row; a failure is ignored.
  void LogSync(const Context& ctx, std::string_view sync_type, std::string_view status, int64_t count,
               std::string_view message);

 private:
  // The whole-row upsert by id, then the non-empty-field update when it fails.
  void upsertRow(const Context& ctx, const std::string& table, const std::vector<std::string>& columns,
                 const storage::Args& values);

  storage::DBPtr db_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<CacheStore> NewCacheStore(storage::DBPtr db, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::market::modelscope
