/*
 * Exercises the persona routes against a test database and the theme route against a live hub with
 * real WebSocket clients. The persona fixture varies the account in the token while the user stays
 * the same, which shows that files are kept apart by account. The theme fixture runs the hub loop
 * on its own thread beside a loopback server; themes are posted to that server's engine and the
 * resulting events are read from the open connections. Silence is proved with marker events: if
 * the marker is the next frame read, nothing was queued before it.
 */
#include "planning/handler/persona_theme.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/ws/hub_serve.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"
#include "storage/persona_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::handler {
namespace {

using namespace std::chrono_literals;

// Mounts the routes on a store backed by the fixture's database, so a file saved by one request is
// found by the next.
class PersonaRoutesTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    engine.Use(middleware::RequestID);
    auto v1 = engine.Group("/api/v1", middleware::AuthRequired(jwt));
    MountPersonaRoutes(v1, NewPersonaHandler(storage::NewPersonaRepository(db_, logging::Logger()), logging::Logger()));
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& account,
                            const std::string& body = "") {
    // The user is "u1" in each request; just the account differs, so what "acc-b" cannot see is
    // hidden by account and not by user.
    const std::string token = jwt->GenerateTokenPairForAccount("u1", "default", "user", account).value().access_token;
    return net::testing::Serve(engine, {.method = method,
                                        .target = target,
                                        .header = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}},
                                        .body = body});
  }
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("persona-test-secret-0123456789abcdef");
  net::Engine engine;
};

TEST_F(PersonaRoutesTest, SaveReadReplaceAndDeleteUnderTheCallersAccount) {
  auto saved = Call("PUT", "/api/v1/persona/default/SOUL.md", "acc-a", R"({"content":"我是托瓦儿"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Compares the whole object, so an extra key would fail too. The path comes back without the
  // slash the route parameter starts with.
  EXPECT_EQ(saved.JSON()["data"], Json::parse(R"({"agent_id":"default","path":"SOUL.md","saved":true})"));
  EXPECT_EQ(saved.JSON()["code"], 0);
  EXPECT_FALSE(saved.JSON().contains("message"));

  auto got = Call("GET", "/api/v1/persona/default/SOUL.md", "acc-a").JSON()["data"];
  // Stored files are answered with capitalised keys such as "Path" and "Content", while the save
  // body uses a lower-case "content".
  EXPECT_EQ(got["Path"], "SOUL.md");
  EXPECT_EQ(got["AgentID"], "default");
  EXPECT_EQ(got["Content"], "我是托瓦儿");
  EXPECT_EQ(got["AccountID"], "acc-a");
  EXPECT_TRUE(got.contains("UpdatedAt"));
  // Kept to show further down that a second save updates the same record and does not create a new
  // one.
  const std::string id = got["ID"].get<std::string>();
  EXPECT_FALSE(id.empty());

  // A second save replaces the content under the same id; a nested name
  // stays whole; {} saves empty content.
  ASSERT_EQ(Call("PUT", "/api/v1/persona/default/SOUL.md", "acc-a", R"({"content":"新的"})").status, 200);
  got = Call("GET", "/api/v1/persona/default/SOUL.md", "acc-a").JSON()["data"];
  EXPECT_EQ(got["Content"], "新的");
  EXPECT_EQ(got["ID"], id);
  // Goes to the agent "writer" on purpose: the list for "default" below must still count one file,
  // which shows that a list is limited to its agent.
  auto nested = Call("PUT", "/api/v1/persona/writer/notes/a.md", "acc-a", "{}");
  ASSERT_EQ(nested.status, 200);
  EXPECT_EQ(nested.JSON()["data"]["path"], "notes/a.md");
  EXPECT_EQ(Call("GET", "/api/v1/persona/writer/notes/a.md", "acc-a").JSON()["data"]["Content"], "");

  auto listed = Call("GET", "/api/v1/persona/default", "acc-a").JSON()["data"];
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["files"][0]["Path"], "SOUL.md");

  // The other account sees none of it.
  EXPECT_EQ(Call("GET", "/api/v1/persona/default", "acc-b").JSON()["data"],
            Json::parse(R"({"files":[],"total":0})"));
  auto hidden = Call("GET", "/api/v1/persona/default/SOUL.md", "acc-b");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.JSON()["code"], 40400);
  EXPECT_EQ(hidden.JSON()["message"], "persona 文件不存在");

  // Delete: the file goes; deleting it again still succeeds.
  for (int i = 0; i < 2; ++i) {
    auto del = Call("DELETE", "/api/v1/persona/default/SOUL.md", "acc-a");
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.JSON()["data"], Json::parse(R"({"agent_id":"default","path":"SOUL.md","deleted":true})"));
  }
  EXPECT_EQ(Call("GET", "/api/v1/persona/default/SOUL.md", "acc-a").status, 404);
}

TEST_F(PersonaRoutesTest, BodiesThatDoNotDecode) {
  // An empty body, text that is not JSON, and valid JSON with a number where a string belongs all
  // end in the same 400 prefix.
  for (const std::string body : {"", "not json", R"({"content":5})"}) {
    auto a = Call("PUT", "/api/v1/persona/default/SOUL.md", "acc-a", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.JSON()["code"], 40001) << body;
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("请求参数错误: ")) << a.body;
  }
  // None of the refused bodies may have left a file behind.
  EXPECT_EQ(Call("GET", "/api/v1/persona/default", "acc-a").JSON()["data"]["total"], 0);
}

// A store whose every operation fails, for the 500 answers.
class BrokenStore : public persona::PersonaRepository {
 public:
  // The same text comes from each operation and must reappear at the end of the matching 500
  // message.
  Status Delete(const Context&, const std::string&, const std::string&) override { return Fail("disk gone"); }
  Result<std::optional<persona::PersonaFile>> Get(const Context&, const std::string&, const std::string&) override {
    return Fail("disk gone");
  }
  Result<std::vector<persona::PersonaFile>> List(const Context&, const std::string&) override {
    return Fail("disk gone");
  }
  Status Save(const Context&, persona::PersonaFile*) override { return Fail("disk gone"); }
};

TEST_F(PersonaRoutesTest, StoreFailuresAnswer500WithTheStoreMessage) {
  // A separate engine takes the failing store, but it checks tokens with the fixture's service, so
  // a token signed there is accepted here.
  net::Engine broken;
  auto v1 = broken.Group("/api/v1", middleware::AuthRequired(jwt));
  MountPersonaRoutes(v1, NewPersonaHandler(std::make_shared<BrokenStore>(), logging::Logger()));
  const std::string token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "a").value().access_token;
  // The text before the colon names the failed operation and differs per route. The "{}" body sent
  // below matters for PUT: it decodes, so the request gets past the 400 check and reaches the
  // store.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"GET", "/api/v1/persona/x", "查询 persona 列表失败: disk gone"},
      {"GET", "/api/v1/persona/x/SOUL.md", "查询 persona 文件失败: disk gone"},
      {"PUT", "/api/v1/persona/x/SOUL.md", "保存 persona 文件失败: disk gone"},
      {"DELETE", "/api/v1/persona/x/SOUL.md", "删除 persona 文件失败: disk gone"}};
  for (const auto& [method, path, message] : cases) {
    auto a = net::testing::Serve(
        broken, {.method = method, .target = path, .header = {{"Authorization", "Bearer " + token}}, .body = "{}"});
    EXPECT_EQ(a.status, 500) << method << path;
    EXPECT_EQ(a.JSON()["code"], 50001);
    EXPECT_EQ(a.JSON()["message"], message);
  }
}

// Joins three parts that share one hub: the thread that runs it, the server whose /ws route
// connects pages to it, and the theme handler that broadcasts through it.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own copies of the hub pointer and the context, so the thread does not
    // reach into the fixture.
    loop = std::thread([h = hub, c = loop_ctx] { h->Run(c); });
    srv.engine->Use(middleware::RequestID);
    // Pages pass their token in the query string, as Dial does, and AuthRequired stands first in
    // the chain.
    srv.engine->GET("/ws", middleware::AuthRequired(jwt), ws::stripWSQueryToken, ws::ServeWSHandler(hub));
    auto v1 = srv.engine->Group("/api/v1", middleware::AuthRequired(jwt));
    auto h = NewThemeHandler(hub, logging::Logger());
    v1.POST("/theme/apply", [h](net::Request& c) { h->Apply(c); });
    ASSERT_TRUE(srv.Start());
  }
  // The order matters: the server stops first, then the context is cancelled, and only then is the
  // thread joined. Joining before the cancel would wait on a loop nobody has told to end, and a
  // std::thread destroyed while still joinable terminates the program.
  void TearDown() override {
    srv.Stop();
    stop_loop();
    loop.join();
  }
  // An empty account is allowed and gives a caller who belongs to the tenant alone, which the last
  // test relies on.
  std::string Token(const std::string& account) {
    return jwt->GenerateTokenPairForAccount("u-" + account, "default", "user", account).value().access_token;
  }
  // Gives a null pointer when the connection fails, so tests must assert on it before use. The
  // error text is evaluated only if the expectation fails.
  std::shared_ptr<net::WebSocket> Dial(const std::string& account) {
    net::DialOptions opts;
    opts.header.Set("Origin", "http://localhost:5173");
    auto ws = net::Dial(Context::Background(), srv.WSURL("/ws?token=" + Token(account)), opts);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? *ws : nullptr;
  }
  // The deadline turns a frame that never comes into a failure after ten seconds instead of a
  // hang. The error then comes back as a JSON string in angle brackets, which cannot be taken for
  // an event object.
  static Json Read(const std::shared_ptr<net::WebSocket>& ws) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto m = ws->ReadMessage();
    return m ? Json::parse(m->data) : Json("<" + m.error().message() + ">");
  }
  net::testing::Answer Apply(const std::string& account, const std::string& body) {
    return net::testing::Serve(*srv.engine, {.method = "POST",
                                             .target = "/api/v1/theme/apply",
                                             .header = {{"Authorization", "Bearer " + Token(account)},
                                                        {"Content-Type", "application/json"}},
                                             .body = body});
  }
  // A marker event to the account: the next frame a connection of that
  // account reads, when nothing else was queued for it.
  void Marker(const std::string& account) {
    // Goes straight to the hub, past the theme handler. The tenant must be "default" to match the
    // one in the tokens.
    hub->Broadcast({.TenantID = "default", .AccountID = account, .Type = "marker", .Data = nullptr});
  }

  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("theme-test-secret-0123456789abcdef");
  std::shared_ptr<ws::Hub> hub = ws::NewHub(logging::Logger());
  // Must stay above loop_ctx and stop_loop: members are initialised in declaration order, and both
  // are copied out of this pair.
  std::pair<Context, CancelFunc> loop_cancel = WithCancel(Context::Background());
  Context loop_ctx = loop_cancel.first;
  CancelFunc stop_loop = loop_cancel.second;
  std::thread loop;
  net::testing::LoopbackServer srv;
};

TEST_F(ThemeTest, AValidThemeReachesTheCallersOpenPagesOnce) {
  auto mine = Dial("acc-a");
  auto other = Dial("acc-b");
  ASSERT_TRUE(mine && other);
  // Waits until the hub counts both pages, so that the event is not sent before one of them is
  // registered.
  ASSERT_TRUE(hub->AwaitConnCount(2, 10s));

  auto a = Apply("acc-a", R"({"name":"海洋","primary":"#0af","mode":"dark","script":"<script>","radius":"8px"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"], Json::parse(R"({"applied":true,"name":"海洋","tenant":"default"})"));
  const Json event = Read(mine);
  EXPECT_EQ(event["type"], "theme.updated");
  // The full comparison shows three rules at once: the unknown "script" key is dropped, fields
  // that were not sent arrive as empty strings, and missing keywords arrive as null.
  EXPECT_EQ(event["data"], Json::parse(R"({"name":"海洋","mode":"dark","primary":"#0af","accent":"","background":"",
                                            "surface":"","text":"","font":"","radius":"8px",
                                            "style_keywords":null})"));

  // Once only, to that account only, and not to a page opened later.
  auto later = Dial("acc-a");
  ASSERT_TRUE(later);
  ASSERT_TRUE(hub->AwaitConnCount(3, 10s));
  Marker("acc-a");
  Marker("acc-b");
  // Three proofs in three reads: "mine" had no second theme event queued, "later" did not get the
  // earlier one, and "other" was never sent the theme of "acc-a".
  EXPECT_EQ(Read(mine)["type"], "marker");
  EXPECT_EQ(Read(later)["type"], "marker");
  EXPECT_EQ(Read(other)["type"], "marker");
  for (auto& ws : {mine, other, later}) ws->Close();
}

TEST_F(ThemeTest, RefusedThemesAnswer400AndSendNothing) {
  auto page = Dial("acc-a");
  ASSERT_TRUE(page);
  ASSERT_TRUE(hub->AwaitConnCount(1, 10s));
  // The second value is a prefix. "[1]" is valid JSON but no object, and "{" does not parse; both
  // share the same opening words, while the first two are refused by the validator.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"x"})", "主题校验失败: primary 为必填字段（主色 hex）"},
      {R"({"primary":"red"})", "主题校验失败: primary 非法色值: \"red\""},
      {"[1]", "请求体解析失败: "},
      {"{", "请求体解析失败: "},
  };
  for (const auto& [body, prefix] : cases) {
    auto a = Apply("acc-a", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.JSON()["code"], 40001) << body;
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with(prefix)) << a.body;
  }

  // A caller without an account reaches every page of the tenant; the
  // refusals before it sent nothing.
  ASSERT_EQ(Apply("", R"({"primary":"#112233","style_keywords":["calm",3]})").status, 200);
  // This is the first frame the page reads. An event from one of the four refused themes would
  // have come out here instead.
  const Json event = Read(page);
  EXPECT_EQ(event["type"], "theme.updated");
  EXPECT_EQ(event["data"]["style_keywords"], Json::parse(R"(["calm"])"));
  page->Close();
}

}  // namespace
}  // namespace tovarin::planning::handler
