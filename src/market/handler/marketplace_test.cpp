// The marketplace endpoints through the in-process request helper, against
// the loopback catalogue, the scripted standard-input MCP server and a
// loopback HTTP MCP server.
#include "market/handler/marketplace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_catalogue.hpp"
#include "fixtures/fake_service.hpp"
#include "net/testing.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::market::handler {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeCatalogue;
using ::testing::HasSubstr;
using ::testing::Not;

// The scripted stdio server as a catalogue's server configuration.
Json StdioServerConfig(const std::string& server, const std::string& program = TOVARIN_FAKE_MCP_STDIO) {
  // The key under "mcpServers" is the server's name, and it also becomes the pool key and the tool
  // prefix: with server "one" the tool echo is registered as "ext:mcp/one/echo", whatever the
  // catalogue id is.
  return Json{{"mcpServers", Json{{server, Json{{"command", program}, {"args", Json::array()}}}}}};
}

std::vector<std::string> ToolNames(const fc::mcp::ToolRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& t : reg.ListTools()) out.push_back(t.name);
  return out;
}

// A minimal MCP server over HTTP on 127.0.0.1: initialize, tools/list (one
// tool "ping") and tools/call.
void ServeHTTPMCP(fixtures::FakeService& fake) {
  // One endpoint carries the whole protocol, so the handler chooses the result by the JSON-RPC
  // method in the body.
  fake.OnFunc("POST", "/mcp", [](const fixtures::Captured& c) {
    // A message without an id is a notification and gets no JSON-RPC response, only a bare 202.
    // Returning here also keeps req["id"] below from being read when it is absent.
    if (!c.json || !c.json->contains("id")) return fixtures::Reply{.status = 202};
    const Json& req = *c.json;
    const std::string method = req.value("method", "");
    Json result;
    if (method == "initialize") {
      result = Json{{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                    {"serverInfo", Json{{"name", "loop"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = Json{{"tools", Json::array({Json{{"name", "ping"}, {"description", "d"}}})}};
    } else {
      // Any method other than the two above lands here, tools/call included, and gets the same
      // "pong" text.
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "pong"}}})}, {"isError", false}};
    }
    // The id is echoed because JSON-RPC clients match a response to its request by it.
    return fixtures::JsonReply(200, Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}});
  });
}

// Runs the real handler, catalogue client, cache store and tool registry against a loopback
// catalogue and the fixture's database. Tests send requests with Call and then look at the cache,
// pool or registry directly, since the handler shares those objects with the fixture.
class MarketplaceTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base goes first because the cache store and the skill repository below are built on db_.
    DBFixture::SetUp();
    client = modelscope::NewClient(std::chrono::seconds(5));
    client->SetBaseURL(cat.URL());
    // The cache and the sync service share the fake clock, so a test decides how far apart two
    // stored times are by advancing it.
    cache = modelscope::NewCacheStore(db_, clock);
    sync = modelscope::NewSyncService(client, cache, logging::Logger(), clock);
    skills = storage::NewSkillRepository(db_, logging::Logger());
    cipher = *crypto::NewAPIKeyCrypto("test-master-key-0123456789abcdef");
    // Build copies client, cache, sync, skills and cipher into the handler, so all of them have to
    // be set by now.
    handler = Build(pool);
    // Catalogue stdio servers run on the host here; the isolation tests
    // below put the real launcher back.
    handler->SetConnectorLaunchers([](const std::string&) { return interop::mcp::StdioLauncher{}; });
  }
  // Connectors are closed and background syncs stopped, waiting up to ten seconds, before the base
  // fixture is torn down, because a triggered sync works on the cache store and so on the
  // database.
  void TearDown() override {
    (void)pool->CloseAll();
    (void)tasks->Stop(std::chrono::seconds(10));
    DBFixture::TearDown();
  }

  // Makes a handler on pool p, which may be null, and a new engine with its routes. Call uses the
  // engine member, so requests after a second Build reach the new handler, while the handler
  // member changes only if the caller assigns the result. Cache, registry and skills stay shared,
  // so rows written through an earlier handler remain visible.
  std::shared_ptr<MarketplaceHandler> Build(std::shared_ptr<interop::mcp::MCPClientPool> p) {
    auto h = NewMarketplaceHandler(client, cache, sync, std::move(p), registry, skills, logging::Logger());
    h->SetKeyCrypto(cipher);
    // With its own group a test can wait for a triggered sync, and TearDown can stop it, without
    // touching the process group.
    h->SetTasks(tasks);
    engine = std::make_shared<net::Engine>();
    // Stands in for the token check that the caller of MountMarketplaceRoutes provides. It looks
    // only for a non-empty header, so any value passes.
    auto group = engine->Group("/api/v1/marketplace", [](net::Request& c) {
      if (c.GetHeader("Authorization").empty()) return c.AbortWithStatus(401);
      c.Next();
    });
    MountMarketplaceRoutes(group, h);
    return h;
  }

  // Sends one request in process; target is the part after the marketplace prefix, query included.
  // Passing false for token leaves out the Authorization header, and the JSON content type is set
  // only when there is a body.
  net::testing::Answer Call(std::string method, std::string target, std::string body = "", bool token = true) {
    net::testing::Call call{.method = std::move(method), .target = "/api/v1/marketplace" + target};
    if (token) call.header.Set("Authorization", "Bearer t");
    if (!body.empty()) call.header.Set("Content-Type", "application/json");
    call.body = std::move(body);
    return net::testing::Serve(*engine, std::move(call));
  }
  // A failed read is reported by the EXPECT and then yields an empty list, so a test that expects
  // no rows still fails when the database could not be read.
  std::vector<modelscope::InstalledConnector> Installed() {
    auto rows = cache->ListInstalled(Context());
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<modelscope::InstalledConnector>{};
  }
  // Publishes a connector's detail in the fake catalogue. The server configuration may be a null
  // Json, which leaves only the readme as a possible source of a start command.
  void CatalogueServer(const std::string& id, const std::string& name, const Json& server_config,
                       const std::string& readme = "") {
    cat.SetMCPDetail(id, Json{{"id", id}, {"name", name}, {"server_config", server_config}, {"readme", readme}});
  }

  FakeCatalogue cat;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<modelscope::Client> client;
  std::shared_ptr<modelscope::CacheStore> cache;
  std::shared_ptr<modelscope::SyncService> sync;
  std::shared_ptr<storage::SkillRepository> skills;
  // Running connectors, keyed by server name rather than by catalogue id. It is created with the
  // fixture, so it exists before SetUp hands it to Build.
  std::shared_ptr<interop::mcp::MCPClientPool> pool = interop::mcp::NewMCPClientPool();
  std::shared_ptr<fc::mcp::ToolRegistry> registry = std::make_shared<fc::mcp::ToolRegistry>();
  std::shared_ptr<crypto::APIKeyCrypto> cipher;
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>("market-test");
  // The engine of the latest Build, and the one Call serves from.
  std::shared_ptr<net::Engine> engine;
  std::shared_ptr<MarketplaceHandler> handler;
};

// ---- helpers ---------------------------------------------------------------

TEST(MarketplaceHelpers, CleanTagAndNormalizeID) {
  EXPECT_EQ(cleanTag("category:Search"), "Search");
  // Only the first colon splits the tag, so the rest keeps its own: "a:b:c" gives "b:c".
  EXPECT_EQ(cleanTag("a:b:c"), "b:c");
  EXPECT_EQ(cleanTag("plain"), "plain");
  EXPECT_EQ(normalizeMarketID("/owner%2Fname"), "owner/name");
  EXPECT_EQ(normalizeMarketID("/owner/name"), "owner/name");
  // One slash is dropped and not the whole run, so "//x" keeps its second one.
  EXPECT_EQ(normalizeMarketID("//x"), "/x");
  // "%zz" is not a hexadecimal escape, so the text stays undecoded, yet the leading slash is still
  // removed.
  EXPECT_EQ(normalizeMarketID("/bad%zzescape"), "bad%zzescape");
}

// Compares whole documents, so the order of the front matter lines and the blank lines between the
// parts are fixed too.
TEST(MarketplaceHelpers, SkillDocumentLineByLine) {
  modelscope::SkillDetail bare;
  bare.display_name = "Bare";
  // With only a display name the author line is left out, the tags fall back to [marketplace], and
  // the body is just the closing notice.
  EXPECT_EQ(buildSkillRawContent(bare),
            "---\nname: Bare\ntags: [marketplace]\nsource: modelscope\n---\n\n"
            "该技能来自 Tovarin 技能市场（魔搭 ModelScope），已作为预设技能启用。\n");
  modelscope::SkillDetail full;
  full.display_name = "Full";
  full.developer = "dev";
  // The description holds a colon on purpose: it has to land in the body below the front matter,
  // where "does: things" cannot be taken for a YAML key.
  full.description = "does: things";
  full.detail_tags = {"a", "b"};
  EXPECT_EQ(buildSkillRawContent(full),
            "---\nname: Full\nauthor: dev\ntags: [a, b]\nsource: modelscope\n---\n\ndoes: things\n\n"
            "该技能来自 Tovarin 技能市场（魔搭 ModelScope），已作为预设技能启用。\n");
}

// ---- skills ----------------------------------------------------------------

TEST_F(MarketplaceTest, SkillListCleansTagsAndEchoesPaging) {
  std::vector<modelscope::SkillSummary> rows;
  // Twelve rows are more than the ten that one default page holds, so the total and the number of
  // items returned must differ. All rows carry the same tags, which keeps the tag check on the
  // first item independent of the sort order.
  for (int i = 0; i < 12; ++i) {
    modelscope::SkillSummary s;
    s.id = "s" + std::to_string(i);
    s.display_name = "skill " + std::to_string(i);
    s.downloads = i;
    s.tags = {"category:Search", "a:b:c"};
    rows.push_back(s);
  }
  ASSERT_TRUE(cache->UpsertSkills(Context(), rows));

  // Neither value is usable as paging: page_size is zero and page is not a number. The query falls
  // back to ten rows, while the answer echoes 0 for both.
  auto a = Call("GET", "/skills?page_size=0&page=x");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json data = a.JSON()["data"];
  EXPECT_EQ(data["total"], 12);
  EXPECT_EQ(data["page"], 0);
  EXPECT_EQ(data["page_size"], 0);
  // Follows the echoed page size of 0 and not the ten rows really used, which would have given 2
  // pages for 12 rows.
  EXPECT_EQ(data["total_pages"], 0);
  ASSERT_EQ(data["items"].size(), 10u);
  EXPECT_EQ(data["items"][0]["tags"], (Json{"Search", "b:c"}));
  EXPECT_EQ(data["items"][0]["icon"], "");

  // The detail from the cache keeps the stored JSON text.
  auto d = Call("GET", "/skills/s3");
  ASSERT_EQ(d.status, 200) << d.body;
  // Unlike the list, which turns the tags into an array, the detail passes the column on as a
  // string.
  EXPECT_TRUE(d.JSON()["data"]["tags"].is_string());
  // No catalogue request was made, so a cached skill is answered from the cache alone.
  EXPECT_TRUE(cat.Requests(FakeCatalogue::kGetSkill).empty());
}

TEST_F(MarketplaceTest, SkillDetailEscapedAndPlainSlashReachTheSameId) {
  cat.SetSkillDetail("owner/name", Json{{"id", "owner/name"}, {"display_name", "N"}});
  for (const std::string path : {"/skills/owner%2Fname", "/skills/owner/name"}) {
    auto a = Call("GET", path);
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_EQ(a.JSON()["data"]["display_name"], "N");
  }
  auto reqs = cat.Requests(FakeCatalogue::kGetSkill);
  // Both calls reached the catalogue, so the first detail read did not leave a cached row that
  // would have answered the second.
  ASSERT_EQ(reqs.size(), 2u);
  // Equal targets show that "owner%2Fname" and "owner/name" were reduced to one id before the
  // client built its request.
  EXPECT_EQ(reqs[0].target, reqs[1].target);
}

// Upstream failures become a 502 with code 50300, except 404, which stays a 404. Refused
// credentials, 401 or 403, are not passed on as such. A 200 whose body says success is false
// counts as a failure too and gets the connection message.
TEST_F(MarketplaceTest, CatalogueFailuresMapToAnswers) {
  struct Case {
    fixtures::Reply reply;
    int status;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fixtures::TextReply(401, "no"), 502, 50300, "市场服务鉴权失败（账户登录态不可用），请退出后重新登录再试"},
      {fixtures::TextReply(403, "no"), 502, 50300, "市场服务鉴权失败（账户登录态不可用），请退出后重新登录再试"},
      {fixtures::TextReply(404, "no"), 404, 40400, "技能不存在"},
      {fixtures::TextReply(503, "busy"), 502, 50300, "市场服务暂不可用（上游返回 503），请稍后重试"},
      {fixtures::JsonReply(200, Json{{"success", false}}), 502, 50300,
       "市场服务连接失败（网络或上游不可达），请稍后重试"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    // Drops the reply of the previous pass, which could otherwise answer this one. The new reply
    // has to serve both the detail call and the install below.
    cat.ClearScripts();
    cat.Script(FakeCatalogue::kGetSkill, tc.reply);
    auto a = Call("GET", "/skills/x");
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.JSON()["code"], tc.code);
    EXPECT_EQ(a.JSON()["message"], tc.message);
    // The install answers the same and writes nothing.
    auto i = Call("POST", "/skills/install", R"({"id":"x"})");
    EXPECT_EQ(i.status, tc.status);
    EXPECT_EQ(i.JSON()["message"], tc.message);
  }
  // Read once after the loop, so a row written by any of the failing installs would show up here.
  auto listed = cache->ListInstalledSkills(Context());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(MarketplaceTest, InstallSkillTwiceOverwritesAndRecordsNullTags) {
  // The detail has no tags field, which is what produces the "null" column and the [marketplace]
  // fallback checked further down.
  cat.SetSkillDetail("own/sk", Json{{"id", "own/sk"}, {"display_name", "Sk"}, {"logo_url", "http://i/x.png"}});
  auto first = Call("POST", "/skills/install", R"({"id":"own/sk"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.JSON()["data"], (Json{{"id", "own/sk"}, {"name", "Sk"}, {"status", "installed"}}));
  auto before = cache->ListInstalledSkills(Context());
  ASSERT_TRUE(before && before->size() == 1u);
  // The clock is fake and stands still by itself; without this step both installs would carry the
  // same time and the installed_at comparison would fail.
  clock->Advance(std::chrono::minutes(5));
  ASSERT_EQ(Call("POST", "/skills/install", R"({"id":"own/sk"})").status, 200);

  // The repository id is the catalogue id behind "market:", here "market:own/sk". Because it is
  // derived, the second install hits the same row and the list below still has one skill.
  auto saved = skills->Get(Context(), "market:own/sk");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->type, "preset");
  EXPECT_EQ(saved->status, "active");
  EXPECT_EQ(saved->review_status, "approved");
  EXPECT_EQ(saved->tenant_id, "default");
  EXPECT_TRUE(saved->auto_approve);
  EXPECT_THAT(saved->raw_content, HasSubstr("tags: [marketplace]\n"));
  auto listed = skills->ListSkills(Context(), "default", "", "", 100, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  auto rows = cache->ListInstalledSkills(Context());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // An absent tag list is stored as the JSON text null, not as an empty string or "[]".
  EXPECT_EQ((*rows)[0].tags, "null");
  EXPECT_EQ((*rows)[0].skill_id, "market:own/sk");
  EXPECT_EQ((*rows)[0].icon, "http://i/x.png");
  EXPECT_GT((*rows)[0].installed_at, (*before)[0].installed_at);

  auto empty = Call("POST", "/skills/install", R"({"id":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.JSON()["message"], "缺少必填参数: id");
  EXPECT_EQ(Call("POST", "/skills/install", "").status, 400);
}

// ---- connectors ------------------------------------------------------------

TEST_F(MarketplaceTest, InstallWithoutConfigOrWithRefusedCommandRecordsNothing) {
  // The null configuration and a readme without a snippet leave nothing to start, so the request
  // ends with 400 before any launch.
  CatalogueServer("o/none", "None", Json(), "no snippets here");
  auto a = Call("POST", "/connectors/install", R"({"id":"o/none"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.JSON()["message"].get<std::string>(), HasSubstr("无法解析连接器配置"));

  // A bare command without the "mcpServers" wrapper is accepted as a configuration. The install
  // therefore gets as far as the launch, and the answer is 500, not 400.
  CatalogueServer("o/bad", "Bad", Json{{"command", "/no/such/program"}});
  auto b = Call("POST", "/connectors/install", R"({"id":"o/bad"})");
  EXPECT_EQ(b.status, 500);
  EXPECT_THAT(b.JSON()["message"].get<std::string>(), HasSubstr("连接器启动失败: "));

  EXPECT_TRUE(Installed().empty());
  auto list = Call("GET", "/installed");
  EXPECT_TRUE(list.JSON()["data"]["connectors"].empty());
}

TEST_F(MarketplaceTest, InstallRegistersToolsAndUninstallKeepsTheOthers) {
  // Three catalogue ids share two server names: "o/one" and "o/one-again" both start a server
  // called "one".
  CatalogueServer("o/one", "One", StdioServerConfig("one"));
  CatalogueServer("o/two", "Two", StdioServerConfig("two"));
  CatalogueServer("o/one-again", "One again", StdioServerConfig("one"));
  auto a = Call("POST", "/connectors/install", R"({"id":"o/one","env":{"SERVICE_TOKEN":"tok-123"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], (Json{{"id", "o/one"}, {"name", "One"}, {"status", "installed"}}));
  EXPECT_THAT(ToolNames(*registry), ::testing::Contains("ext:mcp/one/echo"));
  ASSERT_EQ(Call("POST", "/connectors/install", R"({"id":"o/two"})").status, 200);
  // The same server name replaces the running one; both stay recorded.
  ASSERT_EQ(Call("POST", "/connectors/install", R"({"id":"o/one-again"})").status, 200);
  // The pool is keyed by server name and the store by connector id, hence two running servers
  // against three recorded rows.
  EXPECT_EQ(pool->List(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Installed().size(), 3u);

  // The token is stored sealed.
  for (const auto& row : Installed()) EXPECT_THAT(row.config, Not(HasSubstr("tok-123")));

  // The id is looked up in the store to find its pool key, which the answer returns. Here "o/two"
  // leads to "two", and only that server's tools leave the registry.
  auto u = Call("DELETE", "/connectors/o/two");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.JSON()["data"], (Json{{"id", "o/two"}, {"status", "uninstalled"}, {"pool_key", "two"}}));
  const auto names = ToolNames(*registry);
  EXPECT_THAT(names, ::testing::Contains("ext:mcp/one/echo"));
  for (const auto& n : names) EXPECT_THAT(n, Not(HasSubstr("ext:mcp/two/")));

  // Not installed: 404; recorded but not in the pool: 200.
  auto missing = Call("DELETE", "/connectors/o/none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON()["message"], "连接器未安装: o/none");
  // Stops the server behind the handler's back, so the uninstall below finds a recorded row with
  // no running client and still has to succeed. Its path also uses the escaped form of the id.
  ASSERT_TRUE(pool->Remove("one"));
  EXPECT_EQ(Call("DELETE", "/connectors/o%2Fone").status, 200);
}

TEST_F(MarketplaceTest, StoredHeaderDecryptsToTheUsersValue) {
  CatalogueServer("o/one", "One", StdioServerConfig("one"));
  ASSERT_EQ(Call("POST", "/connectors/install", R"({"id":"o/one","env":{"SERVICE_TOKEN":"tok-123"}})").status, 200);
  // The database file holds no clear value.
  (void)db_->Close();
  // The raw bytes are searched instead of reading rows, because this also covers anything the
  // database wrote outside the current rows.
  std::ifstream in(dir_.File("tovarin.db"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The write-ahead log is searched as well, since recent writes may still sit there. If closing
  // the database removed it, the stream fails to open and adds nothing.
  for (const char* side : {"-wal", ""}) {
    std::ifstream more(dir_.File("tovarin.db") + side, std::ios::binary);
    bytes.append((std::istreambuf_iterator<char>(more)), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(bytes.find("tok-123"), std::string::npos);
  // The header's name is stored in clear. Finding it proves that the bytes really contain the
  // connector's row, so the missing token is not just the result of an empty read.
  EXPECT_NE(bytes.find("SERVICE_TOKEN"), std::string::npos);
  auto db = storage::NewDB(dir_.File("tovarin.db"));
  ASSERT_TRUE(db);
  // Gives the fixture an open database again. The cache member still holds the closed one, which
  // is why the next line makes a new store.
  db_ = *db;
  auto rows = modelscope::NewCacheStore(db_)->ListInstalled(Context());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Needs the same cipher that the handler sealed the value with.
  auto cfg = DecodeStoredConfig((*rows)[0].config, cipher.get());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->headers.at("SERVICE_TOKEN"), "tok-123");
  EXPECT_EQ(connectorPoolKey((*rows)[0]), "one");
}

TEST_F(MarketplaceTest, ConnectorDetailFallsBackToTheBareCachedRow) {
  // Only the summary exists in the cache, so a fallback answer can carry no more than these
  // fields.
  modelscope::MCPSummary s;
  s.id = "o/cached";
  s.name = "Cached";
  ASSERT_TRUE(cache->UpsertMCPServers(Context(), {s}));
  cat.Script(FakeCatalogue::kGetMCPServer, fixtures::TextReply(500, "down"));
  auto a = Call("GET", "/connectors/o/cached");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["name"], "Cached");
  // Connector details ask the catalogue first and use the cache only after it fails, the reverse
  // of the skill detail. An id in neither place keeps the upstream failure, as the 502 below
  // shows.
  EXPECT_EQ(cat.Requests(FakeCatalogue::kGetMCPServer).size(), 1u);
  auto none = Call("GET", "/connectors/o/unknown");
  EXPECT_EQ(none.status, 502);
}

TEST_F(MarketplaceTest, CustomConnectorOnLoopbackAndDerivedTransport) {
  fixtures::FakeService http;
  ServeHTTPMCP(http);
  auto a = Call("POST", "/connectors/custom",
                Dump(Json{{"name", "local"}, {"transport_type", "streamable_http"}, {"sse_url", http.URL() + "/mcp"}}));
  // A custom connector answers 201, where a catalogue install answers 200. Its id is "custom-"
  // followed by the name, so "local" becomes "custom-local".
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.JSON()["data"], (Json{{"id", "custom-local"}, {"name", "local"}, {"status", "installed"}}));
  EXPECT_THAT(ToolNames(*registry), ::testing::Contains("ext:mcp/local/ping"));

  auto missing = Call("POST", "/connectors/custom", R"({"command":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.JSON()["message"], "缺少必填参数: name");

  // Without a pool nothing starts: only the derived transport is recorded.
  Build(nullptr);
  // No transport_type is sent, so the handler has to derive it from the address fields; with
  // sse_url set, "sse" is recorded. The host is never contacted because this handler has no pool.
  ASSERT_EQ(Call("POST", "/connectors/custom", R"({"name":"remote","sse_url":"http://h.example/sse"})").status, 201);
  for (const auto& row : Installed()) {
    if (row.id != "custom-remote") continue;
    // No cipher is needed to decode this row, as the request stored no header values.
    auto cfg = DecodeStoredConfig(row.config, nullptr);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->transport, "sse");
  }

  auto list = Call("GET", "/installed");
  ASSERT_EQ(list.status, 200);
  const Json data = list.JSON()["data"];
  EXPECT_EQ(data["experts"], Json::array());
  // One row came from the handler with a pool and one from the handler without, and both used the
  // same cache.
  ASSERT_EQ(data["connectors"].size(), 2u);
  for (const auto& e : data["connectors"]) {
    EXPECT_EQ(e["type"], "connector");
    // Neither connector has a description, so the list fills it with the name. The empty display
    // name is left out of the JSON.
    EXPECT_EQ(e["description"], e["name"]);
    EXPECT_FALSE(e.contains("display_name"));
  }
}

// The counterpart of the custom connector test: an address the user typed may be on loopback,
// while one that comes from the catalogue may not.
TEST_F(MarketplaceTest, CatalogueURLOnLoopbackIsRefused) {
  fixtures::FakeService http;
  ServeHTTPMCP(http);
  // One case each for loopback, a private range and a scheme other than HTTP. The loopback server
  // would answer correctly, so only the address check can make that install fail.
  for (const std::string& url : {http.URL() + "/mcp", std::string("http://10.1.2.3/mcp"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    CatalogueServer("o/web", "Web", Json{{"type", "streamable_http"}, {"url", url}});
    auto a = Call("POST", "/connectors/install", R"({"id":"o/web"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.JSON()["message"].get<std::string>(), HasSubstr("连接器启动失败: "));
  }
  EXPECT_TRUE(Installed().empty());
  // The refusal comes before any connection: the loopback server saw no request at all, not even
  // initialize.
  EXPECT_TRUE(http.Requests().empty());
}

// ---- sync ------------------------------------------------------------------

TEST_F(MarketplaceTest, SyncStatusAndTrigger) {
  // Before the first sync both parts report "never" and have no timestamp field.
  auto s = Call("GET", "/sync/status");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.JSON()["data"], (Json{{"skills", Json{{"status", "never"}}}, {"mcp_servers", Json{{"status", "never"}}}}));

  EXPECT_EQ(Call("POST", "/sync/trigger", "").status, 400);
  // An unknown type is not refused: it is echoed back and runs a sync of both catalogues. An empty
  // body is a 400.
  auto t = Call("POST", "/sync/trigger", R"({"type":"foo"})");
  ASSERT_EQ(t.status, 202);
  EXPECT_EQ(t.JSON()["data"]["type"], "foo");
  EXPECT_EQ(t.JSON()["data"]["status"], "syncing");
  // The 202 is sent while the sync is still running, so the checks below have to wait for the
  // group, up to 20 seconds.
  ASSERT_TRUE(tasks->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // A full sync read both catalogues.
  EXPECT_FALSE(cat.Requests(FakeCatalogue::kListSkills).empty());
  EXPECT_FALSE(cat.Requests(FakeCatalogue::kListMCPServers).empty());
  auto after = Call("GET", "/sync/status").JSON()["data"];
  EXPECT_EQ(after["skills"]["status"], "success");
  EXPECT_TRUE(after["mcp_servers"].contains("timestamp"));
}

TEST_F(MarketplaceTest, EveryRouteNeedsAToken) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/skills"},          {"GET", "/skills/a/b"},        {"POST", "/skills/install"},
      {"GET", "/connectors"},      {"GET", "/connectors/a"},      {"POST", "/connectors/install"},
      {"DELETE", "/connectors/a"}, {"POST", "/connectors/custom"}, {"GET", "/installed"},
      {"GET", "/sync/status"},     {"POST", "/sync/trigger"},
  };
  // The ids in these paths do not exist, which does not matter: the group's check answers 401
  // before a handler runs.
  for (const auto& [method, path] : routes) EXPECT_EQ(Call(method, path, "{}", false).status, 401) << method << path;
}

// ---- isolation of catalogue connectors ---------------------------------------

constexpr const char* kJwt = "jwt-secret-value-777";
// Each marker has its own text, so a leak found in a tool's output tells which source it came
// from.
constexpr const char* kMasterKey = "master-key-value-888";
constexpr const char* kHomeFile = "home-file-value-999";
// Placed in two environment variables of this process, to show that a launched connector does not
// inherit them.
constexpr const char* kSecretEnv = "backend-secret-env-555";

// Changes the working directory for the whole process and puts the old one back on destruction, so
// it must end before its directory is deleted.
class ChdirGuard {
 public:
  // The initializer runs before the body, so old_ holds the directory from before the change.
  explicit ChdirGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ChdirGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A scratch backend outside /tmp (the sandbox has a /tmp of its own): data/
// with the token secret and the master key, a user home with a file, the
// sandbox root data/files holding a copy of the scripted server.
class IsolationTest : public MarketplaceTest {
 protected:
  // Files, working directory and environment are prepared before the base SetUp, so that
  // everything built there already sees the scratch backend.
  void SetUp() override {
    std::string tmpl = "/var/tmp/tovarin-market-XXXXXX";
    // mkdtemp replaces the X's inside the buffer it is given, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    backend_ = base_ + "/backend";
    root_ = backend_ + "/data/files";
    fs::create_directories(root_);
    fs::create_directories(base_ + "/home");
    // The temporary stream is closed at the end of the statement, so the secret is on disk before
    // any server starts.
    std::ofstream(backend_ + "/data/jwt_secret") << kJwt;
    std::ofstream(backend_ + "/data/" + crypto::kMasterKeyFile) << kMasterKey;
    std::ofstream(base_ + "/home/notes.txt") << kHomeFile;
    fs::copy_file(TOVARIN_FAKE_MCP_STDIO, root_ + "/fake_mcp");
    // From here on a relative path such as data/ resolves inside the scratch backend.
    chdir_.emplace(backend_);
    env_.Set("HOME", base_ + "/home");
    env_.Set("TOVARIN_HOME", base_ + "/instance");
    env_.Set("TOVARIN_MCP_FILE_ROOT", root_);
    env_.Set("MY_API_KEY", kSecretEnv);
    env_.Set("TOVARIN_MASTER_KEY", kSecretEnv);
    MarketplaceTest::SetUp();
    // Skipping here leaves out the test body, but TearDown still runs and removes the scratch
    // directory.
    if (auto st = tools::ProbeBubblewrap(Context::Background()); !st) {
      GTEST_SKIP() << "bubblewrap cannot run here: " << st.error().message();
    }
    // The base SetUp installed the host launcher; this puts the isolating one in its place.
    handler->SetConnectorLaunchers(IsolatedLauncherFactory());
  }
  void TearDown() override {
    // Servers are stopped first, since they run from a file under base_. The working directory is
    // then restored, because base_ contains it.
    MarketplaceTest::TearDown();
    chdir_.reset();
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing out of TearDown.
    fs::remove_all(base_, ec);
  }
  // Folds three outcomes into one string: "error: " when the call itself failed, "isError: " when
  // the server answered with a tool error, and otherwise the plain text. Tests use the prefix to
  // tell a server that refused from one that never answered.
  std::string CallTool(const std::string& server, const std::string& tool, std::map<std::string, Json> args) {
    auto r = pool->CallTool(Context(), server, tool, args);
    if (!r) return "error: " + r.error().message();
    std::string out = r->is_error ? "isError: " : "";
    for (const auto& c : r->content) out += c.text;
    return out;
  }

  std::string base_, backend_, root_;
  // Optional because the directory is known only in SetUp and has to be left in TearDown, before
  // the fixture is destroyed.
  std::optional<ChdirGuard> chdir_;
  ScopedEnv env_;
};

TEST_F(IsolationTest, CatalogueServerSeesItsEnvAndNoSecrets) {
  // Names the copy inside the sandbox root, not the built program that the other tests start.
  CatalogueServer("o/iso", "Iso", StdioServerConfig("iso", root_ + "/fake_mcp"));
  auto a = Call("POST", "/connectors/install", R"({"id":"o/iso","env":{"CONNECTOR_SETTING":"conn-value"}})");
  ASSERT_EQ(a.status, 200) << a.body;

  const std::string env = CallTool("iso", "env", {});
  // The value given at install has to arrive; otherwise an empty environment would satisfy the
  // next check as well.
  EXPECT_THAT(env, HasSubstr("conn-value"));
  EXPECT_THAT(env, Not(HasSubstr(kSecretEnv)));
  for (const std::string& path : {backend_ + "/data/jwt_secret", backend_ + "/data/" + crypto::kMasterKeyFile,
                                 base_ + "/home/notes.txt"}) {
    const std::string got = CallTool("iso", "read_file", {{"path", path}});
    // The server answered, and could not read the file.
    EXPECT_TRUE(got.starts_with("isError: ")) << got;
    // All three markers are looked for in each answer, not just the one belonging to the file that
    // was asked for.
    for (const char* secret : {kJwt, kMasterKey, kHomeFile}) EXPECT_THAT(got, Not(HasSubstr(secret))) << path;
  }
}

TEST_F(IsolationTest, WithoutBubblewrapTheInstallFailsAndRecordsNothing) {
  // A missing bubblewrap must end the install with an error. The fake server itself could run on
  // the host, so a silent fallback would show as a 200 and an entry in the pool.
  handler->SetConnectorLaunchers(IsolatedLauncherFactory({.bwrap_path = "/no/such/bwrap"}));
  CatalogueServer("o/iso", "Iso", StdioServerConfig("iso", root_ + "/fake_mcp"));
  auto a = Call("POST", "/connectors/install", R"({"id":"o/iso"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.JSON()["message"].get<std::string>(), HasSubstr("连接器启动失败: "));
  EXPECT_THAT(a.JSON()["message"].get<std::string>(), HasSubstr("连接器隔离不可用"));
  EXPECT_TRUE(Installed().empty());
  EXPECT_TRUE(pool->List().empty());
}

}  // namespace
}  // namespace tovarin::market::handler
