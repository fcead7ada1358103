// The marketplace cache on a temporary, migrated database.
#include "market/modelscope/cache_store.hpp"

#include <gtest/gtest.h>

#include "storage/migrate.hpp"
#include "storage/test_support.hpp"

namespace tovarin::market::modelscope {
namespace {

// Runs the marketplace cache against a temporary migrated database and a hand-driven clock, and
// covers the category mapping, the settings-schema check and the table migration without this
// fixture. Cases that use the fixture write through a store built in SetUp, then read the rows
// back through the same store. The read-back carries the proof, because UpsertSkills and
// UpsertMCPDetail report success even when a row could not be written. Time moves when a case
// advances the shared clock, so timestamps can be compared for equality and newest-first orders
// are deterministic.
class CacheStoreTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // Must come before the store is built, since the store is handed db_.
    DBFixture::SetUp();
    store = NewCacheStore(db_, clock);
  }

  // The name is built from s.id because the parameter has already been moved from. Id and name
  // both contain the given text, which matters to the search cases.
  static SkillSummary Skill(std::string id, int64_t downloads, std::string author = "dev") {
    SkillSummary s;
    s.id = std::move(id);
    s.display_name = "name of " + s.id;
    s.developer = std::move(author);
    s.downloads = downloads;
    return s;
  }
  // The "server " prefix gives the rows a common name part, so a search for "server a" has to
  // match beyond the prefix.
  static MCPSummary Server(std::string id, std::vector<std::string> categories, int64_t views = 0) {
    MCPSummary s;
    s.id = std::move(id);
    s.name = "server " + s.id;
    s.categories = std::move(categories);
    s.view_count = views;
    return s;
  }
  // Keeps the page's order, so comparing the result with a list checks sorting as well as
  // membership. The auto parameter lets skill and server pages share it.
  std::vector<std::string> Ids(const auto& page) {
    std::vector<std::string> out;
    for (const auto& r : page.items) out.push_back(r.id);
    return out;
  }

  Context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CacheStore> store;
};

TEST(CategoryTest, MapCategory) {
  const std::pair<std::string, std::string> cases[] = {
      {"Developer", "开发工具"},  {"Fast AI Image Maker", "AI媒体"}, {"查看天气预报", "生活服务"},
      {"zzz qqq", "其他"},        {"", "其他"},                      {"CI/CD", "开发工具"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(MapCategory(word), want) << word;
  // A word holding keys of two categories always gets the same answer.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(MapCategory("Email AI helper"), "办公协作");
  // Pins the table size: adding or dropping a key means changing this number too.
  size_t keys = categoryMap().size();
  EXPECT_EQ(keys, 86u);
  // Only ASCII letters are lowered: the Kelvin sign does not become "k".
  EXPECT_EQ(MapCategory("DOC\u212AER"), "其他");
  // The counterpart of the Kelvin sign case: the same word in plain ASCII capitals is lowered and
  // found, so the miss above comes from that one character.
  EXPECT_EQ(MapCategory("DOCKER"), "开发工具");
}

TEST(CategoryTest, EnvSchemaAsksSomethingOfTheUser) {
  // Blank text, null and empty containers ask nothing, and neither does an object whose properties
  // and required are empty or absent. Doubt counts as asking: text that does not parse, or
  // properties of the wrong kind, gives true.
  const std::pair<std::string, bool> cases[] = {
      {"  {}  ", false},
      {"null", false},
      {"[]", false},
      {"", false},
      {R"({"required":["API_KEY"]})", true},
      {R"({"properties":{"API_KEY":{"type":"string"}}})", true},
      {R"([{"name":"API_KEY"}])", true},
      {R"({"type":"object"})", false},
      {R"({"type":"object","properties":{},"required":[]})", false},
      {R"({"properties":"oops"})", true},
      {"not json", true},
  };
  for (const auto& [schema, want] : cases) EXPECT_EQ(hasValidEnvSchema(schema), want) << schema;
}

TEST_F(CacheStoreTest, SkillRowsAreBuiltFromTheSummaries) {
  SkillSummary s = Skill("a", 5);
  s.category = "Developer Tools";
  // The command arrives as the text of a JSON list and is stored as one string, its entries joined
  // with "; ".
  s.install_command.text = R"(["npm i a","npx a"])";
  ASSERT_TRUE(store->UpsertSkills(ctx, {s}));
  auto row = store->GetSkillCached(ctx, "a");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->tags, "[]");
  EXPECT_EQ(row->install_command, "npm i a; npx a");
  EXPECT_EQ(row->category, "开发工具");
  EXPECT_EQ(row->author, "dev");
  EXPECT_EQ(row->sync_status, "synced");
  EXPECT_EQ(row->cached_at, clock->Now());

  // A second write replaces the row.
  s.tags = {"x"};
  // Raised from 5 to 9 so that the read-back shows the second write took effect.
  s.downloads = 9;
  ASSERT_TRUE(store->UpsertSkills(ctx, {s}));
  row = store->GetSkillCached(ctx, "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->tags, R"(["x"])");
  EXPECT_EQ(row->download_count, 9);

  auto missing = store->GetSkillCached(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(storage::IsRecordNotFound(missing.error()));
  auto missing_server = store->GetMCPServerCached(ctx, "nope");
  ASSERT_FALSE(missing_server);
  EXPECT_TRUE(storage::IsRecordNotFound(missing_server.error()));
}

TEST_F(CacheStoreTest, AListSyncKeepsWhatADetailWrote) {
  MCPDetail d;
  // Assigns just the summary part of the detail; the detail's own fields are filled in below.
  static_cast<MCPSummary&>(d) = Server("s1", {"search"}, 3);
  d.server_config.text = R"([{"url":"http://x","type":"sse","timeout":30.0}])";
  d.env_schema = std::map<std::string, Json>{{"required", Json::array({"KEY"})}};
  d.source_url = "https://src";
  d.readme = "# readme";
  ASSERT_TRUE(store->UpsertMCPDetail(ctx, d));

  // Without this step both writes would carry the same time, and the cached_at check could not
  // tell whether the list sync refreshed it.
  clock->Advance(std::chrono::minutes(1));
  MCPSummary later = Server("s1", {"search", "news"}, 7);
  later.name = "renamed";
  // One call takes both paths: s1 exists and is updated, s2 is new and is inserted.
  ASSERT_TRUE(store->UpsertMCPServers(ctx, {later, Server("s2", {})}));

  auto row = store->GetMCPServerCached(ctx, "s1");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->name, "renamed");
  EXPECT_EQ(row->categories, R"(["search","news"])");
  EXPECT_EQ(row->view_count, 7);
  EXPECT_EQ(row->cached_at, clock->Now());
  // The one-element list is stored as the bare object, with its keys sorted and 30.0 written as
  // 30. The comparison is on exact text.
  EXPECT_EQ(row->server_config, R"({"timeout":30,"type":"sse","url":"http://x"})");
  EXPECT_EQ(row->env_schema, R"({"required":["KEY"]})");
  EXPECT_EQ(row->source_url, "https://src");
  EXPECT_EQ(row->readme, "# readme");
  // Computed while reading: the stored schema has a non-empty required list.
  EXPECT_TRUE(row->has_env_schema);

  auto fresh = store->GetMCPServerCached(ctx, "s2");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->categories, "[]");
  EXPECT_EQ(fresh->server_config, "");
  EXPECT_FALSE(fresh->has_env_schema);

  // A detail without configuration or schema stores "null" for both.
  MCPDetail bare;
  static_cast<MCPSummary&>(bare) = Server("s3", {});
  ASSERT_TRUE(store->UpsertMCPDetail(ctx, bare));
  auto s3 = store->GetMCPServerCached(ctx, "s3");
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->server_config, "null");
  EXPECT_EQ(s3->env_schema, "null");
}

TEST_F(CacheStoreTest, ServerCategoryFiltersAndSearch) {
  // The falling view counts 4, 3, 2, 1 fix the expected order of the results.
  ASSERT_TRUE(store->UpsertMCPServers(ctx, {Server("office", {"办公协作"}, 4), Server("plain", {"search"}, 3),
                                            Server("none", {}, 2), Server("ai", {"AI媒体", "x"}, 1)}));
  struct Case {
    std::string category, search;
    std::vector<std::string> want;
  };
  // "ai" is left out of "其他" because one of its two words is a display category; "plain" has a
  // word that is none, and "none" has no words. In a search, % acts as a wildcard, so "no%e" finds
  // "none", while quotes are ordinary text and the last case matches nothing.
  const Case cases[] = {
      {"其他", "", {"plain", "none"}},
      {"办公协作", "", {"office"}},
      {"", "", {"office", "plain", "none", "ai"}},
      {"", "server a", {"ai"}},
      {"其他", "no%e", {"none"}},
      {"", "x' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.search);
    auto page = store->ListMCPServersCached(ctx, c.category, c.search, 1, 10);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(Ids(*page), c.want);
    // Holds because the page size of 10 exceeds the four rows, so the page shows every match.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(CacheStoreTest, SkillPagesAreMostDownloadedFirstThenNewest) {
  // 12 rows; "t1" to "t4" share 50 downloads and are cached one second apart.
  ASSERT_TRUE(store->UpsertSkills(ctx, {Skill("top", 100)}));
  for (int i = 1; i <= 4; ++i) {
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store->UpsertSkills(ctx, {Skill("t" + std::to_string(i), 50)}));
  }
  // Downloads run from 9 down to 3, so these seven rows, cached at the same moment, need no
  // tie-break.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(store->UpsertSkills(ctx, {Skill("low" + std::to_string(i), 10 - i)}));

  // Page 0 and size 0 fall back to the first page of 10, while the total still counts 1 + 4 + 7 =
  // 12 rows.
  auto first = store->ListSkillsCached(ctx, "", 0, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->total, 12);
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"top", "t4", "t3", "t2", "t1", "low1", "low2", "low3", "low4",
                                                    "low5"}));
  // Page 2 of size 5 skips five rows, "top" and the four ties, and starts at "low1".
  auto second = store->ListSkillsCached(ctx, "", 2, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(*second), (std::vector<std::string>{"low1", "low2", "low3", "low4", "low5"}));

  ASSERT_TRUE(store->UpsertSkills(ctx, {Skill("by-ann", 0, "Ann")}));
  auto found = store->ListSkillsCached(ctx, "ann", 1, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"by-ann"}));
  // The total counts the matches, not the 13 rows now stored.
  EXPECT_EQ(found->total, 1);
}

TEST_F(CacheStoreTest, InstalledConnectorsKeepOneRowPerServer) {
  InstalledConnector first{.id = "c1", .server_id = "srv", .name = "one", .config = "{}"};
  ASSERT_TRUE(store->AddInstalled(ctx, first));
  const Time first_at = clock->Now();
  clock->Advance(std::chrono::minutes(5));
  InstalledConnector again{.id = "c2", .server_id = "srv", .name = "two", .config = R"({"a":1})"};
  ASSERT_TRUE(store->AddInstalled(ctx, again));

  auto rows = store->ListInstalled(ctx);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "c1");
  EXPECT_EQ((*rows)[0].name, "two");
  EXPECT_EQ((*rows)[0].config, R"({"a":1})");
  // Neither connector set is_active, which defaults to false, so AddInstalled turns it on.
  EXPECT_TRUE((*rows)[0].is_active);
  // Reinstalling moves the installation time forward even though the row keeps its first id.
  EXPECT_EQ((*rows)[0].installed_at, first_at.Add(std::chrono::minutes(5)));

  EXPECT_EQ(ErrText(store->AddInstalled(ctx, InstalledConnector{.server_id = "x"})), "connector id is empty");
  EXPECT_TRUE(store->RemoveInstalled(ctx, "unknown"));
  ASSERT_TRUE(store->RemoveInstalled(ctx, "srv"));
  EXPECT_TRUE(store->ListInstalled(ctx)->empty());
}

TEST_F(CacheStoreTest, InstalledSkills) {
  ASSERT_TRUE(store->AddInstalledSkill(ctx, InstalledSkill{.id = "sk", .name = "one", .author = "a"}));
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->AddInstalledSkill(ctx, InstalledSkill{.id = "other", .name = "two"}));
  auto rows = store->ListInstalledSkills(ctx);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "other");
  // The row was added with an empty source, which is stored as "modelscope"; a source that is
  // given is kept, as "custom" shows below.
  EXPECT_EQ((*rows)[1].source, "modelscope");

  // A second installation replaces every field, empty ones included.
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->AddInstalledSkill(ctx, InstalledSkill{.id = "sk", .name = "renamed", .source = "custom"}));
  rows = store->ListInstalledSkills(ctx);
  ASSERT_TRUE(rows);
  // The reinstallation renews the time, so "sk" moves ahead of "other", which was newer before.
  EXPECT_EQ((*rows)[0].id, "sk");
  EXPECT_EQ((*rows)[0].name, "renamed");
  EXPECT_EQ((*rows)[0].author, "");
  EXPECT_EQ((*rows)[0].source, "custom");

  EXPECT_EQ(ErrText(store->AddInstalledSkill(ctx, InstalledSkill{.name = "x"})), "skill id is empty");
  // Compares the value inside the result; a bare truth test would only tell whether the query
  // succeeded.
  EXPECT_EQ(store->IsSkillInstalled(ctx, "sk"), true);
  ASSERT_TRUE(store->RemoveInstalledSkill(ctx, "sk"));
  EXPECT_EQ(store->IsSkillInstalled(ctx, "sk"), false);
  EXPECT_TRUE(store->RemoveInstalledSkill(ctx, "sk"));
}

TEST_F(CacheStoreTest, LastSync) {
  auto none = store->GetLastSync(ctx, "all");
  ASSERT_FALSE(none);
  EXPECT_TRUE(storage::IsRecordNotFound(none.error()));

  store->LogSync(ctx, "skills", "success", 3, "");
  clock->Advance(std::chrono::seconds(1));
  store->LogSync(ctx, "mcp_servers", "failed", 1, "boom");
  clock->Advance(std::chrono::seconds(1));
  store->LogSync(ctx, "other", "success", 0, "");

  auto all = store->GetLastSync(ctx, "ALL");
  ASSERT_TRUE(all);
  // The "other" entry was logged last, yet the lookup over all types answers with the mcp_servers
  // row.
  EXPECT_EQ(all->type, "mcp_servers");
  EXPECT_EQ(all->message, "boom");
  EXPECT_EQ(store->GetLastSync(ctx, "")->type, "mcp_servers");
  EXPECT_EQ(store->GetLastSync(ctx, "skills")->count, 3);
  // Only the "all" word ignores case; a type name must match exactly, so "Skills" does not find
  // the "skills" row.
  auto upper = store->GetLastSync(ctx, "Skills");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(storage::IsRecordNotFound(upper.error()));
}

TEST(CacheTablesTest, ALaterStartAddsMissingColumnsAndNoIndex) {
  // Declared before the database so that it is destroyed after it.
  testutil::TempDir dir;
  auto db = storage::NewDB(dir.File("old.db"));
  ASSERT_TRUE(db);
  const Context ctx;
  // Stands in for a table from an earlier start, with two of the six columns. The migration has to
  // keep it and append the other four in the order the record lists its fields.
  ASSERT_TRUE((*db)->Exec(ctx, "CREATE TABLE marketplace_sync_log (id integer PRIMARY KEY AUTOINCREMENT, type text)"));
  ASSERT_TRUE(storage::RunMigrations(ctx, **db));
  auto cols = storage::TableColumns(ctx, **db, "marketplace_sync_log");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "type", "status", "count", "message", "created_at"}));
  // SQLite's automatic indexes, such as those behind text primary keys, have no SQL text; the IS
  // NOT NULL test leaves them out and counts explicitly created ones.
  auto idx = (*db)->QueryInt(ctx,
                             "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
                             "tbl_name LIKE 'marketplace_%'");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 0);
  for (const char* table : {"marketplace_skills_cache", "marketplace_mcp_cache", "marketplace_installed_connectors",
                            "marketplace_installed_skills"}) {
    EXPECT_TRUE(storage::TableExists(ctx, **db, table)) << table;
  }
  (void)(*db)->Close();
}

}  // namespace
}  // namespace tovarin::market::modelscope
