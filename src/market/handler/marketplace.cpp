/*
 * Serves the marketplace's HTTP routes: browsing cached skills and connectors, installing and
 * removing them, adding custom connectors and triggering a sync. Lists come from the local cache,
 * while installs fetch the detail from the remote market first. Connector installs pass through
 * resolveClientConfig and ConfineCatalogueConnector, then the client pool, the tool registry and
 * the store; uninstalling takes the tools and the pool entry away before the row. Handlers write
 * one answer and return, and remote errors are translated by remoteMarketError. The pool, tool
 * registry, skill store and sync service may be null, and the steps that need them are then
 * skipped.
 */
#include "market/handler/marketplace.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/response/response.hpp"
#include "net/http.hpp"

namespace tovarin::market::handler {

namespace {

using logging::F;
using response::ErrCodeBadRequest;
using response::ErrCodeInternalError;
namespace ms = modelscope;

// Put in front of the "not exist" message, so one error mapping serves both kinds.
constexpr std::string_view kKindSkill = "技能";
constexpr std::string_view kKindConnector = "连接器";
constexpr std::string_view kNoConfigMessage =
    "无法解析连接器配置：魔搭未提供有效 server_config，Readme 中也未找到 mcpServers 配置。请在连接器页使用「自定义连接器」手动添加。";

void fail(net::Request& c, int status, int code, std::string message) {
  response::ErrorResponse(c, status, code, std::move(message));
}
void internal(net::Request& c, std::string message) { fail(c, 500, ErrCodeInternalError, std::move(message)); }
// Wraps data in the common success envelope together with the request's ID.
void answer(net::Request& c, int status, const Json& data) {
  c.JSON(status, response::SuccessResponse(data, response::detail::RequestIDOf(c)).ToJson());
}
void answerRemote(net::Request& c, const Error& err, std::string_view kind) {
  const MarketError m = remoteMarketError(err, kind);
  fail(c, m.status, m.code, m.message);
}

// A whole number from the query, or 0 when it is not one.
int64_t queryInt(const net::Request& c, std::string_view key, std::string_view fallback) {
  // A value that is no number does not bring the fallback back: "page=abc" gives 0, not 1, and
  // that 0 goes on to the store.
  auto v = ParseInt(c.DefaultQuery(key, fallback));
  return v ? *v : 0;
}

struct installSkillRequest {
  static constexpr std::string_view kRecordName = "installSkillRequest";
  std::string id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
  }
};

struct installConnectorRequest {
  static constexpr std::string_view kRecordName = "installConnectorRequest";
  std::string id;
  // The user's values, which resolveClientConfig lays over the catalogue's "env" entries of the
  // same name.
  std::map<std::string, std::string> env;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Env", "env", r.env);
  }
};

// A connector described by the user instead of the catalogue. CustomConnector requires just the
// name and derives an empty transport_type from sse_url.
struct customConnectorRequest {
  static constexpr std::string_view kRecordName = "customConnectorRequest";
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string transport_type;
  std::string sse_url;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Command", "command", r.command);
    v("Args", "args", r.args);
    v("Env", "env", r.env);
    v("TransportType", "transport_type", r.transport_type);
    v("SSEURL", "sse_url", r.sse_url);
  }
};

// An empty type means "all"; so does, in effect, any value other than "skills" and "mcp_servers".
struct syncTriggerRequest {
  static constexpr std::string_view kRecordName = "syncTriggerRequest";
  std::string type;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
  }
};

// The last run of one sync type as SyncStatus reports it. It is used just when a run exists;
// otherwise a bare "never" object is sent.
struct syncEntry {
  static constexpr std::string_view kRecordName = "syncEntry";
  std::string status;
  int64_t count = 0;
  Time timestamp;
  std::string message;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Status", "status", r.status);
    v("Count", "count", r.count);
    v("Timestamp", "timestamp", r.timestamp);
    v("Message", "message", r.message);
  }
};

// Reduces a cached row to what the list shows. The row keeps its tags as JSON text, which is
// parsed here.
SkillListItem toListItem(const ms::MarketplaceSkillCache& row) {
  SkillListItem item{.id = row.id,
                     .name = row.name,
                     .description = row.description,
                     .icon = "",
                     .author = row.author,
                     .category = row.category,
                     .tags = std::nullopt,
                     .download_count = row.download_count};
  if (!row.tags.empty()) {
    std::vector<std::string> tags;
    // Tags that cannot be read leave the field unset and do not fail the list.
    if (FromJsonText(row.tags, tags)) {
      for (auto& t : tags) t = cleanTag(t);
      item.tags = std::move(tags);
    }
  }
  return item;
}

}  // namespace

// Cuts off everything up to the first colon: "lang:python" gives "python", "a:b:c" gives "b:c",
// and a tag without a colon is returned whole.
std::string cleanTag(std::string_view tag) {
  const size_t colon = tag.find(':');
  return std::string(colon == std::string_view::npos ? tag : tag.substr(colon + 1));
}

std::string normalizeMarketID(std::string_view raw) {
  // The "*id" routes accept ids that contain slashes, and the captured part can begin with the
  // slash of the route itself. Just one is removed: "/@org%2Fname" becomes "@org/name".
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  auto decoded = net::PathUnescape(raw);
  // An id with a broken escape is used as it came, so the lookup fails as unknown rather than the
  // request as malformed.
  return decoded ? *decoded : std::string(raw);
}

// Maps a failed market call to the status, code and message sent to the browser. An error that
// carries no HTTPError means no usable response arrived.
MarketError remoteMarketError(const Error& err, std::string_view kind) {
  auto http = AsError<ms::HTTPError>(err);
  if (!http) return {502, 50300, "市场服务连接失败（网络或上游不可达），请稍后重试"};
  if (http->StatusCode == 404) return {404, response::ErrCodeNotFound, std::string(kind) + "不存在"};
  // The upstream's 401 and 403 are sent as 502, because it is the market that refused this
  // service, not this service that refused the caller.
  if (http->StatusCode == 401 || http->StatusCode == 403) {
    return {502, 50300, "市场服务鉴权失败（账户登录态不可用），请退出后重新登录再试"};
  }
  return {502, 50300, fmt::format("市场服务暂不可用（上游返回 {}），请稍后重试", http->StatusCode)};
}

// Builds the skill's text: a header between "---" lines, then the description and a closing note
// on its origin. With no developer the author line is left out; tags "a" and "b" give "tags: [a,
// b]".
std::string buildSkillRawContent(const ms::SkillDetail& detail) {
  std::string out = "---\n";
  out += "name: " + detail.display_name + "\n";
  if (!detail.developer.empty()) out += "author: " + detail.developer + "\n";
  const std::vector<std::string> tags =
      detail.detail_tags.empty() ? std::vector<std::string>{"marketplace"} : detail.detail_tags;
  out += "tags: [" + Join(tags, ", ") + "]\n";
  out += "source: modelscope\n";
  out += "---\n\n";
  if (!detail.description.empty()) out += detail.description + "\n\n";
  out += "该技能来自 Tovarin 技能市场（魔搭 ModelScope），已作为预设技能启用。\n";
  return out;
}

// cipher_, tasks_ and launchers_ are not among the arguments. The code that uses them copes with
// an unset one: header values are stored empty, sync runs in the process-wide task group, and a
// catalogue stdio connector is refused.
MarketplaceHandler::MarketplaceHandler(std::shared_ptr<ms::Client> client, std::shared_ptr<ms::CacheStore> store,
                                       std::shared_ptr<ms::SyncService> sync_svc,
                                       std::shared_ptr<interop::mcp::MCPClientPool> mcp_pool,
                                       std::shared_ptr<fc::mcp::ToolRegistry> tool_reg,
                                       std::shared_ptr<storage::evolution::SkillStore> skill_store,
                                       logging::Logger logger)
    : client_(std::move(client)),
      store_(std::move(store)),
      syncSvc_(std::move(sync_svc)),
      mcpPool_(std::move(mcp_pool)),
      toolReg_(std::move(tool_reg)),
      skillStore_(std::move(skill_store)),
      logger_(std::move(logger)),
      guard_(security::NewSSRFGuard()) {}

std::shared_ptr<MarketplaceHandler> NewMarketplaceHandler(
    std::shared_ptr<ms::Client> client, std::shared_ptr<ms::CacheStore> store, std::shared_ptr<ms::SyncService> sync_svc,
    std::shared_ptr<interop::mcp::MCPClientPool> mcp_pool, std::shared_ptr<fc::mcp::ToolRegistry> tool_reg,
    std::shared_ptr<storage::evolution::SkillStore> skill_store, logging::Logger logger) {
  return std::make_shared<MarketplaceHandler>(std::move(client), std::move(store), std::move(sync_svc),
                                              std::move(mcp_pool), std::move(tool_reg), std::move(skill_store),
                                              std::move(logger));
}

// ---- skills ----------------------------------------------------------------

void MarketplaceHandler::ListSkills(net::Request& c) {
  const std::string search = c.DefaultQuery("search", "");
  const int64_t page = queryInt(c, "page", "1");
  const int64_t page_size = queryInt(c, "page_size", "20");
  // Reads the cache alone, so the list keeps working while the remote market cannot be reached.
  auto rows = store_->ListSkillsCached(c.Context(), search, page, page_size);
  if (!rows) {
    logger_.Error("marketplace list skills cache error", {logging::Err(rows.error())});
    return internal(c, "查询缓存失败");
  }
  // Starts as an array so that a page without rows is sent as [] and not as null.
  Json items = Json::array();
  for (const auto& row : rows->items) items.push_back(ToJson(toListItem(row)));
  response::SuccessPageResponse(c, std::move(items), rows->total, page, page_size);
}

void MarketplaceHandler::GetSkill(net::Request& c) {
  const std::string id = normalizeMarketID(c.Param("id"));
  // A failed read and a row with an empty id both count as a miss and lead to the remote call.
  if (auto row = store_->GetSkillCached(c.Context(), id); row && !row->id.empty()) {
    return answer(c, 200, ToJson(*row));
  }
  auto detail = client_->GetSkill(id);
  if (!detail) {
    logger_.Warn("marketplace get skill remote failed", {F("id", id), logging::Err(detail.error())});
    return answerRemote(c, detail.error(), kKindSkill);
  }
  answer(c, 200, ToJson(*detail));
}

// Installs a market skill: fetches its detail, saves it as an active preset skill, then records it
// as installed.
void MarketplaceHandler::InstallSkill(net::Request& c) {
  installSkillRequest req;
  // Returns without writing anything more, since BindJSON answers for a body it cannot read.
  if (!response::BindJSON(c, req)) return;
  if (req.id.empty()) return fail(c, 400, ErrCodeBadRequest, "缺少必填参数: id");
  auto detail = client_->GetSkill(req.id);
  if (!detail) {
    logger_.Error("marketplace install skill get detail failed", {F("id", req.id), logging::Err(detail.error())});
    return answerRemote(c, detail.error(), kKindSkill);
  }
  storage::evolution::Skill skill;
  // Derived from the market id alone, so installing the same skill again yields the same skill id:
  // "abc" gives "market:abc".
  skill.id = "market:" + req.id;
  skill.name = detail->display_name;
  skill.description = detail->description;
  skill.tags = detail->detail_tags;
  skill.type = std::string(storage::evolution::kSkillTypePreset);
  skill.status = std::string(storage::evolution::kSkillStatusActive);
  // Set to approved here, together with auto_approve, so the skill does not wait for a review
  // step.
  skill.review_status = "approved";
  skill.tenant_id = "default";
  skill.confidence = 1.0;
  skill.auto_approve = true;
  skill.raw_content = buildSkillRawContent(*detail);
  if (skillStore_) {
    if (auto saved = skillStore_->Save(c.Context(), skill); !saved) {
      logger_.Error("marketplace install skill save failed", {F("id", req.id), logging::Err(saved.error())});
      // Leaves before the installed row is written, so a skill that could not be saved is not
      // listed as installed.
      return internal(c, "技能保存失败: " + saved.error().message());
    }
  } else {
    logger_.Warn("marketplace install skill: skillStore 未注入，仅记录已安装", {F("id", req.id)});
  }
  // Tags are kept as JSON text, with the literal "null" standing for an empty list. skill_id links
  // the row to the skill saved above.
  ms::InstalledSkill row{.id = req.id,
                         .name = detail->display_name,
                         .description = detail->description,
                         .author = detail->developer,
                         .category = ms::MapCategory(detail->category),
                         .icon = detail->logo_url,
                         .tags = detail->detail_tags.empty() ? std::string("null") : Dump(Json(detail->detail_tags)),
                         .skill_id = skill.id,
                         .source = "modelscope",
                         .installed_at = {}};
  // The skill itself is already saved by now, so a failure to record it is logged and does not
  // fail the request.
  if (auto st = store_->AddInstalledSkill(c.Context(), std::move(row)); !st) {
    logger_.Warn("marketplace install skill record failed", {F("id", req.id), logging::Err(st.error())});
  }
  logger_.Info("marketplace skill installed", {F("id", req.id), F("name", detail->display_name), F("skill_id", skill.id)});
  Json data = Json::object();
  data["id"] = req.id;
  data["name"] = detail->display_name;
  data["status"] = "installed";
  answer(c, 200, data);
}

// ---- connectors ------------------------------------------------------------

Result<int64_t> MarketplaceHandler::registerPoolTools() {
  // Registers what the pool as a whole offers, not just one server's tools. The pool is
  // dereferenced without a test, so callers must check mcpPool_ and toolReg_ first.
  return interop::mcp::RegisterDiscoveredTools(toolReg_.get(), mcpPool_->AsDiscoveredToolSource());
}

void MarketplaceHandler::ListConnectors(net::Request& c) {
  const std::string category = c.DefaultQuery("category", "");
  const std::string search = c.DefaultQuery("search", "");
  const int64_t page = queryInt(c, "page", "1");
  const int64_t page_size = queryInt(c, "page_size", "20");
  auto rows = store_->ListMCPServersCached(c.Context(), category, search, page, page_size);
  if (!rows) {
    logger_.Error("marketplace list connectors cache error", {logging::Err(rows.error())});
    return internal(c, "查询缓存失败");
  }
  Json items = Json::array();
  for (const auto& row : rows->items) items.push_back(ToJson(row));
  response::SuccessPageResponse(c, std::move(items), rows->total, page, page_size);
}

// Prefers a cached row with details, then the remote market, then whatever the cache has.
void MarketplaceHandler::GetConnector(net::Request& c) {
  const std::string id = normalizeMarketID(c.Param("id"));
  std::optional<ms::MarketplaceMCPCache> cached;
  if (auto row = store_->GetMCPServerCached(c.Context(), id); row && !row->id.empty()) cached = std::move(*row);
  // A row without server configuration and env schema holds too little for the detail page, so the
  // remote is asked; the row is kept as a fallback.
  if (cached && (!cached->server_config.empty() || !cached->env_schema.empty())) return answer(c, 200, ToJson(*cached));
  auto detail = client_->GetMCPServer(id);
  // The fetched detail is written back to the cache for later requests. The outcome of that write
  // is ignored, because the answer does not depend on it.
  if (detail) {
    (void)store_->UpsertMCPDetail(c.Context(), *detail);
    return answer(c, 200, ToJson(*detail));
  }
  logger_.Warn("marketplace get connector remote failed", {F("id", id), logging::Err(detail.error())});
  // With the market out of reach, the sparse cached row still beats an error.
  if (cached) return answer(c, 200, ToJson(*cached));
  answerRemote(c, detail.error(), kKindConnector);
}

// Installs a catalogue connector in a fixed order: resolve the configuration, confine it, start it
// through the pool, register its tools, then store it. A failure up to the start ends the request
// before an installed row is written.
void MarketplaceHandler::InstallConnector(net::Request& c) {
  installConnectorRequest req;
  if (!response::BindJSON(c, req)) return;
  if (req.id.empty()) return fail(c, 400, ErrCodeBadRequest, "缺少必填参数: id");
  auto detail = client_->GetMCPServer(req.id);
  if (!detail) {
    logger_.Error("marketplace install connector get detail failed", {F("id", req.id), logging::Err(detail.error())});
    return answerRemote(c, detail.error(), kKindConnector);
  }
  auto cfg = resolveClientConfig(*detail, req.env);
  if (!cfg) {
    logger_.Warn("marketplace install connector no config resolved", {F("id", req.id)});
    return fail(c, 400, ErrCodeBadRequest, std::string(kNoConfigMessage));
  }
  if (mcpPool_) {
    // The catalogue chose this program or address: it runs confined.
    interop::mcp::MCPClientConfig started = *cfg;
    // Works on a copy, because confinement adds a launcher or an address check for this run; the
    // configuration stored below stays as it was resolved.
    Status st = ConfineCatalogueConnector(started, launchers_, *guard_);
    // The pool gets the configuration just when confinement succeeded; st then carries whichever
    // failure came first to the one report below.
    if (st) st = mcpPool_->Add(std::move(started));
    if (!st) {
      logger_.Error("marketplace install connector add to pool failed",
                    {F("id", req.id), F("name", cfg->name), logging::Err(st.error())});
      return internal(c, "连接器启动失败: " + st.error().message());
    }
    if (toolReg_) {
      // The server is already running at this point, so missing tools are logged and the install
      // goes on.
      if (auto n = registerPoolTools(); !n) {
        logger_.Warn("marketplace install connector register tools failed", {F("id", req.id), logging::Err(n.error())});
      } else {
        logger_.Info("marketplace connector tools registered", {F("id", req.id), F("count", *n)});
      }
    }
  }
  auto stored = EncodeStoredConfig(*cfg, cipher_.get());
  // Without a cipher, EncodeStoredConfig keeps the header names but empties their values, so the
  // log records that they are not kept.
  if (!cipher_ && !cfg->headers.empty()) {
    logger_.Warn("marketplace connector stored without header values (no key encryption)", {F("id", req.id)});
  }
  if (stored) {
    (void)store_->AddInstalled(c.Context(), {.id = req.id,
                                             .server_id = req.id,
                                             .name = detail->name,
                                             .config = std::move(*stored),
                                             .installed_at = {},
                                             .is_active = true});
  } else {
    logger_.Warn("marketplace connector config not stored", {F("id", req.id), logging::Err(stored.error())});
  }
  (void)store_->UpsertMCPDetail(c.Context(), *detail);
  logger_.Info("marketplace connector installed", {F("id", req.id), F("name", detail->name)});
  Json data = Json::object();
  data["id"] = req.id;
  data["name"] = detail->name;
  data["status"] = "installed";
  answer(c, 200, data);
}

// Removes a connector in an order that matters: tools out of the registry, server out of the pool,
// the remaining tools back in, a check of the pool, and the stored row last.
void MarketplaceHandler::UninstallConnector(net::Request& c) {
  const std::string id = normalizeMarketID(c.Param("id"));
  auto rows = store_->ListInstalled(c.Context());
  if (!rows) {
    logger_.Error("marketplace uninstall connector list installed failed", {F("id", id), logging::Err(rows.error())});
    return internal(c, "读取已安装连接器失败");
  }
  // Points into rows, which therefore has to stay alive and unchanged until the pool key has been
  // read.
  const ms::InstalledConnector* found = nullptr;
  for (const auto& row : *rows) {
    // Accepts either id, as a row may be addressed by its own id or by the server's.
    if (row.server_id == id || row.id == id) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return fail(c, 404, response::ErrCodeNotFound, "连接器未安装: " + id);
  // The pool is keyed by the name in the stored configuration, not by the market id, so the key
  // has to be worked out from the row.
  const std::string pool_key = connectorPoolKey(*found);
  if (mcpPool_ && toolReg_) {
    // Must run before the server leaves the pool: the tools to remove are listed from the pool,
    // and those of a removed server would no longer be found there and would stay registered.
    if (auto st = interop::mcp::UnregisterDiscoveredTools(toolReg_.get(), mcpPool_->AsDiscoveredToolSource()); !st) {
      logger_.Warn("marketplace uninstall connector unregister tools failed", {F("id", id), logging::Err(st.error())});
    }
  }
  if (mcpPool_) {
    // A miss is expected when the connector was not running, so it is logged and the uninstall
    // continues.
    if (auto st = mcpPool_->Remove(pool_key); !st) {
      logger_.Warn("marketplace uninstall connector: pool remove 未命中（可能本就不在池中）",
                   {F("id", id), F("pool_key", pool_key), logging::Err(st.error())});
    }
    if (toolReg_) {
      // The step above unregistered the tools of the whole pool; this puts those of the remaining
      // servers back.
      if (auto n = registerPoolTools(); !n) {
        logger_.Warn("marketplace uninstall connector re-register tools failed", {F("id", id), logging::Err(n.error())});
      }
    }
    // Looks whether the server is really gone. If it still shows up, the request fails while the
    // row is still stored, so the uninstall can be repeated.
    if (auto all = mcpPool_->GetAllTools(c.Context()); all && all->contains(pool_key)) {
      logger_.Error("marketplace uninstall connector: server 仍在池中", {F("id", id), F("pool_key", pool_key)});
      return internal(c, "卸载未生效：连接仍在池中，请重试");
    }
  }
  if (auto st = store_->RemoveInstalled(c.Context(), id); !st) {
    logger_.Error("marketplace uninstall connector remove failed", {F("id", id), logging::Err(st.error())});
    return internal(c, "卸载连接器失败: " + st.error().message());
  }
  logger_.Info("marketplace connector uninstalled", {F("id", id), F("pool_key", pool_key)});
  Json data = Json::object();
  data["id"] = id;
  data["status"] = "uninstalled";
  data["pool_key"] = pool_key;
  answer(c, 200, data);
}

// Adds a connector the user described. Its program or address comes from the request and not from
// the catalogue, so it goes to the pool without ConfineCatalogueConnector.
void MarketplaceHandler::CustomConnector(net::Request& c) {
  customConnectorRequest req;
  if (!response::BindJSON(c, req)) return;
  if (req.name.empty()) return fail(c, 400, ErrCodeBadRequest, "缺少必填参数: name");
  std::string transport = req.transport_type;
  // With no transport given, a URL means SSE and its absence means stdio.
  if (transport.empty()) transport = req.sse_url.empty() ? interop::mcp::kTransportStdio : interop::mcp::kTransportSSE;
  interop::mcp::MCPClientConfig cfg;
  cfg.name = req.name;
  cfg.transport = transport;
  cfg.command = req.command;
  cfg.args = req.args;
  cfg.url = req.sse_url;
  // The user's env travels in headers, the same field fillClientConfig uses, so both kinds of
  // connector are stored and sealed alike.
  cfg.headers = req.env;
  if (mcpPool_) {
    // Passes cfg without moving it, because it is encoded for storage below.
    if (auto st = mcpPool_->Add(cfg); !st) {
      logger_.Error("marketplace custom connector add failed", {F("name", req.name), logging::Err(st.error())});
      return internal(c, "连接器启动失败: " + st.error().message());
    }
    if (toolReg_) {
      if (auto n = registerPoolTools(); !n) {
        logger_.Warn("marketplace custom connector register tools failed", {F("name", req.name), logging::Err(n.error())});
      } else {
        logger_.Info("marketplace custom connector tools registered", {F("name", req.name), F("count", *n)});
      }
    }
  }
  // The prefix marks the row as custom: "files" gives "custom-files". The same value serves as id
  // and server_id, so UninstallConnector finds the row by either.
  const std::string id = "custom-" + req.name;
  if (auto stored = EncodeStoredConfig(cfg, cipher_.get())) {
    (void)store_->AddInstalled(c.Context(), {.id = id,
                                             .server_id = id,
                                             .name = req.name,
                                             .config = std::move(*stored),
                                             .installed_at = {},
                                             .is_active = true});
  }
  logger_.Info("marketplace custom connector added", {F("name", req.name), F("transport", transport)});
  Json data = Json::object();
  data["id"] = id;
  data["name"] = req.name;
  data["status"] = "installed";
  answer(c, 201, data);
}

// ---- installed and sync ----------------------------------------------------

void MarketplaceHandler::ListInstalled(net::Request& c) {
  auto connectors = store_->ListInstalled(c.Context());
  if (!connectors) {
    logger_.Error("marketplace list installed error", {logging::Err(connectors.error())});
    return internal(c, "查询已安装列表失败");
  }
  auto skills = store_->ListInstalledSkills(c.Context());
  // Both lists must be readable; a failure in one is reported instead of sending half an answer.
  if (!skills) {
    logger_.Error("marketplace list installed skills error", {logging::Err(skills.error())});
    return internal(c, "查询已安装技能列表失败");
  }
  Json skill_items = Json::array();
  for (const auto& s : *skills) {
    skill_items.push_back(ToJson(InstalledItemDTO{.type = "skill",
                                                  .id = s.id,
                                                  .name = s.name,
                                                  .display_name = s.name,
                                                  .icon = s.icon,
                                                  .description = s.description,
                                                  .installed_at = s.installed_at,
                                                  .version = ""}));
  }
  Json connector_items = Json::array();
  for (const auto& r : *connectors) {
    // display_name and icon are left empty for a connector, and the description repeats its name.
    connector_items.push_back(ToJson(InstalledItemDTO{.type = "connector",
                                                      .id = r.id,
                                                      .name = r.name,
                                                      .display_name = "",
                                                      .icon = "",
                                                      .description = r.name,
                                                      .installed_at = r.installed_at,
                                                      .version = ""}));
  }
  Json data = Json::object();
  // Nothing fills this list here; the key is sent so that the answer keeps its three groups.
  data["experts"] = Json::array();
  data["skills"] = std::move(skill_items);
  data["connectors"] = std::move(connector_items);
  answer(c, 200, data);
}

void MarketplaceHandler::SyncStatus(net::Request& c) {
  auto entry = [&](std::string_view type) -> Json {
    auto row = store_->GetLastSync(c.Context(), type);
    // A failed read and a blank row are both reported as "never".
    if (!row || (row->id == 0 && row->status.empty())) {
      Json never = Json::object();
      never["status"] = "never";
      return never;
    }
    return ToJson(syncEntry{.status = row->status, .count = row->count, .timestamp = row->created_at,
                            .message = row->message});
  };
  Json data = Json::object();
  data["skills"] = entry("skills");
  data["mcp_servers"] = entry("mcp_servers");
  answer(c, 200, data);
}

// Starts a sync in the background and answers 202 without waiting; the outcome is read later
// through SyncStatus.
void MarketplaceHandler::SyncTrigger(net::Request& c) {
  syncTriggerRequest req;
  if (!response::BindJSON(c, req)) return;
  const std::string type = req.type.empty() ? std::string("all") : req.type;
  if (syncSvc_) {
    // A task group set on the handler takes precedence over the process-wide one.
    TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
    // Captures the service and type by value and not the handler, so the task keeps what it needs
    // even if the handler is released first.
    auto st = group.Go("marketplace-sync-trigger", [sync = syncSvc_, type](const Context&) {
      if (type == "skills") {
        sync->SyncSkills();
      } else if (type == "mcp_servers") {
        sync->SyncMCPServers();
      } else {
        sync->SyncAll();
      }
    });
    if (!st) logger_.Warn("marketplace sync trigger could not start", {F("type", type), logging::Err(st.error())});
  }
  Json data = Json::object();
  data["type"] = type;
  data["status"] = "syncing";
  data["message"] = "同步任务已触发，请在稍后查看同步状态";
  answer(c, 202, data);
}

// The lambdas share ownership of the handler, so it lives as long as the routes do. The "*id"
// routes take the rest of the path, slashes included, which is why their handlers call
// normalizeMarketID.
void MountMarketplaceRoutes(net::RouterGroup& group, std::shared_ptr<MarketplaceHandler> h) {
  group.GET("/skills", [h](net::Request& c) { h->ListSkills(c); });
  group.GET("/skills/*id", [h](net::Request& c) { h->GetSkill(c); });
  group.POST("/skills/install", [h](net::Request& c) { h->InstallSkill(c); });
  group.GET("/connectors", [h](net::Request& c) { h->ListConnectors(c); });
  group.GET("/connectors/*id", [h](net::Request& c) { h->GetConnector(c); });
  group.POST("/connectors/install", [h](net::Request& c) { h->InstallConnector(c); });
  group.DELETE("/connectors/*id", [h](net::Request& c) { h->UninstallConnector(c); });
  group.POST("/connectors/custom", [h](net::Request& c) { h->CustomConnector(c); });
  group.GET("/installed", [h](net::Request& c) { h->ListInstalled(c); });
  group.GET("/sync/status", [h](net::Request& c) { h->SyncStatus(c); });
  group.POST("/sync/trigger", [h](net::Request& c) { h->SyncTrigger(c); });
}

}  // namespace tovarin::market::handler
