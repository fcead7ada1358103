/*
 * Runs the sign-in routes in process against a fake cloud account service and a temporary account
 * store. The SignIn rig records "acc-1" as the machine's account, and tests then change one side:
 * the token sent, the presence of the client, or the recorded account. Failures are checked for
 * status, code and message, and captured logs tell apart refusals that look alike to the client.
 * Successful logins are followed through to the token's claims and the identity route.
 */
#include "app/auth_login.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "fixtures/fake_hub_account.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

namespace t = net::testing;

// Calling it again replaces the record, which is how a test changes the machine's account midway.
// The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
void RecordMachineAccount(const testutil::TempDir& home, const std::string& account_id) {
  home.Write("account.json", R"({"account_id":")" + account_id +
                                 R"(","username":"u","email":"","email_verified":false,"access_token":"",)"
                                 R"("refresh_token":"","token_version":0,"saved_at":"2026-01-02T03:04:05+08:00"})");
}

// The sign-in routes over a loopback cloud service that knows two tokens:
// "tok-mine" (this machine's account "acc-1") and "tok-other" ("acc-2").
struct SignIn {
  explicit SignIn(bool with_hub = true) {
    fake.Accept("tok-mine", "acc-1");
    fake.Accept("tok-other", "acc-2");
    // This token resolves successfully to an empty account, which reaches the handler's empty
    // check rather than its lookup failure.
    fake.Accept("tok-empty", "");
    RecordMachineAccount(home, "acc-1");
    std::shared_ptr<cloud::cloudaccount::HubClient> hub;
    if (with_hub) {
      // The variable is set only within this block, so the client has to be created inside it to
      // get the fake service's address.
      ScopedEnv env("TOVARIN_HUB_URL", fake.URL());
      hub = *cloud::cloudaccount::NewHubClientWithLogger(std::nullopt);
      hub->SetOwnerStore(std::make_shared<cloud::cloudaccount::LocalStore>(home.path().string()));
    }
    auto log = logging::NewCaptureLogger(capture);
    // Installed ahead of the routes because ExpectFailure requires a request id in each failure
    // body.
    engine.Use(middleware::RequestID);
    // With this limit an oversized body is reported by the handler's own decoding step, so it gets
    // the 400 answer with the handler's message prefix.
    engine.POST("/api/v1/auth/login", net::BodyLimitAnsweredByHandler(kAuthBodyLimit), LoginHandler(hub, jwt, log));
    engine.POST("/api/v1/auth/refresh", net::BodyLimitAnsweredByHandler(kAuthBodyLimit), RefreshHandler(hub, jwt, log));
    engine.GET("/api/v1/auth/me", middleware::AuthRequired(jwt), MeHandler);
    engine.POST("/api/v1/auth/logout", LogoutHandler);
  }
  t::Answer Post(const std::string& path, std::string body) {
    return t::Serve(engine, {.method = "POST", .target = path, .body = std::move(body)});
  }
  t::Answer Login(const std::string& hub_token) {
    // The password is deliberately a wrong one; logins that succeed with it show that it plays no
    // part.
    return Post("/api/v1/auth/login", Json{{"username", "ann"}, {"password", "wrong"}, {"hub_token", hub_token}}.dump());
  }

  fixtures::FakeHubAccount fake;
  testutil::TempDir home;
  // The handlers and the tests share this service, so a test can validate an issued token and read
  // its claims directly.
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("sign-in-secret");
  std::shared_ptr<logging::LogCapture> capture = std::make_shared<logging::LogCapture>();
  // Declared last and so destroyed first: the routes go before the fake service and the temporary
  // directory they depend on.
  net::Engine engine;
};

// Compares the message exactly, unlike the login table, and also requires that a failure carries
// no data member.
void ExpectFailure(const t::Answer& a, int status, int code, const std::string& message, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.body;
  Json j = a.JSON();
  EXPECT_EQ(j["code"], code) << what;
  EXPECT_EQ(j.value("message", ""), message) << what;
  EXPECT_FALSE(j.contains("data")) << what;
  EXPECT_FALSE(j.value("request_id", "").empty()) << what;
}

TEST(SignIn, LoginFailureTable) {
  SignIn s;
  const std::string rejected = "账户凭证无效或已过期，请重新登录";
  struct Case {
    const char* what;
    std::string body;
    int status, code;
    std::string message;  // a prefix for the decoder rows
  };
  // The oversized row wraps 1048576 characters in 16 bytes of JSON, so the body is 1048592 bytes,
  // just past the limit. The last three rows differ in cause but must give the same message.
  const Case cases[] = {
      {"malformed JSON", "{bad", 400, 40001, "请求参数格式错误: "},
      {"empty body", "", 400, 40001, "请求参数格式错误: EOF"},
      {"wrong member type", R"({"hub_token": 5})", 400, 40001, "请求参数格式错误: "},
      {"oversized body", R"({"hub_token":")" + std::string(kAuthBodyLimit, 'x') + R"("})", 400, 40001,
       "请求参数格式错误: http: request body too large"},
      {"no hub_token", R"({"username":"ann"})", 401, 40100, "缺少账户凭证（hub_token），请先登录 Hub 账户"},
      {"token the cloud rejects", R"({"hub_token":"tok-unknown"})", 401, 40100, rejected},
      {"token of an empty account", R"({"hub_token":"tok-empty"})", 401, 40100, rejected},
      {"another account's token", R"({"hub_token":"tok-other"})", 401, 40100, rejected},
  };
  for (const auto& c : cases) {
    auto a = s.Post("/api/v1/auth/login", c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.JSON()["code"], c.code) << c.what;
    EXPECT_TRUE(a.JSON().value("message", "").starts_with(c.message)) << c.what << ": " << a.body;
  }
  EXPECT_EQ(s.capture->Find({"阶段3 包A：Hub 账户解析失败，拒绝登录"}).size(), 1u);  // only the rejected token
  // Only the "tok-other" row gets as far as the account comparison; the log names both accounts
  // while the reply does not.
  EXPECT_EQ(s.capture->Find({"登录账户不是本机账户，拒绝登录", "acc-2", "acc-1"}).size(), 1u);

  // Stopped only after the table, whose rows need the service. An unreachable cloud must refuse
  // even the right account's token.
  s.fake.Stop();
  ExpectFailure(s.Login("tok-mine"), 401, 40100, rejected, "cloud unreachable");
}

TEST(SignIn, LoginWithoutCloudClientOrMachineAccount) {
  SignIn no_hub(false);
  ExpectFailure(no_hub.Login("tok-mine"), 401, 40100, "Hub 客户端不可用，无法登录", "no client");
  // Neither a token nor a client is present, so the message shows which check runs first.
  ExpectFailure(no_hub.Post("/api/v1/auth/login", "{}"), 401, 40100, "缺少账户凭证（hub_token），请先登录 Hub 账户",
                "no client, no token");

  SignIn fresh;
  // The cloud still accepts "tok-mine", so the refusal can only come from the missing local
  // record.
  std::filesystem::remove(fresh.home / "account.json");
  ExpectFailure(fresh.Login("tok-mine"), 401, 40100, "账户凭证无效或已过期，请重新登录", "no recorded account");
}

TEST(SignIn, LoginIssuesAPairForTheMachineAccount) {
  SignIn s;
  auto a = s.Login("tok-mine");
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.JSON();
  EXPECT_EQ(j["code"], 0);
  EXPECT_FALSE(j.contains("message"));
  const Json& d = j["data"];
  EXPECT_EQ(d["token_type"], "Bearer");
  EXPECT_EQ(d["expires_in"], 86400);
  // The id and account_id both come from the resolved account, while "ann" is simply what the
  // request sent.
  EXPECT_EQ(d["user"], (Json{{"id", "acc-1"},
                             {"username", "ann"},
                             {"role", "user"},
                             {"tenant_id", "default"},
                             {"account_id", "acc-1"}}));
  // Shows that the login token was forwarded to the cloud as the bearer credential.
  EXPECT_EQ(s.fake.Last()->header.Get("Authorization"), "Bearer tok-mine");
  // The reply alone would not prove whom the token belongs to, so its claims are read back.
  auto claims = s.jwt->ValidateAccessToken(d["access_token"]);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->account_id, "acc-1");
  EXPECT_EQ(claims->role, "user");

  // No username: the empty text.
  auto bare = s.Post("/api/v1/auth/login", R"({"hub_token":"tok-mine"})");
  EXPECT_EQ(bare.JSON()["data"]["user"]["username"], "");

  // The identity route: role "admin" whatever the token says.
  auto me = t::Get(s.engine, "/api/v1/auth/me", {{"Authorization", "Bearer " + d["access_token"].get<std::string>()}});
  ASSERT_EQ(me.status, 200) << me.body;
  // The ids match the token's claims, but the role differs from the "user" checked above.
  EXPECT_EQ(me.JSON()["data"], (Json{{"id", "acc-1"},
                                     {"username", "admin"},
                                     {"role", "admin"},
                                     {"tenant_id", "default"},
                                     {"account_id", "acc-1"}}));

  // Sent without an Authorization header, since logout stands outside the token middleware.
  auto out = s.Post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.JSON()["data"], (Json{{"logged_out", true}}));
}

TEST(SignIn, Refresh) {
  SignIn s;
  auto login = s.Login("tok-mine").JSON()["data"];
  const std::string refresh = login["refresh_token"];
  // Kept for the whole test: the same body succeeds twice below and must fail once the recorded
  // account changes.
  const std::string body = Json{{"refresh_token", refresh}}.dump();

  // One refresh token works twice: nothing records its use.
  for (int i = 0; i < 2; ++i) {
    auto a = s.Post("/api/v1/auth/refresh", body);
    ASSERT_EQ(a.status, 200) << i << ": " << a.body;
    EXPECT_FALSE(a.JSON()["data"].contains("user"));
    auto claims = s.jwt->ValidateAccessToken(a.JSON()["data"]["access_token"]);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->account_id, "acc-1");
  }
  const int cloud_calls = s.fake.Hits();

  ExpectFailure(s.Post("/api/v1/auth/refresh", "{bad"), 400, 40001, "缺少 refresh_token", "malformed");
  ExpectFailure(s.Post("/api/v1/auth/refresh", "{}"), 400, 40001, "缺少 refresh_token", "no token");
  // The access token is genuine and unexpired, so this row shows that the kind of token is checked
  // too.
  ExpectFailure(s.Post("/api/v1/auth/refresh", Json{{"refresh_token", login["access_token"]}}.dump()), 401, 40100,
                "refresh token 无效", "an access token");
  ExpectFailure(s.Post("/api/v1/auth/refresh", R"({"refresh_token":"a.b.c"})"), 401, 40100, "refresh token 无效",
                "garbage");

  // The machine's account changed since the token was issued.
  RecordMachineAccount(s.home, "acc-9");
  // The token still names "acc-1" while the store now says "acc-9", so a body accepted earlier is
  // refused.
  ExpectFailure(s.Post("/api/v1/auth/refresh", body), 401, 40100, "refresh token 无效", "account changed");
  EXPECT_EQ(s.capture->Find({"刷新令牌的账户不是本机账户", "acc-1", "acc-9"}).size(), 1u);
  EXPECT_EQ(s.fake.Hits(), cloud_calls);  // refresh never asks the cloud
}

}  // namespace
}  // namespace tovarin::app
