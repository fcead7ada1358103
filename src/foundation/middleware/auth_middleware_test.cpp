/*
 * Drives the token guard, the ticket handlers and the rate limiters through a test engine. Fake
 * clocks let the tests reach expiry and refill by advancing time instead of waiting. Each fixture
 * registers its routes in SetUp from its own members and captures the log, so a test can compare
 * the answer a client gets with the cause that was logged. The last test checks how request values
 * become the limiter's bucket key.
 */
#include "foundation/middleware/auth_middleware.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/ratelimit.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "net/testing.hpp"

namespace tovarin::middleware {
namespace {

using namespace std::chrono_literals;

// Blocks a single token id, which a test may set after the routes exist because the guard holds
// the same object. While the field is empty nothing is blocked, as the guard does not ask about an
// empty id.
class BlockOne : public TokenBlocklistChecker {
 public:
  bool IsBlocked(const Context&, const std::string& jti) override { return jti == blocked; }
  std::string blocked;
};

// Answers the identity the token check left on the request and in the
// call context.
void EchoIdentity(net::Request& c) {
  const Context ctx = c.Context();
  // The ctx_ fields are read from the call context and the other identity fields from the request
  // values, so a guard that filled only one of the two places would show up in the answer.
  c.JSON(200, Json{{"user_id", GetUserID(c)},
                   {"tenant_id", GetTenantID(c)},
                   {"account_id", GetAccountID(c)},
                   {"role", c.GetString("role")},
                   {"jti", c.GetString("jti")},
                   {"ctx_user", UserIDFromContext(ctx)},
                   {"ctx_tenant", TenantIDFromContext(ctx)},
                   {"ctx_account", AccountIDFromContext(ctx)},
                   {"ctx_role", RoleFromContext(ctx)},
                   {"query", c.RawQuery()}});
}

// The members are initialized in declaration order before SetUp runs, and that order matters: the
// capture precedes the logger that writes to it, and the clock precedes the token service and the
// ticket store that read it. Moving one of these lines could hand a null pointer to the next.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e.Use(RequestID, Logger, Recovery, SecurityHeaders);
    auto guard = AuthRequiredWithBlocklist(jwt, blocklist);
    e.GET("/api/v1/chat", guard, EchoIdentity);
    e.GET("/api/v1/files/*path", guard, EchoIdentity);
    e.GET("/api/v1/chat/conversations/:id/artifacts/:aid/download", guard, EchoIdentity);
    // This route differs from the one above only in the missing /download, which takes it off the
    // query-token list.
    e.GET("/api/v1/chat/conversations/:id/artifacts/:aid", guard, EchoIdentity);
    e.GET("/ws", guard, EchoIdentity);
    // Issuing a ticket needs an access token, while the browser route below accepts the ticket
    // alone. Both are given the same store, or an issued ticket would be unknown there.
    e.POST("/api/v4/auth/ws-ticket", guard, WSTicketIssueHandlerFor(tickets));
    e.GET("/api/v4/browser/cast", WSTicketAuthFor(tickets), [](net::Request& c) {
      c.JSON(200, Json{{"user_id", GetUserID(c)}});
    });
    // With a null store the handler answers 500 before it looks at the ticket, so the ticket's
    // value does not matter on this route.
    e.GET("/api/v4/desktop/events", WSTicketAuthFor(nullptr), [](net::Request& c) { c.Status(200); });
  }

  std::string Access(const std::string& role = "admin", const std::string& account = "acc-1") {
    return jwt->GenerateTokenPairForAccount("u-1", "default", role, account).value().access_token;
  }
  net::Header Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static void ExpectRefused(const net::testing::Answer& r, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, 401) << what;
    const Json body = r.JSON();
    EXPECT_EQ(body.value("code", 0), 40100) << what;
    EXPECT_EQ(body.value("message", ""), message) << what;
    // The id in the body has to equal the one in the response header, so a refusal can be traced
    // to its request even when the client sent no id.
    EXPECT_EQ(body.value("request_id", ""), r.header.Get("X-Request-ID")) << what;
  }

  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped{logging::NewCaptureLogger(cap)};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::Now());
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("loopback-secret-0123456789", clock);
  std::shared_ptr<BlockOne> blocklist = std::make_shared<BlockOne>();
  std::shared_ptr<WSTicketStore> tickets = NewWSTicketStore(clock);
  net::Engine e;

  net::testing::Answer Get(const std::string& target, net::Header header = {}) {
    return net::testing::Get(e, target, std::move(header));
  }
  net::testing::Answer Do(const std::string& method, const std::string& target, net::Header header = {}) {
    return net::testing::Serve(e, {.method = method, .target = target, .header = std::move(header)});
  }
};

TEST_F(AuthTest, ValidTokenPutsIdentityOnTheRequest) {
  const std::string token = Access();
  // The token is validated directly to learn its id, which the test cannot know in advance.
  const auto claims = jwt->ValidateAccessToken(token).value();
  // The second header spells the scheme in lower case and must be admitted just the same.
  for (const auto& header : {Bearer(token), net::Header{{"Authorization", "bearer " + token}}}) {
    auto r = Get("/api/v1/chat", header);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json b = r.JSON();
    EXPECT_EQ(b["user_id"], "u-1");
    EXPECT_EQ(b["tenant_id"], "default");
    EXPECT_EQ(b["account_id"], "acc-1");
    EXPECT_EQ(b["role"], "admin");
    EXPECT_EQ(b["jti"], claims.jti);
    EXPECT_EQ(b["ctx_user"], "u-1");
    EXPECT_EQ(b["ctx_tenant"], "default");
    EXPECT_EQ(b["ctx_account"], "acc-1");
    EXPECT_EQ(b["ctx_role"], "admin");
  }
}

TEST_F(AuthTest, RefusalsCarryTheirTexts) {
  const std::string good = Access();
  // Another secret signs the same identity with the same clock, so the signature alone makes this
  // token fail.
  auto other = auth::NewJWTService("some-other-secret-000000", clock);
  const std::string wrong_sig = other->GenerateTokenPairForAccount("u-1", "default", "admin", "").value().access_token;
  const std::string refresh = jwt->GenerateTokenPairForAccount("u-1", "default", "admin", "").value().refresh_token;
  // This token is good when issued and is used only after the clock has moved 24 hours further
  // down.
  const std::string expired = Access();

  struct Case {
    std::string name;
    net::Header header;
    std::string path;
    std::string message;
  };
  // The two query-token cases carry a good token on paths off the list. It is never read there, so
  // the answer is the one for no token at all.
  const std::vector<Case> cases = {
      {"missing", {}, "/api/v1/chat", "缺少 Authorization header 或 token 参数"},
      {"wrong scheme",
       {{"Authorization", "Token " + good}},
       "/api/v1/chat",
       "Authorization header 格式错误，应为 Bearer <token>"},
      {"no space", {{"Authorization", "Bearer"}}, "/api/v1/chat", "Authorization header 格式错误，应为 Bearer <token>"},
      {"wrong signature", Bearer(wrong_sig), "/api/v1/chat", "token 无效或已过期"},
      {"refresh token", Bearer(refresh), "/api/v1/chat", "token 无效或已过期"},
      {"garbage", Bearer("not.a.token"), "/api/v1/chat", "token 无效或已过期"},
      {"query token off the list", {}, "/api/v1/chat?token=" + good, "缺少 Authorization header 或 token 参数"},
      {"artifact without /download",
       {},
       "/api/v1/chat/conversations/c1/artifacts/a1?token=" + good,
       "缺少 Authorization header 或 token 参数"},
  };
  for (const auto& c : cases) ExpectRefused(Get(c.path, c.header), c.message, c.name);
  // The client saw only the general text for the refresh token; the exact cause must be in the
  // log.
  EXPECT_FALSE(cap->Find({"token 验证失败", "WARN", "token 类型错误，不接受 refresh token"}).empty());

  clock->Advance(24h);
  ExpectRefused(Get("/api/v1/chat", Bearer(expired)), "token 无效或已过期", "expired");
  EXPECT_FALSE(cap->Find({"token 验证失败", "expired"}).empty());
}

TEST_F(AuthTest, QueryTokenOnlyOnWhitelistedPaths) {
  const std::string token = Access();
  // These paths go through the engine and the guard, whereas the table below asks the path rule
  // directly and so can include paths that have no route.
  for (const std::string path :
       {"/ws", "/api/v1/files/a/b.txt", "/api/v1/chat/conversations/c1/artifacts/a1/download"}) {
    auto r = Get(path + "?token=" + token);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }

  // The false entries sit at the edges of the rule: /wsx lacks the slash after /ws, /api/v1/files
  // lacks the slash that ends its prefix, and /api/v1/sandbox/file is matched whole, so nothing
  // may follow it.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/ws", true},
      {"/ws/extra", true},
      {"/wsx", false},
      {"/api/v1/files/x", true},
      {"/api/v1/files", false},
      {"/api/v1/chat/conversations/c/artifacts/a/download", true},
      {"/api/v1/chat/conversations/c/artifacts/a", false},
      {"/api/v1/chat/conversations/c/download", false},
      {"/api/v1/sandbox/file", true},
      {"/api/v1/sandbox/file/x", false},
      {"/api/v1/uploads/u1", true},
      {"/api/v1/chat", false},
  };
  for (const auto& [path, want] : paths) EXPECT_EQ(isQueryTokenPath(path), want) << path;
}

TEST_F(AuthTest, BlockedTokenIsRefused) {
  const std::string token = Access();
  blocklist->blocked = jwt->ValidateAccessToken(token).value().jti;
  ExpectRefused(Get("/api/v1/chat", Bearer(token)), "token 已失效，请重新登录", "blocked");
  // The log entry names the token id and the user, which the answer to the client leaves out.
  EXPECT_EQ(cap->Find({"token 已被加入黑名单（已登出）", blocklist->blocked, "\"user_id\":\"u-1\""}).size(), 1u);
  // A second token of the same user has an id of its own and is still admitted: the block falls on
  // one token, not on the user.
  EXPECT_EQ(Get("/api/v1/chat", Bearer(Access())).status, 200);
}

TEST_F(AuthTest, TicketWorksOnce) {
  // The guard in front of the issuing route refuses here, before the store is asked for a ticket.
  ExpectRefused(Do("POST", "/api/v4/auth/ws-ticket"), "缺少 Authorization header 或 token 参数", "no token");

  // The fake clock stands still between calls, so the expiry can be compared exactly with this
  // time plus 60 seconds.
  const Time issued = clock->Now();
  auto r = Do("POST", "/api/v4/auth/ws-ticket", Bearer(Access()));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.JSON();
  EXPECT_EQ(body["code"], 0);
  const Json data = body["data"];
  const std::string ticket = data.value("ticket", "");
  // The store draws 32 random bytes, and each is written as two hex digits.
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(data["expires_in"], 60);
  EXPECT_EQ(data["expire_at"], FormatRFC3339(issued.Add(60s).UTC()));
  EXPECT_EQ(data.value("expire_at", "").back(), 'Z');

  ExpectRefused(Get("/api/v4/browser/cast"),
                "缺少 WS 票据：请先 POST /api/v4/auth/ws-ticket 换取 ticket，再以 ?ticket= 建连", "no ticket");
  auto first = Get("/api/v4/browser/cast?ticket=" + ticket);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.JSON()["user_id"], "");  // a ticket carries no identity
  // The first use erased the ticket, so the repeat fails although its 60 seconds have not passed.
  ExpectRefused(Get("/api/v4/browser/cast?ticket=" + ticket), "WS 票据无效、已过期或已被使用（票据一次性，用完即焚）",
                "second use");

  // At 61 seconds the ticket is one second past its lifetime. No other ticket is issued in
  // between, so no sweep removes it and the refusal comes from the expiry check in Consume.
  auto late = tickets->Issue().first;
  clock->Advance(61s);
  ExpectRefused(Get("/api/v4/browser/cast?ticket=" + late), "WS 票据无效、已过期或已被使用（票据一次性，用完即焚）",
                "expired");

  auto none = Get("/api/v4/desktop/events?ticket=x");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.JSON().value("code", 0), 50001);
  EXPECT_EQ(none.JSON().value("message", ""), "WS 票据服务未初始化");
}

// The three limiters share one fake clock, so spent calls come back only when a test advances it.
class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e.Use(RequestID, Logger, Recovery, SecurityHeaders);
    auto ok = [](net::Request& c) { c.JSON(200, Json{{"ok", true}}); };
    e.POST("/api/v1/auth/login", login->Handler(), ok);
    e.POST("/api/v1/auth/refresh", refresh->Handler(), ok);
    // The limiter is listed before the token guard, so a request over the limit is refused without
    // its token being checked.
    auto chat = e.Group("/api/v1/chat", chat_limiter->Handler(), AuthRequired(jwt));
    chat.POST("", ok);
  }

  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped{logging::NewCaptureLogger(cap)};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("loopback-secret-0123456789");
  std::shared_ptr<RateLimiter> login = NewLoginRateLimiter(std::nullopt, clock);
  std::shared_ptr<RateLimiter> refresh = NewRefreshRateLimiter(std::nullopt, clock);
  std::shared_ptr<RateLimiter> chat_limiter = NewChatRateLimiter(std::nullopt, clock);
  net::Engine e;

  net::testing::Answer Get(const std::string& target, net::Header header = {}) {
    return net::testing::Get(e, target, std::move(header));
  }
  net::testing::Answer Do(const std::string& method, const std::string& target, net::Header header = {}) {
    return net::testing::Serve(e, {.method = method, .target = target, .header = std::move(header)});
  }
};

TEST_F(RateLimitTest, BurstPlusOneIsRefusedUntilRefill) {
  for (int i = 0; i < 5; ++i) {
    // A forged forwarding header from an untrusted peer changes nothing.
    net::Header h{{"X-Forwarded-For", "198.51.100." + std::to_string(i)}, {"X-Real-IP", "198.51.100.99"}};
    ASSERT_EQ(Do("POST", "/api/v1/auth/login", h).status, 200) << i;
  }
  // The clock has not moved, so the sixth call finds the burst of five used up. If the forwarding
  // headers counted, the earlier calls would have used other buckets and this one, sent without
  // them, would pass.
  auto refused = Do("POST", "/api/v1/auth/login", {{"X-Request-ID", "rl-1"}});
  EXPECT_EQ(refused.status, 429);
  const Json body = refused.JSON();
  EXPECT_EQ(body.value("code", 0), 42900);
  EXPECT_EQ(body.value("message", ""), "请求过于频繁，请稍后重试");
  EXPECT_EQ(body.value("request_id", ""), "rl-1");
  // SecurityHeaders is installed for the whole engine ahead of the limiter, so a refusal carries
  // its headers too.
  EXPECT_EQ(refused.header.Get("X-Frame-Options"), "DENY");
  // "key" names a credential to the logger, so the bucket key is masked.
  EXPECT_EQ(cap->Find({"请求被限流", "\"key\":\"***\"", "rl-1"}).size(), 1u);
  EXPECT_EQ(cap->Find({"请求处理失败", "rl-1", "\"status\":429"}).size(), 1u);

  // Another instance keeps its own buckets.
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh").status, 200);

  // 200 ms bring back one call and no more: the next login passes and the one after it is refused.
  clock->Advance(200ms);
  EXPECT_EQ(Do("POST", "/api/v1/auth/login").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/auth/login").status, 429);
}

TEST_F(RateLimitTest, ChatLimitComesBeforeTheTokenCheck) {
  const std::string token = jwt->GenerateTokenPairForAccount("u-1", "default", "user", "").value().access_token;
  const std::string other = jwt->GenerateTokenPairForAccount("u-2", "default", "user", "").value().access_token;
  // Two users take turns, 15 calls each, and still use up one limit of 30. The limiter runs before
  // the guard has set an identity, so it cannot tell them apart.
  for (int i = 0; i < 30; ++i) {
    net::Header h{{"Authorization", "Bearer " + (i % 2 ? token : other)}};
    ASSERT_EQ(Do("POST", "/api/v1/chat", h).status, 200) << i;
  }
  EXPECT_EQ(Do("POST", "/api/v1/chat", {{"Authorization", "Bearer " + token}}).status, 429);
  EXPECT_EQ(Do("POST", "/api/v1/chat").status, 429);  // no token: refused by the limiter first
}

TEST(RateLimitKey, FromRequestValues) {
  net::Engine e;
  // The handler sets the identity values itself, in place of the guard, and answers with the key
  // made from them.
  e.GET("/key", [](net::Request& c) {
    if (auto u = c.Query("u"); !u.empty()) c.Set("user_id", u);
    if (auto a = c.Query("a"); !a.empty()) c.Set("account_id", a);
    c.String(200, extractKey(c));
  });
  auto Get = [&](const std::string& target) { return net::testing::Get(e, target); };
  // An account counts only together with a user. With both, the key holds the two, so the same
  // user id under two accounts gets two buckets; an account alone falls back to the address, as a
  // request without identity does.
  EXPECT_EQ(Get("/key").body, "ip:127.0.0.1");
  EXPECT_EQ(Get("/key?u=u1").body, "user:u1");
  EXPECT_EQ(Get("/key?u=u1&a=acc").body, "user:acc:u1");
  EXPECT_EQ(Get("/key?a=acc").body, "ip:127.0.0.1");
}

}  // namespace
}  // namespace tovarin::middleware
