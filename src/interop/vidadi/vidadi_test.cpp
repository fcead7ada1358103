#include <gtest/gtest.h>

#include "common/env.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "interop/vidadi/vidadi.hpp"
#include "net/testing.hpp"

namespace tovarin::interop::vidadi {
namespace {

// The token counts differ from each other and from zero, so the chat test can tell input, output
// and their sum (7 + 5 = 12) apart.
llm::ChatResponse Answer() {
  llm::ChatResponse r;
  r.content = "hello";
  r.model = "m1";
  r.provider = "p1";
  r.input_tokens = 7;
  r.output_tokens = 5;
  return r;
}

class VidadiTest : public ::testing::Test {
 protected:
  // Runs before each test, so the tool registry, the webhook registry and the recorded calls start
  // afresh. The key is set first, as the routes refuse everyone without one. The tool "existing"
  // is there to be replaced by a placeholder, and the MCP endpoint is mounted beside the channel's
  // group so that a tool can be called without the service key.
  void SetUp() override {
    env.Set(kAPIKeyEnv, "service-key-1");
    models->AddChat(Answer());
    engine.Use(middleware::RequestID);
    mcp_server->Tools()->RegisterTool(
        "existing", "the original", [](const Context&, const SortedJson&) -> Result<Json> { return Json("orig"); },
        nullptr);
    router = NewRouter(mcp_server, models, logging::NewCaptureLogger(cap));
    router->RegisterRoutes(engine, middleware::AuthRequiredWithBlocklist(jwt, nullptr));
    engine.POST("/api/v1/mcp", [h = mcp::NewMCPLiteHandler(mcp_server, logging::Logger())](net::Request& c) {
      h->ServeMCP(c);
    });
  }

  // Signed by the same service that the fallback middleware checks with, which is why the channel
  // accepts it as a user's token.
  std::string Token() {
    return "Bearer " + jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
  }
  // The service key is filled in only when the caller gave neither credential. A test that brings
  // a wrong key or a token therefore sends just that, and the other tests need not mention
  // authentication.
  net::testing::Answer Call(const std::string& method, const std::string& path, const std::string& body,
                            net::Header h = {}) {
    if (h.Get(kAPIKeyHeader).empty() && h.Get("Authorization").empty()) h.Set(std::string(kAPIKeyHeader), "service-key-1");
    h.Set("Content-Type", "application/json");
    return net::testing::Serve(engine, {.method = method, .target = path, .header = h, .body = body});
  }
  net::testing::Answer Chat(const std::string& body) { return Call("POST", "/api/v1/vidadi/chat", body); }

  ScopedEnv env;
  // Shared by the fixture's router and those that some tests build themselves, so a log check
  // covers the lines of them all.
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("vidadi-test-secret-0123456789abcdef");
  std::shared_ptr<mcp::MCPServer> mcp_server = mcp::ProvideLiteMCPServer(logging::Logger());
  std::shared_ptr<fc::testing::ScriptedRouter> models = std::make_shared<fc::testing::ScriptedRouter>();
  // Kept so that a test can reach the webhook registry, which no route reads back.
  std::shared_ptr<Router> router;
  net::Engine engine;
};

// Deleting an unknown tool answers 200 and changes nothing, so the status shows the outcome of the
// authentication alone. The rows fix three rules: with no key configured, or an empty one, even a
// valid token is refused; a wrong key still lets a valid token through; and the header's name
// ignores case while the key itself does not.
TEST_F(VidadiTest, TheServiceKeyOrTheAccessTokenLetsARequestIn) {
  struct Case {
    std::optional<std::string> configured;
    net::Header header;
    int status;
    std::string message;  // of a refusal; "" when the request passes
  };
  const std::string token = Token();
  const std::vector<Case> cases = {
      {std::nullopt, {{"Authorization", token}}, 401, "VIDADI 服务间通道未配置，已拒绝访问"},
      {"", {{"X-Vidadi-API-Key", ""}}, 401, "VIDADI 服务间通道未配置，已拒绝访问"},
      {"service-key-1", {{"X-Vidadi-API-Key", "service-key-1"}}, 200, ""},
      {"service-key-1", {{"x-vidadi-api-key", "service-key-1"}}, 200, ""},
      {"service-key-1", {{"X-VIDADI-API-KEY", "service-key-1"}}, 200, ""},
      {"service-key-1", {{"X-Vidadi-API-Key", "wrong"}, {"Authorization", token}}, 200, ""},
      {"service-key-1", {{"Authorization", token}}, 200, ""},
      {"service-key-1", {{"X-Vidadi-API-Key", "SERVICE-KEY-1"}}, 401, "!vidadi"},
      {"service-key-1", {{"X-Vidadi-API-Key", "wrong"}}, 401, "!vidadi"},
  };
  for (const auto& c : cases) {
    // Changed under the mounted routes: this works only because the key is read at each request
    // and not when the routes are registered.
    env.Set(kAPIKeyEnv, c.configured);
    const auto a = Call("DELETE", "/api/v1/vidadi/mcp/nothing", "", c.header);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The marker stands for a refusal by the fallback. Both refusals are 401 with code 40100, so
    // only the absence of the channel's name in the body shows that the token check was asked and
    // gave the answer.
    if (c.message == "!vidadi") {
      // The access-token middleware's own refusal.
      EXPECT_EQ(a.JSON()["code"], 40100) << a.body;
      EXPECT_EQ(a.body.find("VIDADI"), std::string::npos) << a.body;
    } else if (!c.message.empty()) {
      EXPECT_EQ(a.JSON()["code"], 40100);
      EXPECT_EQ(a.JSON()["message"], c.message);
    }
  }
  EXPECT_TRUE(cap->Contains("VIDADI_API_KEY 未配置，服务间通道已禁用"));
}

// The token sent here is valid, but with a null fallback nothing looks at it: the service key is
// then the only way in.
TEST_F(VidadiTest, WithoutAFallbackAWrongKeyIsRefusedByTheChannel) {
  net::Engine bare;
  NewRouter(mcp_server, models, logging::Logger())->RegisterRoutes(bare, nullptr);
  const auto a = net::testing::Serve(bare, {.method = "DELETE", .target = "/api/v1/vidadi/mcp/x",
                                            .header = {{"X-Vidadi-API-Key", "wrong"}, {"Authorization", Token()}}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.JSON()["message"], "VIDADI 认证失败：服务 key 不匹配且无有效 JWT");
}

// The request asks for streaming and carries a tool, and neither may reach the model router.
TEST_F(VidadiTest, ChatCallsTheRouterOnceUnderTheHubRoute) {
  const auto a = Chat(R"({"model":"m","stream":true,"tools":[{"x":1}],
                          "messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.JSON()["code"], 0);
  // Compared as text, so the order of the keys counts too. The model is "m1" from the answer and
  // not the "m" asked for, and total_tokens is the sum 7 + 5.
  EXPECT_EQ(Dump(a.JSON()["data"]),
            R"({"content":"hello","input_tokens":7,"model":"m1","output_tokens":5,"provider":"p1","total_tokens":12})");
  const auto calls = models->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].stream);
  EXPECT_EQ(calls[0].route, "hub");
  const auto& sent = calls[0].request;
  EXPECT_EQ(sent.model, "m");
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages[1].role, "user");
  EXPECT_EQ(sent.messages[1].content, "u");
  EXPECT_TRUE(sent.tools.empty());
  // The channel has no field for a token limit, so the request goes on with 0.
  EXPECT_EQ(sent.max_tokens, 0);
}

// Messages are compared by their beginning, because the text of a parse error follows the fixed
// part. A missing list and an empty one give the same refusal, while an empty body fails earlier,
// in parsing.
TEST_F(VidadiTest, ChatFailures) {
  struct Case {
    std::string body;
    std::string fail;  // the model's error
    int status;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[]})", "", 400, 40001, "messages 不能为空"},
      {R"({"model":"m"})", "", 400, 40001, "messages 不能为空"},
      {R"({"messages":"x"})", "", 400, 40001, "请求参数错误: "},
      {"", "", 400, 40001, "请求参数错误: EOF"},
      {R"({"messages":[{"role":"user","content":"u"}]})", "boom", 500, 50001, "LLM 调用失败: boom"},
  };
  for (const auto& c : cases) {
    auto scripted = std::make_shared<fc::testing::ScriptedRouter>();
    // The rows with a bad body script a good answer, so their 400 can come only from the check of
    // the request. The last row has a good body and a failing model, which gives the 500.
    scripted->AddChat(c.fail.empty() ? Result<llm::ChatResponse>(Answer()) : Result<llm::ChatResponse>(Fail(c.fail)));
    net::Engine e;
    NewRouter(mcp_server, scripted, logging::NewCaptureLogger(cap))->RegisterRoutes(e, nullptr);
    const auto a = net::testing::Serve(e, {.method = "POST", .target = "/api/v1/vidadi/chat",
                                           .header = {{"X-Vidadi-API-Key", "service-key-1"}}, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(a.JSON()["code"], c.code);
    EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with(c.message)) << a.body;
  }
  EXPECT_TRUE(cap->Contains("VIDADI chat 调用失败"));

  // The body is valid here, so the 503 is due to the absent model router alone. The code 50001 is
  // the same as for a failed call; status and message tell the two apart.
  net::Engine no_router;
  NewRouter(mcp_server, nullptr, logging::Logger())->RegisterRoutes(no_router, nullptr);
  const auto a = net::testing::Serve(no_router, {.method = "POST", .target = "/api/v1/vidadi/chat",
                                                 .header = {{"X-Vidadi-API-Key", "service-key-1"}},
                                                 .body = R"({"messages":[{"role":"user","content":"u"}]})"});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["code"], 50001);
  EXPECT_EQ(a.JSON()["message"], "VIDADI chat 引擎未配置（LLM Router 为 nil）");
}

// Mounted outside the group, the chat handler checks the key itself.
TEST_F(VidadiTest, ChatOutsideTheGroupChecksTheKeyAgain) {
  // No middleware stands before this route. The handler is captured by reference, so it has to
  // live until the last request below.
  net::Engine loose;
  ChatHandler h(logging::NewCaptureLogger(cap), models);
  loose.POST("/chat", [&h](net::Request& c) { h.Chat(c); });
  const auto wrong = net::testing::Serve(loose, {.method = "POST", .target = "/chat",
                                                 .header = {{"X-Vidadi-API-Key", "wrong"}}, .body = "{}"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.JSON()["message"], "VIDADI API key 不匹配");
  EXPECT_TRUE(cap->Contains("VIDADI chat 认证失败（API key 不匹配）"));
  // With the key gone the handler gives the same message as the group's middleware. The body "{}"
  // has no messages and would earn a 400, so a 401 also shows that the key is checked before the
  // body.
  env.Set(kAPIKeyEnv, std::nullopt);
  const auto closed = net::testing::Serve(loose, {.method = "POST", .target = "/chat", .body = "{}"});
  EXPECT_EQ(closed.JSON()["message"], "VIDADI 服务间通道未配置，已拒绝访问");
  EXPECT_TRUE(models->Calls().empty());
}

// Follows one name through its life: registered over an existing tool, called, removed, and then a
// removal of a name that was never there.
TEST_F(VidadiTest, APlaceholderReplacesAToolAndAnswersThroughTheMCPEndpoint) {
  const auto reg = Call("POST", "/api/v1/vidadi/mcp/register",
                        R"({"name":"existing","description":"remote","input_schema":{"type":"object"}})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(Dump(reg.JSON()["data"]), R"({"name":"existing","status":"registered"})");
  // One entry and not two: registering under a taken name replaces the description and the schema
  // as well as the function.
  const auto defs = mcp_server->Tools()->ListTools();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].description, "remote");
  EXPECT_EQ(defs[0].input_schema, SortedJson({{"type", "object"}}));

  // The call carries no service key, as this endpoint lies outside the channel's group. The
  // placeholder does no work; it echoes the arguments in a JSON text, and the result is not marked
  // as an error.
  const auto call = net::testing::Serve(
      engine, {.method = "POST", .target = "/api/v1/mcp", .header = {{"Content-Type", "application/json"}},
               .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"existing","arguments":{"a":1}}})"});
  ASSERT_EQ(call.status, 200) << call.body;
  const Json result = call.JSON()["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"][0]["text"],
            R"({"args":{"a":1},"message":"VIDADI 卫星节点工具，请通过 Webhook 回调执行","name":"existing","status":"stub"})");

  const auto del = Call("DELETE", "/api/v1/vidadi/mcp/existing", "");
  EXPECT_EQ(Dump(del.JSON()["data"]), R"({"name":"existing","status":"unregistered"})");
  EXPECT_FALSE(mcp_server->Tools()->Has("existing"));
  // Removal can be repeated: an unknown name gets the same 200 and "unregistered" as a known one.
  const auto unknown = Call("DELETE", "/api/v1/vidadi/mcp/never-there", "");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.JSON()["data"]["status"], "unregistered");
}

// An empty name trips "required" before "min=1", so the message names that tag. Without an MCP
// server both routes answer 503, even though the body would be valid.
TEST_F(VidadiTest, MCPRegistrationFailures) {
  const auto no_name = Call("POST", "/api/v1/vidadi/mcp/register", R"({"name":""})");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.JSON()["message"],
            "请求参数错误: Key: 'MCPRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  net::Engine bare;
  NewRouter(nullptr, models, logging::Logger())->RegisterRoutes(bare, nullptr);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/vidadi/mcp/register"}, {"DELETE", "/api/v1/vidadi/mcp/x"}}) {
    const auto a = net::testing::Serve(bare, {.method = method, .target = path,
                                              .header = {{"X-Vidadi-API-Key", "service-key-1"}},
                                              .body = R"({"name":"x"})"});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.JSON()["message"], "MCP Server 未初始化");
  }
}

TEST(VidadiURL, WebhookAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://LOCALHOST/hook", false},   {"http://[::1]:8080/hook", false},
      {"http://10.1.2.3/", false},        {"https://172.31.0.1/", false},
      {"http://169.254.1.1/", false},     {"http://192.168.1.1/", false},
      {"http://127.0.0.1/", false},       {"http://[fc00::1]/", false},
      {"http://[fe80::1]/", false},       {"http://[::ffff:10.0.0.1]/", false},
      {"http://172.32.0.1/", true},       {"http://0.0.0.0/", true},
      {"https://hooks.example.com/x", true}, {"http://8.8.8.8:81/p?q=1", true},
      {"HTTP://example.com/", false},     {"ftp://example.com/", false},
      {"http://", false},                 {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidURL(c.url), c.ok) << c.url;
}

TEST_F(VidadiTest, WebhooksGetDatedIdsAndTheSecretStaysInside) {
  const auto first = Call("POST", "/api/v1/vidadi/webhook/register",
                          R"({"url":"https://hooks.example.com/a","secret":"hook-secret-xyz","description":"d"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const auto second = Call("POST", "/api/v1/vidadi/webhook/register",
                           R"({"url":"https://hooks.example.com/b","events":["e1"],"secret":"hook-secret-xyz"})");
  const std::string id1 = first.JSON()["data"]["id"], id2 = second.JSON()["data"]["id"];
  // Eight digits of date, the dash and a one-digit counter make 10. The counter starts at 1
  // because the fixture builds a new registry for each test.
  ASSERT_EQ(id1.size(), 10u);
  EXPECT_TRUE(id1.ends_with("-1")) << id1;
  // The first nine characters are the date and the dash, so just the counter may differ between
  // the two ids.
  EXPECT_EQ(id2, id1.substr(0, 9) + "2");
  // Events left out of the request stay null in the answer and do not turn into an empty list.
  EXPECT_EQ(Dump(first.JSON()["data"]),
            R"({"events":null,"id":")" + id1 + R"(","status":"registered","url":"https://hooks.example.com/a"})");
  EXPECT_EQ(second.JSON()["data"]["events"], Json::parse(R"(["e1"])"));
  const auto stored = router->Webhooks()->Get(id1);
  // The secret has to be kept in memory yet appear nowhere else, so the registration's JSON, each
  // captured log line and both answers are searched for it.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->secret, "hook-secret-xyz");
  EXPECT_EQ(ToJson(*stored).dump().find("secret"), std::string::npos);
  EXPECT_TRUE(cap->Contains("VIDADI Webhook 已注册"));
  for (const auto& line : cap->Lines()) EXPECT_EQ(line.find("hook-secret-xyz"), std::string::npos) << line;
  for (const auto& a : {first, second}) EXPECT_EQ(a.body.find("hook-secret-xyz"), std::string::npos);

  // Two different refusals: a private address passes the field validation and fails the URL check,
  // while a missing url fails the validation itself.
  const auto refused = Call("POST", "/api/v1/vidadi/webhook/register", R"({"url":"http://10.0.0.1/"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.JSON()["message"].get<std::string>().starts_with("URL 校验失败")) << refused.body;
  const auto missing = Call("POST", "/api/v1/vidadi/webhook/register", R"({"events":["e"]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.JSON()["message"].get<std::string>().starts_with("请求参数错误: Key: 'WebhookRegisterRequest.URL'"))
      << missing.body;
}

}  // namespace
}  // namespace tovarin::interop::vidadi
