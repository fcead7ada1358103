/*
 * Drives an MCP server through its HTTP endpoint and compares whole reply bodies, so key order and
 * error texts are pinned along with the values. A request passes the token check, then the
 * handler, then the server, which looks the tool up in its registry and runs it directly or
 * through an executor when one has been set. The fixture builds a new server, token service and
 * engine for each test, so tools or executors set in one test do not reach another. The test of
 * the built-in prompts and resources skips HTTP and asks the server itself.
 */
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "interop/mcp/server.hpp"
#include "net/testing.hpp"

namespace tovarin::interop::mcp {
namespace {

class MCPEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each tool covers one way a result or schema is turned into a reply: a string, an object, a
    // failure, a schema without a type, and a tool that is hidden.
    auto& tools = *server->Tools();
    // A string result goes out as its bare text, hi, without JSON quotes.
    tools.RegisterTool("hi", "says hi", [](const Context&, const SortedJson&) -> Result<Json> { return Json("hi"); },
                       SortedJson{{"type", "object"}});
    // An object goes out as JSON text in the order it was built, b before a, which would fail if
    // the keys were sorted on the way.
    tools.RegisterTool(
        "map", "a map", [](const Context&, const SortedJson&) -> Result<Json> { return Json{{"b", 1}, {"a", "x"}}; },
        SortedJson{{"type", "object"}});
    // A tool's own failure is still a JSON-RPC result, with isError true and the message as its
    // text. The null schema has to be listed as an object schema.
    tools.RegisterTool("fail", "fails", [](const Context&, const SortedJson&) -> Result<Json> {
      return Fail("tool broke");
    }, nullptr);
    // The listing has to add the missing type and keep the empty properties.
    tools.RegisterTool("partial", "schema without type",
                       [](const Context&, const SortedJson&) -> Result<Json> { return Json(nullptr); },
                       SortedJson{{"properties", SortedJson::object()}});
    tools.RegisterTool("secret", "hidden", [](const Context&, const SortedJson&) -> Result<Json> { return Json(1); },
                       nullptr);
    ASSERT_TRUE(tools.SetHidden("secret", true));
    Mount(server);
  }
  // Replaces the engine and its only route, so a test can mount a second time with another server,
  // or with none. The token service stays the same, so tokens from Post remain valid after a
  // remount.
  void Mount(std::shared_ptr<MCPServer> s) {
    engine = std::make_unique<net::Engine>();
    // The token check comes before the handler in the route, so a request without a token gets 401
    // and never reaches ServeMCP.
    engine->POST("/api/v1/mcp", middleware::AuthRequiredWithBlocklist(jwt, nullptr),
                 [h = NewMCPLiteHandler(std::move(s), logging::Logger())](net::Request& c) { h->ServeMCP(c); });
  }
  // Sends one request through the current engine. With with_token false the Authorization header
  // is left out altogether; otherwise a new access token is made for each call.
  net::testing::Answer Post(const std::string& body, bool with_token = true) {
    net::Header header{{"Content-Type", "application/json"}};
    if (with_token) {
      header.Set("Authorization",
                 "Bearer " + jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token);
    }
    return net::testing::Serve(*engine, {.method = "POST", .target = "/api/v1/mcp", .header = header, .body = body});
  }

  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("mcp-endpoint-test-secret-0123456789");
  std::shared_ptr<MCPServer> server = ProvideLiteMCPServer(logging::Logger());
  std::unique_ptr<net::Engine> engine;
};

// The id is pasted in as raw JSON, so "2" becomes the number 2 and a string id would need its own
// quotes. The name is not escaped either. Call("2", "hi") gives
// {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hi","arguments":{}}}.
std::string Call(const std::string& id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":{}}})";
}

// Once a body decodes as a request, protocol errors are answered with status 200 and a JSON-RPC
// error. The request's id is echoed with its type kept, 5 as a number and "abc" as a string.
TEST_F(MCPEndpointTest, AnswersTable) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole body
  };
  // Some rows differ only slightly: params given as null lack a tool name, while absent params are
  // themselves the error. A request without an id is answered with id null. The initialize reply
  // names 2024-11-05 even though the client asked for 2025-11-25. Tools are listed by name, not in
  // the order SetUp registered them.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid jsonrpc version"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: json: cannot unmarshal number into Go struct field ToolCallRequest.name of type string"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method \"notifications/initialized\" not found"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping","params":{"x":1}})", 200,
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {Call("2", "hi"), 200,
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})"},
      {Call("3", "map"), 200,
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x\"}"}],"isError":false}})"},
      {Call("4", "fail"), 200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"tool broke"}],"isError":true}})"},
      {Call("5", "x"), 200, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"tool \"x\" not found"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})", 200, R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":7,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       200,
       R"({"jsonrpc":"2.0","id":8,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false},)"
       R"("resources":{"listChanged":false,"subscribe":false},"prompts":{"listChanged":false}},)"
       R"("serverInfo":{"name":"tovarin-mcp","version":"2.0"}}})"},
      // Every listed schema is an object schema; the hidden tool is absent.
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":9,"result":{"tools":[)"
       R"({"name":"fail","description":"fails","inputSchema":{"type":"object"},"toolset":"","tags":null},)"
       R"({"name":"hi","description":"says hi","inputSchema":{"type":"object"},"toolset":"","tags":null},)"
       R"({"name":"map","description":"a map","inputSchema":{"type":"object"},"toolset":"","tags":null},)"
       R"({"name":"partial","description":"schema without type","inputSchema":{"type":"object","properties":{}},"toolset":"","tags":null}]}})"},
  };
  // The request body is printed on a mismatch, since the line number alone would not tell which
  // row failed.
  for (const auto& c : cases) {
    auto a = Post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  }
  // The registry keeps the schemas it was given.
  EXPECT_TRUE(server->Tools()->ListTools().front().input_schema.is_null());
}

TEST_F(MCPEndpointTest, UndecodableBodiesAnd401And500) {
  // An empty body, arrays, cut-off JSON and a bare string all fail to decode into a request
  // object, so each gets 400.
  for (const std::string body : {"", "[]", "[1]", "{", "\"x\""}) {
    auto a = Post(body);
    EXPECT_EQ(a.status, 400) << body;
    auto j = a.JSON();
    // No id could be read, so the key is left out, unlike the null id given to a request that
    // decoded but had none.
    EXPECT_FALSE(j.contains("id")) << a.body;
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["error"]["code"], -32700);
    EXPECT_TRUE(HasPrefix(j["error"]["message"].get<std::string>(), "parse error: ")) << a.body;
  }
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false).status, 401);

  // With no server behind the handler, a valid token still passes the check and the handler itself
  // answers 500. The reply has no id although the request carried 1.
  Mount(nullptr);
  auto a = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"mcp server not initialized"}})");
}

// Built-in rows appear only after RegisterBuiltin and keep their registration order: explain_code
// comes last, where sorting by name would put it first.
TEST(MCPServer, BuiltinRowsInOrder) {
  auto server = ProvideLiteMCPServer(logging::Logger());
  server->Resources()->RegisterBuiltin();
  server->Prompts()->RegisterBuiltin();
  JSONRPCRequest req;
  // The id is held as raw JSON text, so this stands for the number 1.
  req.id = RawMessage{"1"};
  req.method = "resources/list";
  EXPECT_EQ(Dump(server->HandleRequest(req).result),
            R"({"resources":[{"uri":"tovarin://server/info","name":"Server Info","description":"Tovarin MCP Server 运行信息","mimeType":"application/json"},)"
            R"({"uri":"tovarin://tools/list","name":"Tools Catalog","description":"已注册工具目录","mimeType":"application/json"}]})");
  req.method = "prompts/list";
  EXPECT_EQ(Dump(server->HandleRequest(req).result),
            R"({"prompts":[{"name":"summarize","description":"对给定文本生成摘要","arguments":[)"
            R"({"name":"text","description":"待摘要的文本","required":true},{"name":"max_words","description":"摘要最大字数（默认 100）","required":false}]},)"
            R"({"name":"translate","description":"将文本翻译为目标语言","arguments":[)"
            R"({"name":"text","description":"待翻译文本","required":true},{"name":"target_lang","description":"目标语言代码（如 en/zh/ja）","required":true}]},)"
            R"({"name":"explain_code","description":"解释给定代码片段的功能","arguments":[)"
            R"({"name":"code","description":"代码片段","required":true},{"name":"language","description":"编程语言","required":false}]}]})");
}

// Refuses everything and remembers the context it was given.
class RefusingExecutor : public fc::ToolRunner {
 public:
  // A copy, so the test can still ask about the call's context after the request is over.
  Context seen;
  std::string tool;
  fc::ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson&) override {
    seen = ctx;
    tool = tool_name;
    // The text and the false beside it reach the client as a tool result with isError true, not as
    // a JSON-RPC error.
    return {"操作被拒绝：自动模式不允许此操作", false, Error()};
  }
};

// With an executor set, a tool call goes to it instead of the tool's own function, and its context
// hangs on the server's call context rather than on the HTTP request.
TEST_F(MCPEndpointTest, GuardedCallsRunThroughTheExecutorUnderTheStopContext) {
  auto executor = std::make_shared<RefusingExecutor>();
  auto [stop_ctx, stop] = WithCancel(Context());
  CancelGuard release(stop);
  server->SetExecutor(executor);
  // Both setters come before the first call, which has to pick up the executor and the context
  // together.
  server->SetCallContext(stop_ctx);

  auto a = Post(Call("1", "hi"));
  EXPECT_EQ(a.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"操作被拒绝：自动模式不允许此操作"}],"isError":true}})");
  EXPECT_EQ(executor->tool, "hi");
  // The test never sets a mode, so "auto" was put on the context by the server.
  EXPECT_EQ(fc::approval::ApprovalModeFromContext(executor->seen), "auto");
  // The request has ended; the call's context has not, until the stop.
  EXPECT_FALSE(executor->seen.Done());
  EXPECT_FALSE(executor->seen.Deadline().has_value());
  stop();
  // Cancelling the parent reaches the copy kept by the executor, which shows that the call's
  // context was derived from stop_ctx.
  EXPECT_TRUE(executor->seen.Done());

  // An unknown tool is turned away before the executor is asked; otherwise the reply would carry
  // the refusal text.
  EXPECT_EQ(Post(Call("2", "x")).body,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"tool \"x\" not found"}})");
}

}  // namespace
}  // namespace tovarin::interop::mcp
