/*
 * Keeps the marketplace data in five tables: cached skills and MCP servers, installed connectors
 * and skills, and a log of sync runs. The table definitions enter the storage catalogue during
 * static initialisation. Writers turn summaries and details into column values, with lists and
 * objects stored as JSON text, and the row readers turn a selected row back into its record. The
 * column lists tie both directions together: they name what a SELECT fetches for the readers, and
 * upsertRow takes its values in the same order, id first. The injected clock supplies the cache
 * and log times.
 */
#include "market/modelscope/cache_store.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "storage/catalogue.hpp"
#include "storage/query.hpp"

namespace tovarin::market::modelscope {

using storage::Arg;
using storage::Args;
using storage::Col;
using storage::Row;

namespace {

storage::ColumnDef TextCol(std::string name) { return Col(std::move(name), "text"); }
// SQLite has no boolean type of its own, so flags are kept in a numeric column.
storage::ColumnDef BoolCol(std::string name) { return Col(std::move(name), "numeric"); }
storage::ColumnDef TimeCol(std::string name) { return Col(std::move(name), "datetime"); }
storage::ColumnDef IntCol(std::string name) { return Col(std::move(name), "integer"); }

// A default applies only when an INSERT leaves the column out, which AddInstalled and
// AddInstalledSkill use for is_active and source. The id has to stay the primary key of the cache
// tables, because ON CONFLICT(id) in upsertRow needs a unique index on it. A new column also has
// to go into the matching column list and row reader below.
std::vector<storage::TableDef> CacheTables() {
  auto T = [](std::string_view name, std::vector<storage::ColumnDef> cols) {
    return storage::TableDef{"", std::string(name), std::move(cols), {}};
  };
  return {
      T(MarketplaceSkillCache::TableName,
        {TextCol("id").PK(), TextCol("name").NotNull(), TextCol("description"), TextCol("author"),
         TextCol("category"), TextCol("tags"), TextCol("install_command"), IntCol("download_count").Default("0"),
         TimeCol("cached_at"), TextCol("sync_status").DefaultText("pending")}),
      T(MarketplaceMCPCache::TableName,
        {TextCol("id").PK(), TextCol("name").NotNull(), TextCol("chinese_name"), TextCol("description"),
         TextCol("categories"), BoolCol("is_hosted").Default("false"), BoolCol("is_verified").Default("false"),
         TextCol("server_config"), TextCol("env_schema"), TextCol("source_url"), TextCol("readme"),
         IntCol("view_count").Default("0"), TimeCol("cached_at"), TextCol("sync_status").DefaultText("pending")}),
      T(InstalledConnector::TableName,
        {TextCol("id").PK(), TextCol("server_id"), TextCol("name").NotNull(), TextCol("config"),
         TimeCol("installed_at"), BoolCol("is_active").Default("true")}),
      T(InstalledSkill::TableName,
        {TextCol("id").PK(), TextCol("name").NotNull(), TextCol("description"), TextCol("author"),
         TextCol("category"), TextCol("icon"), TextCol("tags"), TextCol("skill_id"),
         TextCol("source").DefaultText("modelscope"), TimeCol("installed_at")}),
      T(MarketplaceSyncLog::TableName,
        {Col("id", "integer PRIMARY KEY AUTOINCREMENT").PK(), TextCol("type"), TextCol("status"),
         IntCol("count").Default("0"), TextCol("message"), TimeCol("created_at")}),
  };
}

// Declared before the start-up migration runs: static initialisation of
// any program that links the store.
[[maybe_unused]] const bool kCacheTablesRegistered = RegisterCacheTables();

// Placeholders(3) gives "?, ?, ?"; 0 gives an empty string.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// A JSON list of texts; "[]" for none.
std::string TextList(const std::vector<std::string>& items) {
  Json j = Json::array();
  for (const auto& s : items) j.push_back(s);
  return Dump(j);
}

// Objects encode as a map of any values does: keys sorted, numbers as
// 64-bit floats in their shortest form.
std::string SortedDump(const std::optional<Json>& j) {
  // A missing value and a JSON null are both stored as the text null, which hasValidEnvSchema
  // counts as no schema.
  if (!j || j->is_null()) return "null";
  return Dump(ToSorted(*j), {.go_numbers = true});
}

// UpsertSkills splits this text at ", " to get its column names, so the separator must be exactly
// that, the id must come first and the order must match the values bound there. The same holds for
// kMCPColumns and UpsertMCPDetail.
constexpr std::string_view kSkillColumns =
    "id, name, description, author, category, tags, install_command, download_count, cached_at, sync_status";
constexpr std::string_view kMCPColumns =
    "id, name, chinese_name, description, categories, is_hosted, is_verified, server_config, env_schema, "
    "source_url, readme, view_count, cached_at, sync_status";
constexpr std::string_view kConnectorColumns = "id, server_id, name, config, installed_at, is_active";
constexpr std::string_view kInstalledSkillColumns =
    "id, name, description, author, category, icon, tags, skill_id, source, installed_at";
constexpr std::string_view kSyncLogColumns = "id, type, status, count, message, created_at";

MarketplaceSkillCache SkillFromRow(const Row& r) {
  MarketplaceSkillCache s;
  s.id = r.Text("id");
  s.name = r.Text("name");
  s.description = r.Text("description");
  s.author = r.Text("author");
  s.category = r.Text("category");
  s.tags = r.Text("tags");
  s.install_command = r.Text("install_command");
  s.download_count = r.Int("download_count");
  s.cached_at = r.TimeOf("cached_at");
  s.sync_status = r.Text("sync_status");
  return s;
}

MarketplaceMCPCache MCPFromRow(const Row& r) {
  MarketplaceMCPCache m;
  m.id = r.Text("id");
  m.name = r.Text("name");
  m.chinese_name = r.Text("chinese_name");
  m.description = r.Text("description");
  m.categories = r.Text("categories");
  m.is_hosted = r.Bool("is_hosted");
  m.is_verified = r.Bool("is_verified");
  m.server_config = r.Text("server_config");
  m.env_schema = r.Text("env_schema");
  m.source_url = r.Text("source_url");
  m.readme = r.Text("readme");
  m.view_count = r.Int("view_count");
  m.cached_at = r.TimeOf("cached_at");
  m.sync_status = r.Text("sync_status");
  // No column holds this flag. It is worked out from env_schema on each read, so it cannot drift
  // from the stored schema.
  m.has_env_schema = hasValidEnvSchema(m.env_schema);
  return m;
}

InstalledConnector ConnectorFromRow(const Row& r) {
  InstalledConnector c;
  c.id = r.Text("id");
  c.server_id = r.Text("server_id");
  c.name = r.Text("name");
  c.config = r.Text("config");
  c.installed_at = r.TimeOf("installed_at");
  c.is_active = r.Bool("is_active");
  return c;
}

InstalledSkill InstalledSkillFromRow(const Row& r) {
  InstalledSkill s;
  s.id = r.Text("id");
  s.name = r.Text("name");
  s.description = r.Text("description");
  s.author = r.Text("author");
  s.category = r.Text("category");
  s.icon = r.Text("icon");
  s.tags = r.Text("tags");
  s.skill_id = r.Text("skill_id");
  s.source = r.Text("source");
  s.installed_at = r.TimeOf("installed_at");
  return s;
}

MarketplaceSyncLog SyncLogFromRow(const Row& r) {
  MarketplaceSyncLog l;
  l.id = static_cast<uint64_t>(r.Int("id"));
  l.type = r.Text("type");
  l.status = r.Text("status");
  l.count = r.Int("count");
  l.message = r.Text("message");
  l.created_at = r.TimeOf("created_at");
  return l;
}

// "%" + text + "%" against each column, as one condition.
storage::Clause SearchClause(std::string_view search, std::initializer_list<std::string_view> columns) {
  storage::Clause c;
  const std::string pattern = "%" + std::string(search) + "%";
  // For "git" over name and author this builds "name LIKE ? OR author LIKE ?" and binds "%git%"
  // twice, once for each placeholder.
  for (auto col : columns) {
    if (!c.sql.empty()) c.sql += " OR ";
    c.sql += std::string(col) + " LIKE ?";
    c.args.emplace_back(pattern);
  }
  return c;
}

// Categories are stored as a JSON list of texts, so keeping the quotes in the pattern matches a
// whole element: a search for web finds ["web","git"] but not ["webhook"].
std::string QuotedCategoryPattern(std::string_view category) {
  return "%\"" + std::string(category) + "\"%";
}

// LIMIT and OFFSET of a page: size <= 0 means 10, page <= 0 the first.
std::pair<int64_t, int64_t> PageBounds(int64_t page, int64_t size) {
  // The size is settled before the offset is computed from it. Page 3 of size 20 gives {20, 40},
  // and page 2 with size 0 gives {10, 10}. The pair has the order of the "LIMIT ? OFFSET ?"
  // placeholders.
  if (size <= 0) size = 10;
  const int64_t offset = page > 0 ? (page - 1) * size : 0;
  return {size, offset};
}

}  // namespace

// The result is fixed and reports no outcome; it gives kCacheTablesRegistered a value to be
// initialised with, which is what makes the call run at start-up.
bool RegisterCacheTables() {
  for (auto& def : CacheTables()) storage::Catalogue::Get().Register(std::move(def), "the marketplace");
  return true;
}

// ---- categories -------------------------------------------------------------------

const std::vector<std::pair<std::string_view, std::string_view>>& categoryMap() {
  // Built once on first use and never freed, so it stays usable while other statics are being
  // destroyed. The order of the entries matters, because MapCategory takes the first hit. Keys
  // must be lower case, since they are compared with a lowered word, and the views point at string
  // literals, which live as long as the program.
  static const auto* k = [] {
    auto* m = new std::vector<std::pair<std::string_view, std::string_view>>();
    auto add = [&](std::string_view category, std::initializer_list<std::string_view> keys) {
      for (auto key : keys) m->emplace_back(key, category);
    };
    add("办公协作", {"office", "document", "文档", "presentation", "spreadsheet", "email", "邮件", "calendar", "日程",
                     "note", "笔记"});
    add("开发工具", {"developer", "code", "编程", "git", "github", "docker", "kubernetes", "ci/cd", "devops", "api",
                     "测试", "test"});
    add("AI媒体",
        {"ai", "ml", "机器学习", "image", "图像", "video", "视频", "audio", "音频", "nlp", "llm", "大模型"});
    add("搜索资讯", {"search", "搜索", "news", "新闻", "web", "crawler", "爬虫"});
    add("生活服务", {"life", "生活", "weather", "天气", "travel", "旅行", "food", "美食", "shopping", "购物",
                     "health", "健康"});
    add("金融商业",
        {"finance", "金融", "business", "商业", "accounting", "会计", "trading", "交易", "ecommerce", "电商"});
    add("系统工具", {"system", "系统", "file", "文件", "network", "网络", "security", "安全", "monitor", "监控",
                     "database", "数据库"});
    add("效率工具", {"productivity", "效率", "automation", "自动化", "workflow", "工作流", "task", "任务",
                     "schedule", "排程"});
    return m;
  }();
  return *k;
}

// Makes two passes, so that an exact key wins over one merely contained in the word; within a pass
// the earlier entry wins. "AI Tools" is lowered to "ai tools", equals no key but contains "ai",
// and becomes "AI媒体". "email api" contains several keys and becomes "办公协作", because "email" stands
// first in the table. An empty word, or one without a hit, falls to kOtherCategory. Only ASCII
// letters are lowered, so the Chinese keys have to match as written.
std::string MapCategory(std::string_view word) {
  if (word.empty()) return std::string(kOtherCategory);
  const std::string lowered = ASCIILower(word);
  for (const auto& [key, category] : categoryMap()) {
    if (lowered == key) return std::string(category);
  }
  for (const auto& [key, category] : categoryMap()) {
    if (lowered.find(key) != std::string::npos) return std::string(category);
  }
  return std::string(kOtherCategory);
}

// True when "properties" and "required" together hold at least one entry:
// {"properties":{"KEY":{}}} counts 1, while {"type":"object"} counts 0 and gives false. Text that
// does not parse, is not an object or has a part of an unexpected type gives true as well, since
// something is there that cannot be counted.
bool hasValidEnvSchema(std::string_view schema) {
  const std::string text = TrimSpace(schema);
  if (text.empty() || text == "null" || text == "{}" || text == "[]") return false;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return true;
  size_t entries = 0;
  if (const Json* props = FindField(*parsed, "properties"); props && !props->is_null()) {
    if (!props->is_object()) return true;
    entries += props->size();
  }
  if (const Json* req = FindField(*parsed, "required"); req && !req->is_null()) {
    if (!req->is_array()) return true;
    for (const auto& e : *req) {
      // A null element is accepted like a string and still counts, so a "required" of [null] adds
      // 1.
      if (!e.is_string() && !e.is_null()) return true;
    }
    entries += req->size();
  }
  return entries > 0;
}

// ---- the store --------------------------------------------------------------------

CacheStore::CacheStore(storage::DBPtr db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : SystemClock()) {}

// A null clock is handed on as it is; the constructor then falls back to SystemClock().
std::shared_ptr<CacheStore> NewCacheStore(storage::DBPtr db, std::shared_ptr<Clock> clock) {
  return std::make_shared<CacheStore>(std::move(db), std::move(clock));
}

// Writes one row keyed by id. columns[0] must be the id, and values must have the length and order
// of columns. Both loops start at 1, so the key is not among the columns being updated.
void CacheStore::upsertRow(const Context& ctx, const std::string& table, const std::vector<std::string>& columns,
                           const Args& values) {
  std::string updates;
  for (size_t i = 1; i < columns.size(); ++i) {
    if (!updates.empty()) updates += ", ";
    // In SQLite, excluded names the row that met the conflict, so the update reuses the values of
    // the INSERT and nothing is bound twice.
    updates += columns[i] + " = excluded." + columns[i];
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", table,
                                      Join(columns, ", "), Placeholders(columns.size()), updates);
  if (db_->Exec(ctx, sql, values)) return;
  // Second chance: only the fields that carry a value.
  std::string sets;
  Args args;
  for (size_t i = 1; i < columns.size(); ++i) {
    // A skipped column keeps what is stored. This fallback is a plain UPDATE, so it changes a row
    // that exists but does not create one.
    if (values[i].IsZero()) continue;
    if (!sets.empty()) sets += ", ";
    sets += columns[i] + " = ?";
    args.push_back(values[i]);
  }
  // With no column left, the statement would have an empty SET list and be invalid SQL.
  if (sets.empty()) return;
  // The id is bound last because its placeholder stands in the WHERE clause, behind those of SET.
  args.push_back(values[0]);
  (void)db_->Exec(ctx, fmt::format("UPDATE {} SET {} WHERE id = ?", table, sets), args);
}

Status CacheStore::UpsertSkills(const Context& ctx, const std::vector<SkillSummary>& skills) {
  static const std::vector<std::string> kColumns = Split(kSkillColumns, ", ");
  for (const auto& s : skills) {
    const Time now = clock_->Now();
    // The order follows kSkillColumns and not the summary's own names: display_name fills name,
    // developer fills author and downloads fills download_count. The category word is reduced by
    // MapCategory before it is stored, whereas the MCP upserts store their categories as they
    // come.
    Args values = {s.id,
                   s.display_name,
                   s.description,
                   s.developer,
                   MapCategory(s.category),
                   TextList(s.tags),
                   installCommandToString(s.install_command.text),
                   s.downloads,
                   now,
                   "synced"};
    upsertRow(ctx, std::string(MarketplaceSkillCache::TableName), kColumns, values);
  }
  return Ok();
}

// Tries an UPDATE first that leaves server_config, env_schema, source_url and readme alone. A full
// upsert from a summary would blank what UpsertMCPDetail has stored there. The INSERT runs only
// when no row had the id. The first failing statement ends the loop with its error, so the servers
// after it are not tried.
Status CacheStore::UpsertMCPServers(const Context& ctx, const std::vector<MCPSummary>& servers) {
  for (const auto& s : servers) {
    const Time now = clock_->Now();
    const std::string categories = TextList(s.categories);
    auto updated = db_->Exec(ctx,
                             "UPDATE marketplace_mcp_cache SET name = ?, chinese_name = ?, description = ?, "
                             "categories = ?, is_hosted = ?, is_verified = ?, view_count = ?, cached_at = ?, "
                             "sync_status = ? WHERE id = ?",
                             {s.name, s.chinese_name, s.description, categories, s.is_hosted, s.is_verified,
                              s.view_count, now, "synced", s.id});
    if (!updated) return Fail(updated.error());
    if (updated->rows_affected > 0) continue;
    // The number 14 has to follow the length of kMCPColumns. The four empty strings below fill the
    // detail columns until UpsertMCPDetail writes them; until then has_env_schema reads as false.
    auto inserted = db_->Exec(ctx, fmt::format("INSERT INTO marketplace_mcp_cache ({}) VALUES ({})", kMCPColumns,
                                               Placeholders(14)),
                              {s.id, s.name, s.chinese_name, s.description, categories, s.is_hosted, s.is_verified,
                               "", "", "", "", s.view_count, now, "synced"});
    if (!inserted) return Fail(inserted.error());
  }
  return Ok();
}

// Writes all columns of the row, so a detail replaces the summary fields as well as the four
// detail columns.
Status CacheStore::UpsertMCPDetail(const Context& ctx, const MCPDetail& d) {
  static const std::vector<std::string> kColumns = Split(kMCPColumns, ", ");
  std::optional<Json> env;
  // Without a schema env stays unset and is stored as null; an empty schema is stored as {}.
  // hasValidEnvSchema answers false for both.
  if (d.env_schema) {
    Json obj = Json::object();
    for (const auto& [k, v] : *d.env_schema) obj[k] = v;
    env = std::move(obj);
  }
  Args values = {d.id,
                 d.name,
                 d.chinese_name,
                 d.description,
                 TextList(d.categories),
                 d.is_hosted,
                 d.is_verified,
                 SortedDump(d.GetServerConfig()),
                 SortedDump(env),
                 d.source_url,
                 d.readme,
                 d.view_count,
                 clock_->Now(),
                 "synced"};
  upsertRow(ctx, std::string(MarketplaceMCPCache::TableName), kColumns, values);
  return Ok();
}

Result<Page<MarketplaceSkillCache>> CacheStore::ListSkillsCached(const Context& ctx, std::string_view search,
                                                                 int64_t page, int64_t size) {
  storage::Where where;
  if (!search.empty()) where.And(SearchClause(search, {"name", "description", "author"}));
  Page<MarketplaceSkillCache> out;
  // The count uses the same conditions without the page bounds, so total is the number of matches
  // and not of rows on the page. A failed count leaves total at its initial value and the page is
  // still read; only an error of that second query reaches the caller.
  if (auto n = db_->QueryInt(ctx, "SELECT count(*) FROM marketplace_skills_cache" + where.SQL(), where.args())) {
    out.total = *n;
  }
  const auto [limit, offset] = PageBounds(page, size);
  TOVARIN_ASSIGN_OR_RETURN(
      auto rows, db_->Query(ctx,
                            fmt::format("SELECT {} FROM marketplace_skills_cache{} ORDER BY download_count DESC, "
                                        "cached_at DESC LIMIT ? OFFSET ?",
                                        kSkillColumns, where.SQL()),
                            where.ArgsWith({limit, offset})));
  for (const auto& r : rows) out.items.push_back(SkillFromRow(r));
  return out;
}

Result<Page<MarketplaceMCPCache>> CacheStore::ListMCPServersCached(const Context& ctx, std::string_view category,
                                                                   std::string_view search, int64_t page,
                                                                   int64_t size) {
  storage::Where where;
  // The "other" category is answered by exclusion: a row matches when it names none of the
  // Categories9 entries before the last, which the loop leaves out. A server stored with an empty
  // list "[]" therefore shows up here. A search text narrows the result further.
  if (category == kOtherCategory) {
    for (size_t i = 0; i + 1 < Categories9.size(); ++i) {
      where.And("categories NOT LIKE ?", {QuotedCategoryPattern(Categories9[i])});
    }
  } else if (!category.empty()) {
    where.And("categories LIKE ?", {QuotedCategoryPattern(category)});
  }
  if (!search.empty()) where.And(SearchClause(search, {"name", "chinese_name", "description"}));
  Page<MarketplaceMCPCache> out;
  if (auto n = db_->QueryInt(ctx, "SELECT count(*) FROM marketplace_mcp_cache" + where.SQL(), where.args())) {
    out.total = *n;
  }
  const auto [limit, offset] = PageBounds(page, size);
  TOVARIN_ASSIGN_OR_RETURN(
      auto rows,
      db_->Query(ctx,
                 fmt::format("SELECT {} FROM marketplace_mcp_cache{} ORDER BY view_count DESC, cached_at DESC "
                             "LIMIT ? OFFSET ?",
                             kMCPColumns, where.SQL()),
                 where.ArgsWith({limit, offset})));
  for (const auto& r : rows) out.items.push_back(MCPFromRow(r));
  return out;
}

Result<MarketplaceSkillCache> CacheStore::GetSkillCached(const Context& ctx, std::string_view id) {
  TOVARIN_ASSIGN_OR_RETURN(
      auto row, db_->First(ctx, fmt::format("SELECT {} FROM marketplace_skills_cache WHERE id = ? LIMIT 1", kSkillColumns),
                           {id}));
  return SkillFromRow(row);
}

Result<MarketplaceMCPCache> CacheStore::GetMCPServerCached(const Context& ctx, std::string_view id) {
  TOVARIN_ASSIGN_OR_RETURN(
      auto row,
      db_->First(ctx, fmt::format("SELECT {} FROM marketplace_mcp_cache WHERE id = ? LIMIT 1", kMCPColumns), {id}));
  return MCPFromRow(row);
}

Result<std::vector<InstalledConnector>> CacheStore::ListInstalled(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(
      auto rows, db_->Query(ctx, fmt::format("SELECT {} FROM marketplace_installed_connectors ORDER BY installed_at DESC",
                                             kConnectorColumns)));
  std::vector<InstalledConnector> out;
  for (const auto& r : rows) out.push_back(ConnectorFromRow(r));
  return out;
}

// The server_id, not the id, decides whether the connector is already there. A found row keeps its
// own id; its name and config are replaced, it becomes active and its installed_at moves to now,
// whatever the caller passed for these. Otherwise a row is inserted, and a given installed_at is
// kept.
Status CacheStore::AddInstalled(const Context& ctx, InstalledConnector c) {
  if (c.id.empty()) return Fail("connector id is empty");
  auto found = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM marketplace_installed_connectors WHERE server_id = ? LIMIT 1", kConnectorColumns),
      {c.server_id});
  if (!found || !*found) {
    if (c.installed_at.IsZero()) c.installed_at = clock_->Now();
    // A zero value in a column with a default takes the default.
    std::string cols = "id, server_id, name, config, installed_at";
    Args args = {c.id, c.server_id, c.name, c.config, c.installed_at};
    // When the flag is false the column is left out and its default, true, applies. A new
    // connector is thus active either way, like one that was found and updated.
    if (c.is_active) {
      cols += ", is_active";
      args.emplace_back(true);
    }
    auto r = db_->Exec(ctx,
                       fmt::format("INSERT INTO marketplace_installed_connectors ({}) VALUES ({})", cols,
                                   Placeholders(args.size())),
                       args);
    if (!r) return Fail(r.error());
    return Ok();
  }
  InstalledConnector row = ConnectorFromRow(**found);
  row.name = c.name;
  row.config = c.config;
  row.is_active = true;
  row.installed_at = clock_->Now();
  auto r = db_->Exec(ctx,
                     "UPDATE marketplace_installed_connectors SET server_id = ?, name = ?, config = ?, "
                     "installed_at = ?, is_active = ? WHERE id = ?",
                     {row.server_id, row.name, row.config, row.installed_at, row.is_active, row.id});
  if (!r) return Fail(r.error());
  return Ok();
}

// Expects the server's id, the key AddInstalled looks up, and not the id of the row. Removing a
// server that is not installed succeeds, because a DELETE without a match is no error in SQL.
Status CacheStore::RemoveInstalled(const Context& ctx, std::string_view server_id) {
  auto r = db_->Exec(ctx, "DELETE FROM marketplace_installed_connectors WHERE server_id = ?", {server_id});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<InstalledSkill>> CacheStore::ListInstalledSkills(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(
      auto rows, db_->Query(ctx, fmt::format("SELECT {} FROM marketplace_installed_skills ORDER BY installed_at DESC",
                                             kInstalledSkillColumns)));
  std::vector<InstalledSkill> out;
  for (const auto& r : rows) out.push_back(InstalledSkillFromRow(r));
  return out;
}

// Unlike a connector, a skill is looked up by its own id. A first install keeps a given
// installed_at; a repeated one overwrites the fields and sets installed_at to now, which moves the
// skill to the front of ListInstalledSkills.
Status CacheStore::AddInstalledSkill(const Context& ctx, InstalledSkill s) {
  if (s.id.empty()) return Fail("skill id is empty");
  auto found = db_->QueryRow(ctx, "SELECT id FROM marketplace_installed_skills WHERE id = ? LIMIT 1", {s.id});
  if (!found || !*found) {
    if (s.installed_at.IsZero()) s.installed_at = clock_->Now();
    std::string cols = "id, name, description, author, category, icon, tags, skill_id, installed_at";
    Args args = {s.id, s.name, s.description, s.author, s.category, s.icon, s.tags, s.skill_id, s.installed_at};
    // An empty source takes the column's default.
    if (!s.source.empty()) {
      cols += ", source";
      args.emplace_back(s.source);
    }
    auto r = db_->Exec(
        ctx,
        fmt::format("INSERT INTO marketplace_installed_skills ({}) VALUES ({})", cols, Placeholders(args.size())),
        args);
    if (!r) return Fail(r.error());
    return Ok();
  }
  auto r = db_->Exec(ctx,
                     "UPDATE marketplace_installed_skills SET name = ?, description = ?, author = ?, category = ?, "
                     "icon = ?, tags = ?, skill_id = ?, source = ?, installed_at = ? WHERE id = ?",
                     {s.name, s.description, s.author, s.category, s.icon, s.tags, s.skill_id, s.source,
                      clock_->Now(), s.id});
  if (!r) return Fail(r.error());
  return Ok();
}

// The id is the table's primary key, so the count is 0 or 1. It is compared with the id column and
// not with skill_id.
Result<bool> CacheStore::IsSkillInstalled(const Context& ctx, std::string_view id) {
  TOVARIN_ASSIGN_OR_RETURN(auto n,
                           db_->QueryInt(ctx, "SELECT count(*) FROM marketplace_installed_skills WHERE id = ?", {id}));
  return n > 0;
}

// Uses the same key as IsSkillInstalled, and succeeds as well when no such skill is installed.
Status CacheStore::RemoveInstalledSkill(const Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM marketplace_installed_skills WHERE id = ?", {id});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<MarketplaceSyncLog> CacheStore::GetLastSync(const Context& ctx, std::string_view sync_type) {
  const std::string lowered = ToLower(sync_type);
  std::string cond;
  Args args;
  // An empty type, or "all" in whatever letter case, accepts a log entry of any of the three types
  // listed, so the newest of them is returned.
  if (lowered.empty() || lowered == "all") {
    cond = "type IN (?, ?, ?)";
    args = {"skills", "mcp_servers", "all"};
  } else {
    cond = "type = ?";
    args = {sync_type};
  }
  // Entries with the same created_at are settled by id, which takes the one logged last.
  TOVARIN_ASSIGN_OR_RETURN(
      auto row, db_->First(ctx,
                           fmt::format("SELECT {} FROM marketplace_sync_log WHERE {} ORDER BY created_at DESC, id DESC "
                                       "LIMIT 1",
                                       kSyncLogColumns, cond),
                           args));
  return SyncLogFromRow(row);
}

// The id is left to the database, whose AUTOINCREMENT hands out rising numbers; GetLastSync relies
// on that for entries of equal time. The method returns nothing, so a log entry that cannot be
// written does not interrupt the caller.
void CacheStore::LogSync(const Context& ctx, std::string_view sync_type, std::string_view status, int64_t count,
                         std::string_view message) {
  (void)db_->Exec(ctx,
                  "INSERT INTO marketplace_sync_log (type, status, count, message, created_at) VALUES (?, ?, ?, ?, ?)",
                  {sync_type, status, count, message, clock_->Now()});
}

}  // namespace tovarin::market::modelscope
