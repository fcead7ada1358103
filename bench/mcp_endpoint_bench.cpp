// POST /api/v1/mcp behind the program's real chain (request id, access log
// written to a file, recovery, security headers, the access-token check)
// over 127.0.0.1, keep-alive, one connection per client thread.
//
//   BM_MCPToolsListInProcess  the same answer built and encoded without HTTP.
//   BM_MCPToolsListLoopback/threads:N  "tools/list" over 150 registered
//       tools, each with a small object schema.
//   BM_MCPToolsCallLoopback/threads:N  "tools/call" of a tool answering a
//       short text (the registry's direct call).
// items_per_second is requests per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "interop/mcp/server.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace {

using namespace tovarin;

// The tools are named tool_000 to tool_149. BM_MCPToolsCallLoopback asks for tool_007 by name, so
// this must stay at 8 or more.
constexpr int kTools = 150;

// Built once by TheRig and shared by all the benchmarks here and their client threads, which only
// read it after that.
struct Rig {
  std::shared_ptr<interop::mcp::MCPServer> mcp;
  std::shared_ptr<net::Engine> engine;
  std::unique_ptr<net::Server> server;
  std::string token;
};

// Every benchmark thread calls this before its timed loop. The first one in does the setup while
// the others wait in call_once, so none sees a half-built rig and the setup is in no measured
// time.
Rig& TheRig() {
  static std::once_flag once;
  static Rig rig;
  std::call_once(once, [] {
    logging::LoggerOptions lo;
    lo.file_path = "/tmp/tovarin-mcp-endpoint-bench.log";
    lo.console = false;
    // Replaced before the engine and the server exist, so no request is handled under the earlier
    // global logger.
    logging::ReplaceGlobal(logging::NewLogger(lo));

    auto mcp = rig.mcp = interop::mcp::ProvideLiteMCPServer(logging::Logger());
    for (int i = 0; i < kTools; ++i) {
      mcp->Tools()->RegisterTool(
          fmt::format("tool_{:03}", i), fmt::format("benchmark tool number {}", i),
          [](const Context&, const SortedJson&) -> Result<Json> { return Json("ok"); },
          SortedJson{{"type", "object"},
                     {"properties", {{"path", {{"type", "string"}, {"description", "a path"}}}}},
                     {"required", {"path"}}});
    }
    // The same service signs the token here and is handed to the access check below, which is why
    // the check accepts the token.
    auto jwt = auth::NewJWTService("bench-secret-0123456789abcdef0123456789");
    rig.token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
    rig.engine = std::make_shared<net::Engine>();
    rig.engine->SetHandleMethodNotAllowed(true);
    rig.engine->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
    rig.engine->POST("/api/v1/mcp", middleware::AuthRequiredWithBlocklist(jwt, nullptr),
                     [h = interop::mcp::NewMCPLiteHandler(mcp, logging::Logger())](net::Request& c) { h->ServeMCP(c); });
    rig.server = std::make_unique<net::Server>(rig.engine);
    if (!rig.server->Start()) std::abort();
  });
  return rig;
}

// Runs once per client thread. The connection and the request text are made before the loop, so
// neither dialing nor formatting is timed.
void Run(benchmark::State& state, const std::string& body) {
  Rig& rig = TheRig();
  auto conn = fixtures::RawConn::Dial(rig.server->Port());
  if (!conn) {
    state.SkipWithError("cannot connect");
    // After SkipWithError the loop body runs zero times; entering the loop still takes this thread
    // through the library's start and finish steps.
    for (auto _ : state) {
    }
    return;
  }
  // Content-Length must equal the bytes of the body, since the connection stays open and the next
  // request follows directly. The "tools/list" body gives 46.
  const std::string req = fmt::format(
      "POST /api/v1/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      rig.token, body.size(), body);
  for (auto _ : state) {
    // One request is in flight per connection: the next is sent only after the answer to the last
    // was read.
    if (!conn->Send(req)) {
      state.SkipWithError("send failed");
      break;
    }
    auto a = conn->ReadResponse();
    if (!a || a->status != 200) {
      state.SkipWithError("the endpoint did not answer 200");
      break;
    }
  }
  // Each thread reports its own count and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}

// The server's own share of "tools/list": the answer built and encoded,
// without HTTP.
void BM_MCPToolsListInProcess(benchmark::State& state) {
  Rig& rig = TheRig();
  interop::mcp::JSONRPCRequest req;
  // The same id as in the loopback bodies, here as raw JSON text.
  req.id = interop::mcp::RawMessage{"1"};
  req.method = "tools/list";
  for (auto _ : state) {
    std::string body = DumpEscaped(interop::mcp::EncodeJSONRPCResponse(rig.mcp->HandleRequest(req)));
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MCPToolsListInProcess)->MinTime(1.0);

void BM_MCPToolsListLoopback(benchmark::State& state) {
  Run(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
// Runs with 1, 2, 4, 8 and 16 threads. Wall time is used because a client mostly waits on its
// socket, which CPU time would not count.
BENCHMARK(BM_MCPToolsListLoopback)->ThreadRange(1, 16)->UseRealTime()->MinTime(2.0);

void BM_MCPToolsCallLoopback(benchmark::State& state) {
  // Sends the "path" argument that the registered schema lists as required.
  Run(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool_007","arguments":{"path":"a"}}})");
}
BENCHMARK(BM_MCPToolsCallLoopback)->ThreadRange(1, 16)->UseRealTime()->MinTime(2.0);

}  // namespace
