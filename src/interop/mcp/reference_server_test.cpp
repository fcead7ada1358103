// The client against the reference MCP server (pinned in tests/interop/npm),
// over stdio and over streamable HTTP; and the system's own endpoint against
// the pinned SDK's client and ours. Without node or a working install the
// node-side tests are skipped with the reason.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/record.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "interop/mcp/client.hpp"
#include "interop/mcp/server.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "platform/child_env.hpp"
#include "platform/piped_child.hpp"

namespace tovarin::interop::mcp {
namespace {

// The folder of the installed packages, or why there is none.
Result<std::string> InstallReferenceServer() {
  // A function-local static runs the install once per process. A failure is kept as well, so later
  // tests skip with the same reason without trying again.
  static const Result<std::string> installed = []() -> Result<std::string> {
    // stderr is merged into stdout so that a failed install brings its reason along in out; the
    // quotes keep paths with spaces whole.
    const std::string cmd = std::string("bash '") + TOVARIN_INTEROP_NPM_DIR + "/install.sh' '" +
                            TOVARIN_INTEROP_NPM_CACHE + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return Fail("cannot run the install script");
    std::string out;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // The output is read to its end before pclose, which waits for the script and gives its exit
    // status.
    const int rc = ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (rc != 0) return Fail(Errorf("reference server not installed: {}", out));
    // The script may print progress first; its last line is the folder. "done\n/cache/a\n" is
    // trimmed to "done\n/cache/a" and gives "/cache/a". Output of a single line is taken whole.
    const size_t nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
  }();
  return installed;
}

std::string ServerScript(const std::string& dir) {
  return dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The port stays zero in the bound address, which lets the kernel choose a free one; getsockname
// then reads the choice back. The socket is closed before returning because the server started
// later must bind that port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out: getsockname reads the buffer size from it and writes the address length back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed connect proves that something accepts on the port. The probe connection is closed at
// once and sends nothing.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Text(const ToolCallResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// What both transports must show.
void Exercise(MCPClient& c) {
  // A failed ASSERT leaves this function but not the test that called it, so callers should have
  // nothing after Exercise that relies on its success.
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_EQ(c.ServerInfo().name, "mcp-servers/everything");
  // The server announces a changed tool list right after the handshake:
  // that notification must not pass for the listing's reply.
  auto tools = c.DiscoverTools(Context());
  ASSERT_TRUE(tools) << tools.error().message();
  std::set<std::string> names;
  // Two expected names are looked up in a set, so the order of the listing and further tools do
  // not matter.
  for (const auto& t : *tools) names.insert(t.name);
  EXPECT_TRUE(names.count("echo"));
  EXPECT_TRUE(names.count("get-sum"));

  auto echo = c.CallTool(Context(), "echo", {{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(Text(*echo), "Echo: hi");

  auto image = c.CallTool(Context(), "get-tiny-image", {});
  ASSERT_TRUE(image) << image.error().message();
  bool has_image = false;
  for (const auto& b : image->content) {
    if (b.type == "image") {
      has_image = true;
      // A block that is not text still comes through, with its text left empty.
      EXPECT_EQ(b.text, "");
    }
  }
  EXPECT_TRUE(has_image);

  // This server reports an unknown tool as a result with the error flag set, so the client's call
  // succeeds. Our own server answers the same case with a JSON-RPC error.
  auto unknown = c.CallTool(Context(), "no-such-tool", {});
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->is_error);

  // Log messages now arrive at once and then every few seconds, between the
  // replies: every call still gets its own.
  ASSERT_TRUE(c.CallTool(Context(), "toggle-simulated-logging", {}));
  // Six seconds are long enough to meet the periodic messages as well as the first burst. With the
  // 200 ms pause that is at most about thirty calls.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // The sum changes with each round, which ties a reply to its request: i = 4 asks for 4 + 1 and
    // looks for "5" in the text.
    auto sum = c.CallTool(Context(), "get-sum", {{"a", i}, {"b", 1}});
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_NE(Text(*sum).find(std::to_string(i + 1)), std::string::npos) << Text(*sum);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // spread the calls over the period
  }
  c.Close();
}

TEST(ReferenceMCPServer, Stdio) {
  auto dir = InstallReferenceServer();
  // A missing install is a skip and not a failure, so the suite still passes on machines without
  // node.
  if (!dir) GTEST_SKIP() << dir.error().message();
  MCPClientConfig cfg;
  cfg.name = "everything";
  cfg.transport = kTransportStdio;
  cfg.command = "node";
  cfg.args = {ServerScript(*dir), "stdio"};
  cfg.timeout = std::chrono::seconds(30);
  MCPClient c(cfg);
  Exercise(c);
}

TEST(ReferenceMCPServer, StreamableHTTP) {
  auto dir = InstallReferenceServer();
  if (!dir) GTEST_SKIP() << dir.error().message();
  const int port = FreePort();
  // The child gets the usual child environment plus PORT, which tells the server where to listen;
  // cfg.url below must name the same port.
  std::vector<std::string> env = platform::ChildEnvironment();
  env.push_back("PORT=" + std::to_string(port));
  auto server = platform::PipedChild::Start({"node", {ServerScript(*dir), "streamableHttp"}, env, ""});
  ASSERT_TRUE(server) << server.error().message();
  // The server says nothing on the streams we hold: wait for its port.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Tries every 50 ms for up to 30 s. The loop ends on success and on timeout alike, so the
  // assertion after it decides.
  while (!Listening(port) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Listening(port));
  MCPClientConfig cfg;
  cfg.transport = kTransportStreamableHTTP;
  cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  cfg.timeout = std::chrono::seconds(30);
  MCPClient c(cfg);
  Exercise(c);
}

// The system's endpoint on a loopback port behind the real chain and the
// access-token check, with a text tool, a failing tool and a tool without
// a schema (as the service channel's placeholders are registered).
class OwnEndpoint : public ::testing::Test {
 protected:
  // The three tools differ in their schemas: one complete, one an object without "type", one null.
  // Together they take each path of the server's schema repair in "tools/list". They are
  // registered before the server starts, so no request can see a partial list.
  void SetUp() override {
    auto& tools = *mcp->Tools();
    tools.RegisterTool("hi", "says hi", [](const Context&, const SortedJson&) -> Result<Json> { return Json("hi"); },
                       SortedJson{{"type", "object"}, {"properties", SortedJson::object()}});
    tools.RegisterTool("fail", "always fails",
                       [](const Context&, const SortedJson&) -> Result<Json> { return Fail("it broke"); },
                       SortedJson{{"properties", SortedJson::object()}});
    tools.RegisterTool("placeholder", "no schema",
                       [](const Context&, const SortedJson&) -> Result<Json> { return Json(nullptr); }, nullptr);
    // One service both signs the token and checks it in the middleware below, so the two agree on
    // the secret.
    auto jwt = auth::NewJWTService("own-endpoint-test-secret-0123456789");
    token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
    auto engine = std::make_shared<net::Engine>();
    engine->SetHandleMethodNotAllowed(true);
    engine->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
    engine->POST("/api/v1/mcp", middleware::AuthRequiredWithBlocklist(jwt, nullptr),
                 [h = NewMCPLiteHandler(mcp, logging::Logger())](net::Request& c) { h->ServeMCP(c); });
    server = std::make_unique<net::Server>(engine);
    ASSERT_TRUE(server->Start());
    // Built after Start, since the port in the address is asked from the running server.
    url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1/mcp";
  }
  void TearDown() override { (void)server->Shutdown(std::chrono::seconds(2)); }

  // Member initialisers run before SetUp, so the registry already exists when the tools are added.
  std::shared_ptr<MCPServer> mcp = ProvideLiteMCPServer(logging::Logger());
  std::unique_ptr<net::Server> server;
  std::string token, url;
};

TEST_F(OwnEndpoint, TheSDKClientListsCallsAndPings) {
  auto dir = InstallReferenceServer();
  if (!dir) GTEST_SKIP() << dir.error().message();
  // The script lies beside the npm folder, outside the installed packages; NODE_PATH in the
  // command lets its require calls find them.
  const std::string script = std::string(TOVARIN_INTEROP_NPM_DIR) + "/../mcp_sdk_client.cjs";
  const std::string cmd = "NODE_PATH='" + *dir + "/node_modules' node '" + script + "' '" + url + "' '" + token + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(p), 0) << out;
  // The whole output must be one JSON document. stderr is merged in, so a stray warning would make
  // the parse fail, and the message then shows it.
  auto seen = ParseJson(out);
  ASSERT_TRUE(seen) << out;
  EXPECT_EQ((*seen)["server"]["name"], "tovarin-mcp");
  EXPECT_EQ((*seen)["tools"].dump(), R"(["fail","hi","placeholder"])");
  EXPECT_EQ((*seen)["hi"].dump(), R"({"text":"hi","isError":false})");
  // A failing tool is an ordinary result with its message as text, not a protocol error.
  EXPECT_EQ((*seen)["fail"].dump(), R"({"text":"it broke","isError":true})");
  EXPECT_EQ((*seen)["ping"].dump(), "{}");
}

TEST_F(OwnEndpoint, OurClientOverStreamableHTTP) {
  MCPClientConfig cfg;
  cfg.transport = kTransportStreamableHTTP;
  cfg.url = url;
  cfg.headers = {{"Authorization", "Bearer " + token}};
  cfg.timeout = std::chrono::seconds(30);
  MCPClient c(cfg);
  ASSERT_TRUE(c.Connect(Context()));
  EXPECT_EQ(c.ServerInfo().name, "tovarin-mcp");
  auto tools = c.DiscoverTools(Context());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 3u);
  // The placeholder is last by registration and by name alike. It was registered with a null
  // schema, and the client sees the object schema that the server put in its place.
  EXPECT_EQ(Dump(tools->at(2).input_schema), R"({"type":"object"})");
  auto hi = c.CallTool(Context(), "hi", {});
  ASSERT_TRUE(hi) << hi.error().message();
  EXPECT_EQ(Text(*hi), "hi");
  EXPECT_FALSE(hi->is_error);
  auto fail = c.CallTool(Context(), "fail", {});
  ASSERT_TRUE(fail) << fail.error().message();
  EXPECT_EQ(Text(*fail), "it broke");
  EXPECT_TRUE(fail->is_error);

  // The same config without the token: the middleware refuses the first request, so Connect itself
  // fails and no JSON-RPC answer is ever formed.
  MCPClientConfig anonymous = cfg;
  anonymous.headers.clear();
  MCPClient refused(anonymous);
  auto st = refused.Connect(Context());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("http status 401"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tovarin::interop::mcp
