// The three cloud proxies against a loopback fake of the cloud service: what
// reaches the cloud, what reaches the page, and when "account.json" changes.
#include "app/cloud_proxies.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_hub_account.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

using cloud::cloudaccount::HubClient;
using cloud::cloudaccount::LocalAccount;
using cloud::cloudaccount::LocalStore;
using fixtures::Captured;

// Runs each test against its own fake cloud, temporary directories and token service. Members are
// destroyed in reverse order, so the engine goes before the store and the fake it talks to, and
// the temporary directory outlives the store that writes into it.
class CloudProxyTest : public ::testing::Test {
 protected:
  // The environment and the home directory have to be ready before the store is created. The token
  // service and the log need no step here: their member initialisers have already run, so Mount
  // can hand them on.
  void SetUp() override {
    env.Set("XDG_DATA_HOME", tmp.File("xdg"));
    std::filesystem::create_directories(tmp.File("home"));
    store = std::make_shared<LocalStore>(tmp.File("home"));
    Mount(fake.URL(), "install-key");
  }

  // Builds a fresh engine, so a test can call it again to change the address, the key or the
  // limit, while the store, the fake and the captured log carry over. Both groups are plain, with
  // no access check in front: what is tested is the proxies' behaviour and not the guard of the
  // second group.
  void Mount(const std::string& base, const std::string& key, int64_t body_limit = kHubProxyBodyLimit) {
    engine = std::make_shared<net::Engine>();
    auto public_v1 = engine->Group("/api/v1");
    auto auth_v1 = engine->Group("/api/v1");
    MountCloudProxies(public_v1, auth_v1,
                      {.hub = std::make_shared<HubClient>(base, key, std::nullopt),
                       .store = store,
                       .jwt = jwt,
                       .logger = log,
                       .body_limit = body_limit});
  }

  // Serves the request in memory and returns the finished answer, so it suits replies that come to
  // an end.
  net::testing::Answer Send(const std::string& method, const std::string& target, net::Header h = {},
                            std::string body = "") {
    return net::testing::Serve(*engine, {.method = method, .target = target, .header = std::move(h), .body = body});
  }

  // The one request the fake got since the last call.
  Captured Upstream() {
    // Compares the running total with the one from the last call, so a missing or a doubled
    // upstream request fails the test. The total is stored even after a mismatch, which keeps one
    // failure from spreading to the next row.
    auto all = fake.Service().Requests();
    EXPECT_EQ(all.size(), seen + 1);
    seen = all.size();
    return all.empty() ? Captured{} : all.back();
  }

  // Signed by the same service the proxies verify with, so the token counts as a valid local
  // session.
  std::string LocalToken(const std::string& account) {
    return "Bearer " + jwt->GenerateTokenPairForAccount(account, "default", "user", account).value().access_token;
  }

  std::string Recorded() { return cloud::cloudaccount::CurrentAccountID(store, nullptr); }

  ScopedEnv env;
  testutil::TempDir tmp;
  fixtures::FakeHubAccount fake;
  // Upstream requests already accounted for. It belongs to the fake and not to the engine, so
  // Mount leaves it alone.
  size_t seen = 0;
  std::shared_ptr<LocalStore> store;
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("cloud-proxy-test-secret-0123456789abcdef");
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  logging::Logger log = logging::NewCaptureLogger(cap);
  std::shared_ptr<net::Engine> engine;
};

TEST_F(CloudProxyTest, ForwardsPathQueryBodyAndHeadersByTheRules) {
  // The same reply for every path of these three methods; the rows differ in what goes up, not in
  // what comes back.
  fake.Service().On("GET", "/*", fixtures::JsonReply(200, Json{{"ok", true}}));
  fake.Service().On("POST", "/*", fixtures::JsonReply(200, Json{{"ok", true}}));
  fake.Service().On("PUT", "/*", fixtures::JsonReply(200, Json{{"ok", true}}));
  struct Row {
    std::string name;
    std::string method, target;
    net::Header header;
    std::string body;
    // Upstream.
    std::string path, query;
    // nullopt demands that the header be absent upstream, which is stricter than an empty value.
    std::optional<std::string> auth, content_type, api_key;
  };
  const std::string multipart = "multipart/form-data; boundary=xyz";
  // The uploads row expects "/uploads/a/b.png" for "/api/v1/uploads/a/b.png", while the search,
  // invite and account rows keep their full path. The row with both tokens also sends "text/plain"
  // and expects "application/json", so it covers the content type rule as well.
  const std::vector<Row> rows = {
      {"uploads lose /api/v1", "GET", "/api/v1/uploads/a/b.png?x=1", {}, "", "/uploads/a/b.png", "x=1",
       std::nullopt, "application/json", std::nullopt},
      {"search keeps its path and query", "GET", "/api/v1/search?q=a%20b&n=2", {}, "", "/api/v1/search",
       "q=a%20b&n=2", std::nullopt, "application/json", std::nullopt},
      {"both tokens: only the cloud's goes, as Authorization", "POST", "/api/v1/search/deep",
       {{"Authorization", "Bearer local"}, {"X-Hub-Authorization", "Bearer cloud"}, {"Content-Type", "text/plain"}},
       "hello", "/api/v1/search/deep", "", "Bearer cloud", "application/json", std::nullopt},
      {"local token alone never leaves", "GET", "/api/v1/invite/x", {{"Authorization", "Bearer local"}}, "",
       "/api/v1/invite/x", "", std::nullopt, "application/json", std::nullopt},
      {"multipart kept", "PUT", "/api/v1/uploads/f", {{"Content-Type", multipart}}, "--xyz--\r\n", "/uploads/f", "",
       std::nullopt, multipart, std::nullopt},
      {"account proxy adds the key over the page's", "POST", "/api/v1/account/password/reset",
       {{"X-API-Key", "page-key"}, {"Accept-Encoding", "gzip"}}, R"({"email":"e"})", "/api/v1/account/password/reset",
       "", std::nullopt, "application/json", "install-key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = Send(row.method, row.target, row.header, row.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true})");
    // Called once per row, straight after the request, because it expects exactly one new entry.
    const Captured up = Upstream();
    EXPECT_EQ(up.method, row.method);
    EXPECT_EQ(up.path, row.path);
    EXPECT_EQ(up.raw_query, row.query);
    EXPECT_EQ(up.body, row.body);
    EXPECT_EQ(up.header.Lookup("Authorization"), row.auth);
    EXPECT_EQ(up.header.Lookup("Content-Type"), row.content_type);
    EXPECT_EQ(up.header.Lookup("X-API-Key"), row.api_key);
    // Holds for every row, including the one that sends a cloud token and the one that sends an
    // encoding.
    EXPECT_FALSE(up.header.Has("X-Hub-Authorization"));
    EXPECT_FALSE(up.header.Has("Accept-Encoding"));
  }

  // Without a key of its own the account proxy adds none.
  Mount(fake.URL(), "");
  // The new engine still talks to the same fake, so the count in Upstream goes on from the rows
  // above.
  ASSERT_EQ(Send("GET", "/api/v1/account/profile").status, 200);
  EXPECT_FALSE(Upstream().header.Has("X-API-Key"));
}

TEST_F(CloudProxyTest, RelaysAnyStatusWithEveryHeaderValueAndAnswersItsOwnErrors) {
  fixtures::Reply missing = fixtures::JsonReply(404, Json{{"detail", "no such invite"}});
  // Two values under one name show whether the relay adds headers or overwrites them.
  missing.header.Add("Set-Cookie", "a=1");
  missing.header.Add("Set-Cookie", "b=2");
  fake.Service().On("GET", "/api/v1/invite/*", missing);
  fake.Service().On("GET", "/api/v1/account/*", missing);
  // One target for each way of relaying: the invite route streams its reply, the account route
  // buffers it.
  for (const char* target : {"/api/v1/invite/x", "/api/v1/account/me"}) {
    SCOPED_TRACE(target);
    auto a = Send("GET", target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"detail":"no such invite"})");
    EXPECT_EQ(a.header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // A copied upstream length next to the server's own would make two, so the header may appear
    // once at most.
    EXPECT_EQ(a.header.Values("Content-Length").size(), a.header.Has("Content-Length") ? 1u : 0u);
  }

  // A reply cut off upstream: the account proxy answers its own error, the
  // streaming proxies end the page's answer unfinished.
  fixtures::Reply cut;
  cut.chunks = {{"part1"}, {"part2"}};
  // The fake ends the connection after one of the two pieces, which leaves the reply incomplete.
  cut.close_after = 1;
  fake.Service().On("GET", "/api/v1/account/cut", cut);
  fake.Service().On("GET", "/api/v1/search/cut", cut);
  auto account_cut = Send("GET", "/api/v1/account/cut");
  // The account proxy had written nothing yet when the read failed, so it could still choose the
  // status.
  EXPECT_EQ(account_cut.status, 502);
  EXPECT_TRUE(account_cut.JSON()["message"].get<std::string>().starts_with("hub_proxy_read_resp: ")) << account_cut.body;
  auto search_cut = Send("GET", "/api/v1/search/cut");
  // Here the status had gone out before the break, so it stays 200 and only the unfinished end
  // tells the page.
  EXPECT_EQ(search_cut.status, 200);
  EXPECT_FALSE(search_cut.complete);

  struct Row {
    std::string name;
    std::string base;
    int64_t limit;
    std::string body;
    int status;
    std::string message;  // prefix
  };
  // Each row fails at a different stage: before the body is read, while it is read, and on
  // connecting. The second sends 10 bytes against a limit of 8.
  const std::vector<Row> rows = {
      {"empty base", "", kHubProxyBodyLimit, "", 503, "hub_not_configured"},
      {"body over the route's limit", fake.URL(), 8, "0123456789", 400,
       "hub_proxy_read_body: http: request body too large"},
      {"cloud unreachable", "http://127.0.0.1:1", kHubProxyBodyLimit, "", 502, "hub_unreachable: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Mount(row.base, "k", row.limit);
    // One route per proxy, so three rows make nine requests and show that the three proxies answer
    // their own errors alike.
    for (const char* target : {"/api/v1/search", "/api/v1/account/login", "/api/v1/uploads/x"}) {
      SCOPED_TRACE(target);
      auto a = Send("POST", target, {{"Content-Type", "application/json"}}, row.body);
      EXPECT_EQ(a.status, row.status) << a.body;
      // The same code for 503, 400 and 502; the status and the message carry the difference.
      EXPECT_EQ(a.JSON()["code"], 50001);
      EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with(row.message)) << a.body;
      EXPECT_FALSE(a.JSON()["request_id"].is_null());
    }
  }
}

// A proxy that waited for the end of the reply would never pass on the first line, since the fake
// keeps the reply open.
TEST_F(CloudProxyTest, StreamsAReplyBeforeTheCloudHasFinishedIt) {
  fixtures::Reply slow;
  slow.header.Set("Content-Type", "text/event-stream");
  slow.chunks = {{"data: first\n\n"}};
  slow.never_finish = true;  // holds the reply open until the client leaves
  fake.Service().On("GET", "/api/v1/search/stream", slow);

  // A real server and client are needed here because Send returns only a finished answer.
  net::testing::LoopbackServer server(engine);
  ASSERT_TRUE(server.Start());
  // Shorter than the proxy's own 60 seconds, so if nothing is streamed the client gives up first
  // and the test fails instead of hanging.
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(20)});
  auto opened = client.Open(Context::Background(), {.url = server.URL("/api/v1/search/stream")});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->Status(), 200);
  EXPECT_EQ((*opened)->Header().Get("Content-Type"), "text/event-stream");
  auto line = (*opened)->ReadLine();
  // Two checks: that the read succeeded, and that it gave a line and not the end of the stream.
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "data: first");
  (*opened)->Close();
  // The proxy's handler may still be waiting for more from the cloud. Stopping the fake first ends
  // that wait before the server is stopped.
  fake.Stop();
  server.Stop();
}

TEST_F(CloudProxyTest, TheMachinesAccountChangesOnlyWithALocalSession) {
  // The refresh token is derived from the access token, so one expected value checks both. The
  // token_version of 4 is there to be ignored, and an empty account leaves account_id out
  // altogether.
  auto reply = [](int status, const std::string& account, const std::string& token) {
    Json body = Json{{"access_token", token}, {"refresh_token", "r-" + token}, {"token_version", 4}};
    if (!account.empty()) body["account_id"] = account;
    return fixtures::JsonReply(status, body);
  };
  struct Row {
    std::string name;
    std::string path;  // under /api/v1/account
    fixtures::Reply reply;
    std::string local_token;  // "Authorization" of the page
    std::string recorded;     // afterwards ("" : no account.json)
    std::string access;       // afterwards, when recorded
    std::vector<std::string> log;
  };
  // The rows build on one another and must stay in this order. The record goes from nothing to
  // "acc-1", gets new tokens, withstands two foreign logins, a reply without an id and a
  // deactivation without a session, switches to "acc-2", survives a 201 and is removed at the end.
  const std::vector<Row> rows = {
      {"first login is recorded", "/login", reply(200, "acc-1", "a1"), "", "acc-1", "a1",
       {"账户登录/注册成功，已落盘 account_id", "acc-1"}},
      {"the same account refreshes its tokens", "/login", reply(201, "acc-1", "a1b"), "", "acc-1", "a1b", {}},
      {"another account without a local session", "/login", reply(200, "acc-2", "a2"), "", "acc-1", "a1b",
       {"未改写 account.json", "acc-2", "acc-1"}},
      {"another account with a forged session", "/signup", reply(200, "acc-2", "a2"), "Bearer forged", "acc-1",
       "a1b", {"未改写 account.json", "acc-2", "acc-1"}},
      {"a reply without account_id", "/login", reply(200, "", "a3"), "", "acc-1", "a1b",
       {"登录/注册响应缺少 account_id，跳过 account.json 落盘", "/api/v1/account/login"}},
      {"deactivation without a session keeps it", "/deactivate", reply(200, "", ""), "", "acc-1", "a1b",
       {"注销请求未携带本机访问令牌，保留 account.json", "acc-1"}},
      {"switch with a valid local session", "/signup", reply(201, "acc-2", "a2"), "local", "acc-2", "a2", {}},
      {"a 201 deactivation keeps it", "/deactivate", reply(201, "", ""), "local", "acc-2", "a2", {}},
      {"deactivation with a session removes it", "/deactivate", reply(200, "", ""), "local", "", "",
       {"R6 注销清理：已清除本地账户身份"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Registered anew for each row, because several rows use the same path with different replies.
    fake.Service().On("POST", "/api/v1/account" + row.path, row.reply);
    net::Header h{{"Content-Type", "application/json"}};
    // "local" stands for a freshly signed token; other non-empty text is sent as it is, which is
    // how the forged one gets through to the check.
    if (row.local_token == "local") {
      h.Set("Authorization", LocalToken("acc-1"));
    } else if (!row.local_token.empty()) {
      h.Set("Authorization", row.local_token);
    }
    auto a = Send("POST", "/api/v1/account" + row.path, h, R"({"username":"u","password":"p"})");
    // The page always gets the cloud's answer.
    EXPECT_EQ(a.status, row.reply.status);
    // Compared in every row, also where the record is left alone: refusing to record must not
    // change what the page sees.
    EXPECT_EQ(a.body, row.reply.body);
    EXPECT_EQ(Recorded(), row.recorded);
    if (!row.recorded.empty()) {
      auto stored = store->LoadAccount();
      ASSERT_TRUE(stored && stored->has_value());
      EXPECT_EQ((*stored)->access_token, row.access);
      EXPECT_EQ((*stored)->refresh_token, "r-" + row.access);
      // The reply carried 4, but the version is not among the fields taken from it, so the stored
      // account keeps zero.
      EXPECT_EQ((*stored)->token_version, 0);
    }
    if (!row.log.empty()) {
      std::vector<std::string_view> parts(row.log.begin(), row.log.end());
      bool found = false;
      // A row passes when a single log line holds all its parts, so the message and the account
      // ids must stand together. Rows with an empty list skip this.
      for (const auto& line : cap->Lines()) {
        bool all = true;
        for (auto p : parts) all = all && Contains(line, p);
        found = found || all;
      }
      EXPECT_TRUE(found) << "log lacks: " << row.log.front();
    }
  }

  // Without a store nothing is written and the deactivation says why.
  clearLocalIdentityOnDeactivate(nullptr, log);
  // Called directly, since the routes of this fixture are mounted with a store.
  EXPECT_TRUE(cap->Contains("本地存储未初始化，跳过注销清理（R6）"));
}

// The four refusals take different exits: an empty body, JSON that is not an object, an empty id,
// and an id of the wrong type.
TEST(ParseHubAccountAuthResponse, NeedsAnObjectWithAnAccountID) {
  EXPECT_FALSE(parseHubAccountAuthResponse(""));
  EXPECT_FALSE(parseHubAccountAuthResponse("[]"));
  EXPECT_FALSE(parseHubAccountAuthResponse(R"({"account_id":""})"));
  EXPECT_FALSE(parseHubAccountAuthResponse(R"({"account_id":7})"));
  // The unknown key "x" must not spoil the reply, so the cloud can add fields without breaking the
  // login.
  auto got = parseHubAccountAuthResponse(
      R"({"account_id":"a","username":"u","email":"e","email_verified":true,"access_token":"t","refresh_token":"r","x":1})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->account_id, "a");
  EXPECT_TRUE(got->email_verified);
  EXPECT_EQ(got->refresh_token, "r");
  // The parser does not stamp a time; the field stays at its default.
  EXPECT_TRUE(got->saved_at.IsZero());
}

}  // namespace
}  // namespace tovarin::app
