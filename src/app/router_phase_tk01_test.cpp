// Router phase 3 in process, with and without a cloud client: the two
// authenticated groups, the persona list and preview, and the token rule
// of every row the phase mounts.
#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "fixtures/fake_hub_account.hpp"

namespace tovarin::app {
namespace {

// Drives the router in process through phase 3 and checks which routes exist, who may call them
// and what they answer. A test that needs particular environment values or an MCP server sets them
// before RunThroughTK01, then sends requests with Call, which carries the access token unless told
// otherwise. The memory test goes on to the chat phase, because its change notices are wired
// there. The parameterised suite covers the phase with and without a hub client, and the healing
// list is tested on a bare engine without the token middleware.
class TK01PhaseTest : public testing::RouterPhaseTest, public ::testing::WithParamInterface<bool> {};
using RouterPhaseTest_ServiceChannel = testing::RouterPhaseTest;

TEST_P(TK01PhaseTest, MountsThePersonaAnswersBehindTheTokenWithOrWithoutAHubClient) {
  const bool with_hub = GetParam();
  fixtures::FakeHubAccount hub;
  // The space makes the second address an invalid URL, so no client is built and the phase takes
  // its warning branch.
  env.Set("TOVARIN_HUB_URL", with_hub ? hub.URL() : "http://bad host");
  RunThroughTK01();
  ASSERT_EQ(rc.cloud.hub_client != nullptr, with_hub);
  ASSERT_TRUE(rc.tk01Auth && rc.v4Auth);
  EXPECT_EQ(cap->Find({"HubClient 未初始化"}).size(), with_hub ? 0u : 1u);

  // Two shared persona files of the default agent (no account: every account sees them).
  auto& persona = *runner.stores.runtime.persona_repo;
  // SOUL.md is stored first, yet the preview expected below starts with RULES.md, so the order of
  // the listing does not follow the order of writing.
  ASSERT_TRUE(persona.SetContent(Context(), "default", "SOUL.md", "soul text"));
  ASSERT_TRUE(persona.SetContent(Context(), "default", "RULES.md", "rules text"));

  struct Row {
    std::string target;
    std::string data;  // the answer's data, compact JSON
  };
  // An absent name falls back to "default", while "?name=" is present but empty, so it stays ""
  // and finds no files. Each file adds "[path]", a newline, its content and two newlines, which is
  // why the last preview also ends in a blank line.
  const Row rows[] = {
      {"/api/v1/persona/list",
       R"({"items":[{"name":"default","description":"托瓦儿 - Tovarin AI 助手","is_default":true}]})"},
      {"/api/v1/persona/preview?name=", R"({"name":"","preview":"（无人格文件）"})"},
      {"/api/v1/persona/preview?name=nobody", R"({"name":"nobody","preview":"（无人格文件）"})"},
      {"/api/v1/persona/preview",
       R"({"name":"default","preview":"[RULES.md]\nrules text\n\n[SOUL.md]\nsoul text\n\n"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto a = Call("GET", row.target);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["code"], 0);
    EXPECT_FALSE(a.JSON()["request_id"].get<std::string>().empty());
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(a.JSON()["data"].dump(), row.data);
    auto refused = Call("GET", row.target, /*token=*/false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.JSON()["code"], 40100);
  }

  // Without a client the proxy families are not mounted: they are answered
  // as every unmatched "/api/" path.
  if (!with_hub) {
    // The token is sent here, so the 404 comes from the missing route and not from a refusal.
    for (const char* target : {"/api/v1/search", "/api/v1/invite/x", "/api/v1/uploads/a/b.png"}) {
      auto a = Call("GET", target);
      EXPECT_EQ(a.status, 404) << target;
      EXPECT_EQ(a.body, testing::UnmatchedAPIBody()) << target;
    }
  }
}

// The memory routes of phase 3 over phase 1's handler, wired by phase 7 to
// the chat handler and the one snapshot cache.
class MemoryRoutesPhaseTest : public testing::RouterPhaseTest {};

TEST_F(MemoryRoutesPhaseTest, MountedBehindTheTokenAndWiredToTheChat) {
  RunThroughTK01();
  ASSERT_TRUE(rc.memoryHandler);
  EXPECT_EQ(cap->Find({"Memory API 路由已挂载",
                       "GET/POST/PUT/DELETE /api/v1/memory[/:id], POST /api/v1/memory/search"})
                .size(),
            1u);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/memory"},
      {"POST", "/api/v1/memory"},
      {"PUT", "/api/v1/memory/m1"},
      {"DELETE", "/api/v1/memory/m1"},
      {"POST", "/api/v1/memory/search"},
  };
  // The one body carries the fields of both create and search, so a refusal is down to the missing
  // token and not to the input.
  for (const auto& [method, target] : routes) {
    auto refused = Call(method, target, /*token=*/false, R"({"layer":"L2","content":"x","query":"x"})");
    EXPECT_EQ(refused.status, 401) << method << " " << target;
    EXPECT_EQ(refused.JSON()["code"], 40100) << method << " " << target;
  }

  // The routes are already mounted at this point; this phase connects the existing memory handler
  // to the chat handler and the snapshot cache.
  runner.routerPhaseChat(rc);
  ASSERT_TRUE(rc.chatHandler && rc.memSnapshotCache);
  EXPECT_EQ(cap->Find({"TP-CONTEXT-REFRESH: 记忆变更通知已接线"}).size(), 1u);
  EXPECT_EQ(cap->Find({"TP-CONTEXT-CACHE: 块4 缓存层已接线"}).size(), 1u);
  // A baseline: the conversation starts unmarked. The call also clears the mark, so a true result
  // later can only come from the write in between.
  EXPECT_FALSE(rc.chatHandler->checkAndClearMemoryDirty("c1"));
  // A stale entry is planted so that its removal by the next write can be seen.
  rc.memSnapshotCache->Set("lite-admin", {{.key = "L2", .summary = "stale"}});

  auto created = Call("POST", "/api/v1/memory", true, R"({"layer":"L2","content":"喜欢绿茶"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The request never names "c1", so a memory write must reach conversations it does not mention.
  EXPECT_TRUE(rc.chatHandler->checkAndClearMemoryDirty("c1"));
  EXPECT_FALSE(rc.memSnapshotCache->Get("lite-admin"));

  auto listed = Call("GET", "/api/v1/memory?layer=L2");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.JSON()["data"].size(), 1u);
  EXPECT_EQ(listed.JSON()["data"][0]["content"], "喜欢绿茶");
}

// The evolution routes of phase 3 over phase 1's handler, all behind the token.
class EvolutionRoutesPhaseTest : public testing::RouterPhaseTest {};

TEST_F(EvolutionRoutesPhaseTest, MountedBehindTheToken) {
  RunThroughTK01();
  ASSERT_TRUE(rc.evolutionHandler);
  EXPECT_EQ(cap->Find({"Evolution API 路由已挂载", "POST /evolution/curator/scan"}).size(), 1u);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/evolution/status"},          {"GET", "/api/v1/evolution/rules"},
      {"POST", "/api/v1/evolution/rules"},          {"POST", "/api/v1/evolution/heal"},
      {"GET", "/api/v1/evolution/heal"},            {"GET", "/api/v1/evolution/audit"},
      {"GET", "/api/v1/evolution/insights"},        {"GET", "/api/v1/evolution/skills"},
      {"GET", "/api/v1/evolution/skills/x/lineage"}, {"POST", "/api/v1/evolution/curator/scan"},
      {"GET", "/api/v1/evolution/watchdog/check"},
  };
  // POST and GET on /evolution/heal are registered by different calls, so both are tried without
  // the token.
  for (const auto& [method, target] : routes) {
    auto refused = Call(method, target, /*token=*/false, R"({"name":"x"})");
    EXPECT_EQ(refused.status, 401) << method << " " << target;
    EXPECT_EQ(refused.JSON()["code"], 40100) << method << " " << target;
  }
  auto fixed = Call("GET", "/api/v1/evolution/heal");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  // This GET is answered by HealingListHandler, whose result is constant whatever the evolution
  // handler holds.
  EXPECT_EQ(fixed.JSON()["data"].dump(), R"({"items":[],"total":0})");
  auto scan = Call("POST", "/api/v1/evolution/curator/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  // All four lists are present even when the scan changes nothing, so a client can read them
  // without checking for the keys.
  EXPECT_EQ(scan.JSON()["data"].dump(), R"({"archived":[],"merged":[],"improved":[],"errors":[]})");
  auto watchdog = Call("GET", "/api/v1/evolution/watchdog/check");
  ASSERT_EQ(watchdog.status, 200) << watchdog.body;
  EXPECT_EQ(watchdog.JSON()["data"]["passed"], true);
}

// Bool() yields false and then true; the name function turns them into the suffixes WithoutHub and
// WithHub, so a failing run shows which case broke.
INSTANTIATE_TEST_SUITE_P(HubClient, TK01PhaseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithHub" : "WithoutHub"; });

class TK01CloudProxyTest : public testing::RouterPhaseTest {};

// Follows one machine through two cloud sign-ins: the first records its account, and the second
// must not replace it.
TEST_F(TK01CloudProxyTest, ProxiesSitInTheirGroupsAndSignInFollowsTheRecordedAccount) {
  fixtures::FakeHubAccount hub;
  env.Set("TOVARIN_HUB_URL", hub.URL());
  // Keeps the data written under the XDG directory inside the test's own folder; like the hub
  // address, it is set before the phases run.
  env.Set("XDG_DATA_HOME", dir.File("xdg"));
  // Each cloud token belongs to one account, so the hub itself accepts both and a later refusal
  // must come from the local check.
  hub.Accept("cloud-1", "acc-1");
  hub.Accept("cloud-2", "acc-2");
  auto& cloud = hub.Service();
  cloud.On("GET", "/*", fixtures::JsonReply(200, Json{{"ok", true}}));
  cloud.On("POST", "/api/v1/account/login",
           fixtures::JsonReply(200, Json{{"account_id", "acc-1"}, {"access_token", "cloud-1"}}));
  RunThroughTK01();
  ASSERT_TRUE(rc.cloud.hub_client);
  EXPECT_EQ(cap->Find({"Hub 代理路由已挂载"}).size(), 1u);

  // The account proxy is public; the other families want the local token.
  auto login = Call("POST", "/api/v1/account/login", /*token=*/false, R"({"username":"u","password":"p"})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(cloud.Hits("POST", "/api/v1/account/login"), 1);
  // The proxy does more than forward: it records the account from the hub's login answer as this
  // machine's current one.
  EXPECT_EQ(cloud::cloudaccount::CurrentAccountID(rc.cloud.local_store, nullptr), "acc-1");
  for (const char* target : {"/api/v1/invite/x", "/api/v1/search", "/api/v1/uploads/a/b.png"}) {
    auto refused = Call("GET", target, /*token=*/false);
    EXPECT_EQ(refused.status, 401) << target;
  }
  // The uploads rewrite drops "/api/v1" and keeps the query, so the hub must see /uploads/a/b.png
  // with x=1.
  EXPECT_EQ(Call("GET", "/api/v1/uploads/a/b.png?x=1").status, 200);
  const auto sent = cloud.Requests();
  // back() on an empty list is undefined, so this has to stop the test first.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, "/uploads/a/b.png");
  EXPECT_EQ(sent.back().raw_query, "x=1");

  // Another account signing in through the public route without a local
  // session does not take the machine: its cloud token is refused here.
  cloud.On("POST", "/api/v1/account/login",
           fixtures::JsonReply(200, Json{{"account_id", "acc-2"}, {"access_token", "cloud-2"}}));
  // The sign-in is still passed through with 200; only the recorded account stays as it was.
  EXPECT_EQ(Call("POST", "/api/v1/account/login", /*token=*/false, "{}").status, 200);
  EXPECT_EQ(cloud::cloudaccount::CurrentAccountID(rc.cloud.local_store, nullptr), "acc-1");
  auto other = Call("POST", "/api/v1/auth/login", /*token=*/false, R"({"hub_token":"cloud-2"})");
  EXPECT_EQ(other.status, 401) << other.body;
  // The same route accepts the token of the recorded account, which shows that the refusal above
  // was about the account.
  auto own = Call("POST", "/api/v1/auth/login", /*token=*/false, R"({"hub_token":"cloud-1"})");
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST(HealingList, IsAlwaysEmpty) {
  net::Engine engine;
  // Mounted without middleware, so the answer is the handler's alone.
  engine.GET("/api/v1/evolution/heal", HealingListHandler);
  auto a = net::testing::Get(engine, "/api/v1/evolution/heal");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.JSON()["code"], 0);
  EXPECT_EQ(a.JSON()["data"].dump(), R"({"items":[],"total":0})");
}

// The service channel: closed without its key, access token or not; with
// the key set, the token or the key lets a request through.
TEST_F(RouterPhaseTest_ServiceChannel, IsMountedBehindTheKeyWithTheTokenAsFallback) {
  env.Set("VIDADI_API_KEY", std::nullopt);
  // The phase hands this server to the channel's router as it mounts it, so it must be set before
  // the run.
  runner.mcpServer = interop::mcp::ProvideLiteMCPServer(runner.logger);
  RunThroughTK01();
  // The access token is sent, yet with no key configured the channel refuses before the token can
  // count.
  auto closed = Call("DELETE", "/api/v1/vidadi/mcp/x");
  EXPECT_EQ(closed.status, 401);
  EXPECT_EQ(closed.JSON()["message"], "VIDADI 服务间通道未配置，已拒绝访问");

  // Set after the routes were mounted and effective at once, so the key is not fixed at mounting.
  env.Set("VIDADI_API_KEY", "tk01-service-key");
  auto with_token = Call("DELETE", "/api/v1/vidadi/mcp/x");
  EXPECT_EQ(with_token.status, 200) << with_token.body;
  // Removing a name that was never registered still succeeds.
  EXPECT_EQ(with_token.JSON()["data"]["status"], "unregistered");
  // With the key configured, a request with neither key nor token is refused.
  EXPECT_EQ(Call("DELETE", "/api/v1/vidadi/mcp/x", /*token=*/false).status, 401);
  // Built by hand to send the service key and no access token.
  auto with_key = net::testing::Serve(*rc.engine, {.method = "POST",
                                                   .target = "/api/v1/vidadi/mcp/register",
                                                   .header = {{"X-Vidadi-API-Key", "tk01-service-key"},
                                                              {"Content-Type", "application/json"}},
                                                   .body = R"({"name":"remote_tool"})"});
  EXPECT_EQ(with_key.status, 201) << with_key.body;
  // The tool lands in the very server object set on the runner above.
  EXPECT_TRUE(runner.mcpServer->Tools()->Has("remote_tool"));
  EXPECT_EQ(cap->Find({"VIDADI 路由已挂载", "\"auth_enabled\":true"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
