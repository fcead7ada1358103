/*
 * Exercises the cloud client against a fake service that records the requests it gets, and checks
 * both what goes out and how answers and failures come back. The fixture points the environment at
 * the fake, builds the client through its factory and scripts a catch-all success; tests then
 * script narrower replies or read the captured requests. Captures add up over a test, so a request
 * count is a running total, and the table of calls therefore starts a new fake for each row.
 * Stopping the fake turns later calls into transport failures, so the tests that do this do it
 * last.
 */
#include "cloud/cloudaccount/hub_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_hub_account.hpp"

namespace tovarin::cloud::cloudaccount {
namespace {

using fixtures::Captured;
using fixtures::FakeHubAccount;

class HubClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use hub without checking it
  // for null.
  void SetUp() override {
    // The extra slashes are there for the client to strip; left in, they would end up in front of
    // each path.
    env.Set("TOVARIN_HUB_URL", fake.URL() + "///");
    env.Set("TOVARIN_HUB_API_KEY", "install-key");
    // The factory reads the environment, so both variables must be set before this call.
    auto made = NewHubClientWithLogger(std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    hub = *made;
    // Every other route answers an empty object unless a test scripts it.
    for (const char* method : {"GET", "POST"}) {
      // The reply has to be a JSON object: an empty 2xx body counts as a decoding failure, while
      // {} decodes to a response with default values.
      fake.Service().On(method, "/api/*", fixtures::JsonReply(200, Json::object()));
    }
  }

  // The one request the call sent (fails the test when it sent another number).
  std::optional<Captured> OnlyRequest() {
    // ASSERT macros cannot be used in a function that returns a value, so EXPECT records the
    // failure and the early return keeps front() away from an empty list.
    auto all = fake.Service().Requests();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1) return std::nullopt;
    return all.front();
  }

  // Members are destroyed in reverse order: the client goes first, then the fake it talks to, then
  // the environment settings.
  ScopedEnv env;
  FakeHubAccount fake;
  std::shared_ptr<HubClient> hub;
};

TEST_F(HubClientTest, EachCallSendsItsMethodPathQueryHeadersAndBody) {
  const Context ctx = Context::Background();
  struct Row {
    std::string name;
    // Takes the client as a parameter because each row runs against its own client, not the
    // fixture's hub.
    std::function<Status(const HubClient&)> call;
    std::string method, path, query;
    std::string body;  // compact JSON; "" for none
    std::optional<std::string> auth;
  };
  // Reduces the differing Result types to a Status so that all rows fit one function type; the
  // decoded response is dropped and only success counts.
  auto st = [](const auto& r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // The lambdas hold ctx and st by reference, which works because they run inside this test. In
  // the search rows a max_results of 0 becomes 5, 50 is cut to 20 and 7 goes out unchanged.
  const std::vector<Row> rows = {
      {"signup", [&](const HubClient& h) { return st(h.Signup(ctx, {.username = "u", .password = "p", .email = "e@x"})); },
       "POST", "/api/v1/account/signup", "", R"({"username":"u","password":"p","email":"e@x"})", std::nullopt},
      {"login", [&](const HubClient& h) { return st(h.Login(ctx, {.username = "u", .password = "p"})); }, "POST",
       "/api/v1/account/login", "", R"({"username":"u","password":"p"})", std::nullopt},
      {"refresh", [&](const HubClient& h) { return st(h.RefreshAccountToken(ctx, "r1")); }, "POST",
       "/api/v1/account/refresh", "", R"({"refresh_token":"r1"})", std::nullopt},
      {"ads, bare token", [&](const HubClient& h) { return st(h.GetActiveAdvertisements(ctx, "web", "tok")); }, "GET",
       "/api/v1/advertisements/active", "platform=web", "", "Bearer tok"},
      {"transactions, limit 0", [&](const HubClient& h) {
         // The limit of 0 becomes 200, the empty end date leaves its parameter out, acc-1 appears
         // nowhere, and the empty token means no Authorization header.
         return st(h.GetTransactions(ctx, "acc-1", "2026-01-01", "", 0, ""));
       }, "GET", "/api/v1/account/transactions", "limit=200&start_date=2026-01-01", "", std::nullopt},
      {"paged, limit 0 offset -5 end only, prefixed token", [&](const HubClient& h) {
         // Here 0 becomes 30 and -5 becomes 0, the empty type and start date are left out, and a
         // token that already starts with "Bearer " gets no second prefix.
         return st(h.GetTransactionsPaged(ctx, "acc-1", "", "", "2026-02-01", 0, -5, "Bearer x"));
       }, "GET", "/api/v1/account/transactions", "limit=30&offset=0&end_date=2026-02-01", "", "Bearer x"},
      {"paged, values escaped", [&](const HubClient& h) {
         // Escaping turns the blank into "+" and the "&" and "=" inside the date into %26 and %3D,
         // so a value cannot add a second limit parameter.
         return st(h.GetTransactionsPaged(ctx, "", "a b", "2026-01-01&limit=1", "", 7, 3, ""));
       }, "GET", "/api/v1/account/transactions", "limit=7&offset=3&type=a+b&start_date=2026-01-01%26limit%3D1", "",
       std::nullopt},
      {"share", [&](const HubClient& h) { return st(h.ShareCreate(ctx, "daily", {{"k", 1}})); }, "POST",
       "/api/v1/share/factory", "", R"({"share_type":"daily","context":{"k":1}})", std::nullopt},
      {"chat usage, lower-case bearer", [&](const HubClient& h) {
         // The prefix check is case-sensitive: "bearer t" does not count as prefixed and is sent
         // as "Bearer bearer t". No owner store is set on this client, so acc-1 passes the
         // ownership check.
         return st(h.GetChatUsage(ctx, "acc-1", "2026-01-01", "2026-01-31", "bearer t"));
       }, "GET", "/api/v1/account/chat-usage", "account_id=acc-1&start_date=2026-01-01&end_date=2026-01-31", "",
       "Bearer bearer t"},
      {"search 0", [&](const HubClient& h) { return st(h.SearchPaid(ctx, "", "acc-1", "q", 0, "rid")); }, "POST",
       "/api/v1/search", "", R"({"account_id":"acc-1","query":"q","max_results":5,"request_id":"rid"})", std::nullopt},
      {"search 50", [&](const HubClient& h) { return st(h.SearchPaid(ctx, "t", "a", "q", 50, "")); }, "POST",
       "/api/v1/search", "", R"({"account_id":"a","query":"q","max_results":20,"request_id":""})", "Bearer t"},
      {"search 7", [&](const HubClient& h) { return st(h.SearchPaid(ctx, "t", "a", "q", 7, "")); }, "POST",
       "/api/v1/search", "", R"({"account_id":"a","query":"q","max_results":7,"request_id":""})", "Bearer t"},
  };
  // A fresh fake per row keeps each capture alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHubAccount one;
    for (const char* method : {"GET", "POST"}) one.Service().On(method, "/api/*", fixtures::JsonReply(200, Json::object()));
    // Built with the constructor directly, without SetClientVersion, so the version checked below
    // is the one the client starts with.
    HubClient client(one.URL(), "install-key", std::nullopt);
    // A failing ASSERT leaves the whole test, so the rows after the failing one are not run.
    ASSERT_TRUE(row.call(client));
    auto all = one.Service().Requests();
    ASSERT_EQ(all.size(), 1u);
    const Captured& got = all.front();
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(got.path, row.path);
    EXPECT_EQ(got.raw_query, row.query);
    EXPECT_EQ(got.body, row.body);
    EXPECT_EQ(got.header.Lookup("Authorization"), row.auth);
    // The fixed headers, in their order, on every call (bodiless ones too).
    std::vector<std::string> order;
    // Collects the known headers in the order received, under one spelling whatever their case.
    // Others, such as Host, are ignored; a header sent twice would appear twice and fail the
    // comparison.
    for (const auto& [k, v] : got.header) {
      for (const char* name : {"X-API-Key", "Content-Type", "Accept", "X-Client-Version", "Authorization"}) {
        if (net::HeaderNameEqual(k, name)) order.push_back(name);
      }
    }
    std::vector<std::string> want = {"X-API-Key", "Content-Type", "Accept", "X-Client-Version"};
    if (row.auth) want.push_back("Authorization");
    EXPECT_EQ(order, want);
    EXPECT_EQ(got.header.Get("X-API-Key"), "install-key");
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.header.Get("Accept"), "application/json");
    EXPECT_EQ(got.header.Get("X-Client-Version"), client.ClientVersion());
    // An empty version is not sent at all, so the equality above means something only when the
    // version is not empty.
    EXPECT_FALSE(client.ClientVersion().empty());
  }
}

TEST_F(HubClientTest, TrailingSlashesGoAndExtraHeadersReplaceByName) {
  EXPECT_EQ(hub->BaseURL(), fake.URL());
  EXPECT_EQ(hub->APIKey(), "install-key");
  hub->SetClientVersion("  9.9.9 \n");
  EXPECT_EQ(hub->ClientVersion(), "9.9.9");

  // Lower-case names that clash with two headers the client sets itself, from "tok" and from
  // version 9.9.9.
  const net::Header extra = {{"authorization", "Custom abc"}, {"x-client-version", "other"}};
  // With null for both request and decode, no body is sent and the 2xx answer is not read. The
  // path may already carry a query.
  ASSERT_TRUE(hub->doJSONWithHeaders(Context::Background(), "GET", "/api/v1/search?x=1", nullptr, nullptr, "tok",
                                     &extra));
  auto got = OnlyRequest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/api/v1/search");
  // Comparing the full list of values shows that the header was replaced; an appended one would
  // give two entries.
  EXPECT_EQ(got->header.Values("Authorization"), std::vector<std::string>{"Custom abc"});
  EXPECT_EQ(got->header.Values("X-Client-Version"), std::vector<std::string>{"other"});
}

TEST_F(HubClientTest, FailuresKeepTheStatusInTheMessage) {
  const Context ctx = Context::Background();
  struct Row {
    std::string name;
    fixtures::Reply reply;
    std::string message;  // exact, or the prefix when prefix_only
    bool prefix_only;
    bool unauthorized, rate_limited;
  };
  // The classifiers read only the message text, so a 400 whose detail holds 42900 still counts as
  // rate-limited. An empty detail and a body that is not JSON both fall back to the whole body.
  // The last row matches by prefix because parser text stands in the middle of its message.
  const std::vector<Row> rows = {
      {"401 with detail", fixtures::JsonReply(401, Json{{"detail", "token expired"}}),
       "get chat usage: HTTP 401: token expired", false, true, false},
      {"42900 in a 400", fixtures::JsonReply(400, Json{{"detail", "code 42900: slow down"}}),
       "get chat usage: HTTP 400: code 42900: slow down", false, false, true},
      {"any 429", fixtures::TextReply(429, "busy"), "get chat usage: HTTP 429: busy", false, false, true},
      {"502 not JSON", fixtures::TextReply(502, "<html>bad gateway</html>"),
       "get chat usage: HTTP 502: <html>bad gateway</html>", false, false, false},
      {"empty detail: whole body", fixtures::JsonReply(500, Json{{"detail", ""}}),
       R"(get chat usage: HTTP 500: {"detail":""})", false, false, false},
      {"empty 2xx body", fixtures::TextReply(200, ""), "get chat usage: 解析响应体失败: ", true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows script the same route again and again, so the loop depends on the newest reply winning
    // over the previous row's and over the catch-all.
    fake.Service().On("GET", "/api/v1/account/chat-usage", row.reply);
    auto r = hub->GetChatUsage(ctx, "", "", "", "t");
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    if (row.prefix_only) {
      EXPECT_TRUE(msg.starts_with(row.message)) << msg;
      EXPECT_TRUE(msg.ends_with("(body=)")) << msg;
    } else {
      EXPECT_EQ(msg, row.message);
    }
    EXPECT_EQ(IsUnauthorizedError(r.error()), row.unauthorized);
    EXPECT_EQ(IsRateLimitError(r.error()), row.rate_limited);
  }
  // A default-constructed error carries neither marker, so both classifiers must answer false.
  EXPECT_FALSE(IsUnauthorizedError(Error()));
  EXPECT_FALSE(IsRateLimitError(Error()));

  fake.Stop();
  auto down = hub->Login(ctx, {});
  ASSERT_FALSE(down);
  // A transport failure keeps the "login: " prefix of the call but carries no status.
  EXPECT_TRUE(down.error().message().starts_with("login: HTTP 请求失败: ")) << down.error().message();
}

TEST_F(HubClientTest, ChatUsageOfAnotherAccountIsRefusedBeforeAnythingIsSent) {
  testutil::TempDir home;
  auto store = std::make_shared<LocalStore>(home.path().string());
  hub->SetOwnerStore(store);
  const Context ctx = Context::Background();

  // No recorded account: sent.
  ASSERT_TRUE(hub->GetChatUsage(ctx, "acc-2", "", "", "t"));
  // Written after the store was created and already asked once; the refusal below shows that the
  // recorded id is looked up at the time of the call, not fixed at construction.
  home.Write("account.json", R"({"account_id":"acc-1"})");
  // The recorded account and an empty id: sent.
  ASSERT_TRUE(hub->GetChatUsage(ctx, "acc-1", "", "", "t"));
  ASSERT_TRUE(hub->GetChatUsage(ctx, "", "", "", "t"));
  EXPECT_EQ(fake.Service().Requests().size(), 3u);

  // The same acc-2 that went through while no account was recorded.
  auto refused = hub->GetChatUsage(ctx, "acc-2", "", "", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "归属校验失败: 账户 acc-2 不属于本机账户 acc-1，已拒绝调用 Hub");
  EXPECT_EQ(fake.Service().Requests().size(), 3u);
}

TEST_F(HubClientTest, ResolveAccountSendsTheBareTokenAndReadsTheId) {
  fake.Accept("Bearer tok", "acc-1");  // the token as given, prefix and all
  auto id = hub->ResolveAccount(Context::Background(), "Bearer tok");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "acc-1");
  auto req = fake.Last();
  ASSERT_TRUE(req);
  // This call adds its prefix unconditionally, unlike the calls above that leave an already
  // prefixed token alone.
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer Bearer tok");
  EXPECT_EQ(req->header.Get("Accept"), "application/json");
  EXPECT_FALSE(req->header.Get("X-Client-Version").empty());
  // This call goes without the installation key and the Content-Type that the other calls send
  // even when they have no body.
  EXPECT_FALSE(req->header.Has("X-API-Key"));
  EXPECT_FALSE(req->header.Has("Content-Type"));

  auto rejected = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(rejected.has_value());
  // The message holds the raw body, not its detail field, and no call name in front; the request
  // core would have given "HTTP 401: invalid token".
  EXPECT_EQ(rejected.error().message(), R"(HTTP 401: {"detail":"invalid token"})");

  fake.Raw("not json");
  auto garbled = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().message().starts_with("解析响应失败: ")) << garbled.error().message();

  fake.Raw("{}");
  // An answer without an id is a success with an empty string, so callers have to test for empty
  // themselves.
  auto empty = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  fake.Stop();
  auto down = hub->ResolveAccount(Context::Background(), "nope");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("HTTP 请求失败: ")) << down.error().message();
}

TEST(HubClientConstruction, ReadsTheEnvironment) {
  auto capture = std::make_shared<logging::LogCapture>();
  {
    ScopedEnv env;
    env.Set("TOVARIN_HUB_URL", std::nullopt);
    env.Set("TOVARIN_HUB_API_KEY", std::nullopt);
    // Used only because TOVARIN_HUB_API_KEY is unset above; that variable comes first.
    env.Set("HUB_API_KEY", "fallback-key");
    auto hub = NewHubClientWithLogger(logging::NewCaptureLogger(capture));
    ASSERT_TRUE(hub.has_value());
    EXPECT_EQ((*hub)->BaseURL(), DefaultHubBaseURL());
    EXPECT_EQ(HubBaseURL(), DefaultHubBaseURL());
    EXPECT_EQ((*hub)->APIKey(), "fallback-key");
    EXPECT_EQ(capture->Find({"未设置 TOVARIN_HUB_URL，使用内置默认地址", std::string(DefaultHubBaseURL())}).size(), 1u);
  }
  {
    // The blank in the host makes the address fail to parse, which yields an error instead of a
    // client.
    ScopedEnv env("TOVARIN_HUB_URL", "http://bad host");
    auto hub = NewHubClientWithLogger(std::nullopt);
    ASSERT_FALSE(hub.has_value());
    EXPECT_TRUE(hub.error().message().starts_with("invalid TOVARIN_HUB_URL: ")) << hub.error().message();
  }
  {
    // "/" leaves an empty address: a client the proxies report as not configured.
    ScopedEnv env("TOVARIN_HUB_URL", "/");
    // "/" counts as set, so the default address does not step in, and the empty rest is not a
    // parse error.
    auto hub = NewHubClientWithLogger(std::nullopt);
    ASSERT_TRUE(hub.has_value());
    EXPECT_EQ((*hub)->BaseURL(), "");
  }
}

}  // namespace
}  // namespace tovarin::cloud::cloudaccount
