// The marketplace endpoints under "/api/v1/marketplace": browsing and
// installing catalogue skills and MCP connectors, custom connectors, the
// installed list and the catalogue sync. Catalogue reads go through the
// catalogue client, cached rows through the cache store; an installed
// connector runs in the MCP client pool and its tools join the chat registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/security/security.hpp"
#include "interop/mcp/pool.hpp"
#include "market/handler/client_config.hpp"
#include "market/handler/isolation.hpp"
#include "market/modelscope/cache_store.hpp"
#include "market/modelscope/client.hpp"
#include "market/modelscope/sync.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::market::handler {

// One row of the skill list.
struct SkillListItem {
  static constexpr std::string_view kRecordName = "SkillListItem";
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string author;
  std::string category;
  std::optional<std::vector<std::string>> tags;
  int64_t download_count = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Icon", "icon", r.icon);
    v("Author", "author", r.author);
    v("Category", "category", r.category);
    v("Tags", "tags", r.tags);
    v("DownloadCount", "download_count", r.download_count);
  }
};

// One entry of the installed list.
struct InstalledItemDTO {
  static constexpr std::string_view kRecordName = "InstalledItemDTO";
  std::string type;
  std::string id;
  std::string name;
  std::string display_name;
  std::string icon;
  std::string description;
  Time installed_at;
  std::string version;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("DisplayName", "display_name,omitempty", r.display_name);
    v("Icon", "icon,omitempty", r.icon);
    v("Description", "description,omitempty", r.description);
    v("InstalledAt", "installed_at", r.installed_at);
    v("Version", "version,omitempty", r.version);
  }
};

// The part of a tag after its first ":"; the tag itself without one.
std::string cleanTag(std::string_view tag);
// Drops one leading "/" and undoes path escapes; malformed escapes leave the
// text (without the slash) as it is.
std::string normalizeMarketID(std::string_view raw);

struct MarketError {
  int status = 0;
  int code = 0;
  std::string message;
};
// A catalogue client failure as an answer; kind is "技能" or "连接器".
MarketError remoteMarketError(const Error& err, std::string_view kind);

// The Markdown stored as an installed marketplace skill's content.
std::string buildSkillRawContent(const modelscope::SkillDetail& detail);

class MarketplaceHandler {
 public:
  // Only stores its arguments; pool, registry and skill store may be absent.
  MarketplaceHandler(std::shared_ptr<modelscope::Client> client, std::shared_ptr<modelscope::CacheStore> store,
                     std::shared_ptr<modelscope::SyncService> sync_svc,
                     std::shared_ptr<interop::mcp::MCPClientPool> mcp_pool,
                     std::shared_ptr<fc::mcp::ToolRegistry> tool_reg,
                     std::shared_ptr<storage::evolution::SkillStore> skill_store, logging::Logger logger);

  // Start-up only, before the routes serve. The cipher of stored header
  // values (without one they are stored empty).
  void SetKeyCrypto(std::shared_ptr<crypto::APIKeyCrypto> cipher) { cipher_ = std::move(cipher); }
  // How catalogue standard-input servers start (default: bubblewrap).
  void SetConnectorLaunchers(ConnectorLauncherFactory launchers) { launchers_ = std::move(launchers); }
  // The private-address check of catalogue HTTP servers (default: the
  // system resolver's).
  void SetAddressGuard(std::shared_ptr<security::SSRFGuard> guard) { guard_ = std::move(guard); }
  // The group the triggered syncs run in (default: the process group).
  void SetTasks(std::shared_ptr<TaskGroup> tasks) { tasks_ = std::move(tasks); }

  void ListSkills(net::Request& c);
  void GetSkill(net::Request& c);
  void InstallSkill(net::Request& c);
  void ListConnectors(net::Request& c);
  void GetConnector(net::Request& c);
  void InstallConnector(net::Request& c);
  void UninstallConnector(net::Request& c);
  void CustomConnector(net::Request& c);
  void ListInstalled(net::Request& c);
  void SyncStatus(net::Request& c);
  void SyncTrigger(net::Request& c);

 private:
  // Registers the whole pool's tools into the chat registry.
  Result<int64_t> registerPoolTools();

  std::shared_ptr<modelscope::Client> client_;
  std::shared_ptr<modelscope::CacheStore> store_;
  std::shared_ptr<modelscope::SyncService> syncSvc_;
  std::shared_ptr<interop::mcp::MCPClientPool> mcpPool_;
  std::shared_ptr<fc::mcp::ToolRegistry> toolReg_;
  std::shared_ptr<storage::evolution::SkillStore> skillStore_;
  logging::Logger logger_;

  std::shared_ptr<crypto::APIKeyCrypto> cipher_;
  ConnectorLauncherFactory launchers_ = IsolatedLauncherFactory();
  std::shared_ptr<security::SSRFGuard> guard_;
  std::shared_ptr<TaskGroup> tasks_;
};

std::shared_ptr<MarketplaceHandler> NewMarketplaceHandler(
    std::shared_ptr<modelscope::Client> client, std::shared_ptr<modelscope::CacheStore> store,
    std::shared_ptr<modelscope::SyncService> sync_svc, std::shared_ptr<interop::mcp::MCPClientPool> mcp_pool,
    std::shared_ptr<fc::mcp::ToolRegistry> tool_reg, std::shared_ptr<storage::evolution::SkillStore> skill_store,
    logging::Logger logger);

// The eleven routes on group (the caller puts the token check in front).
void MountMarketplaceRoutes(net::RouterGroup& group, std::shared_ptr<MarketplaceHandler> h);

}  // namespace tovarin::market::handler
