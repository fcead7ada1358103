// GET /api/v1/health through the shared route table with both tool
// counters, behind the program's real global chain (request id, access log
// written to a file, recovery, security headers).
//
//   BM_LiteHealthInProcess  the request run through the engine without a
//       socket: the cost of the chain, routing and the handler.
//   BM_LiteHealthLoopback/threads:N  keep-alive requests over 127.0.0.1
//       from N client threads, one connection each; client and server
//       share the machine's cores.
// items_per_second is requests per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/lite_routes.hpp"
#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "net/server.hpp"
#include "net/testing.hpp"

namespace {

using namespace tovarin;

// Counts as the registries would: read on every request.
std::atomic<int64_t> g_mcp_tools{42};
std::atomic<int64_t> g_fc_tools{42};

// Shaped like the health answer with tool counts: the envelope over
// {status, version, vidadi_version, tools}.
net::Handler HealthWithTools(app::LiteToolCounter mcp, app::LiteToolCounter fc) {
  return [mcp = std::move(mcp), fc = std::move(fc)](net::Request& c) {
    const int64_t m = mcp();
    const int64_t f = fc();
    Json data = Json{{"status", "ok"}, {"version", "0.1.0"}, {"vidadi_version", "1.0"}};
    data["tools"] = Json{{"mcp_server", {{"count", m}, {"ok", m > 0}}}, {"fc_registry", {{"count", f}}}, {"synced", m == f}};
    response::SuccessResponse(c, std::move(data));
  };
}

std::shared_ptr<net::Engine> MakeEngine() {
  logging::LoggerOptions lo;
  lo.file_path = "/tmp/tovarin-lite-routes-bench.log";
  lo.console = false;
  logging::ReplaceGlobal(logging::NewLogger(lo));

  auto engine = std::make_shared<net::Engine>();
  engine->SetHandleMethodNotAllowed(true);
  engine->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
  auto jwt = auth::NewJWTService("bench-secret-0123456789abcdef0123456789");
  app::LiteRouteDeps deps;
  deps.auth_middleware = middleware::AuthRequired(jwt);
  deps.jwt_service = jwt;
  deps.health_with_tools = HealthWithTools;
  deps.mcp_counter = [] { return g_mcp_tools.load(std::memory_order_relaxed); };
  deps.fc_counter = [] { return g_fc_tools.load(std::memory_order_relaxed); };
  deps.dist_fs = app::DistFS();
  app::setupLiteRoutes(*engine, deps);
  return engine;
}

const std::shared_ptr<net::Engine>& Engine() {
  static const auto engine = MakeEngine();
  return engine;
}

void BM_LiteHealthInProcess(benchmark::State& state) {
  const auto& engine = Engine();
  for (auto _ : state) {
    auto a = net::testing::Get(*engine, "/api/v1/health");
    if (a.status != 200) {
      state.SkipWithError("health did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(a.body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiteHealthInProcess)->MinTime(1.0);

net::Server& LoopbackServer() {
  static std::once_flag once;
  static std::unique_ptr<net::Server> server;
  std::call_once(once, [] {
    server = std::make_unique<net::Server>(Engine());
    if (!server->Start()) std::abort();
  });
  return *server;
}

void BM_LiteHealthLoopback(benchmark::State& state) {
  auto conn = fixtures::RawConn::Dial(LoopbackServer().Port());
  if (!conn) {
    state.SkipWithError("cannot connect");
    for (auto _ : state) {
    }
    return;
  }
  const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  for (auto _ : state) {
    if (!conn->Send(req)) {
      state.SkipWithError("send failed");
      break;
    }
    auto a = conn->ReadResponse();
    if (!a || a->status != 200) {
      state.SkipWithError("health did not answer 200");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiteHealthLoopback)->ThreadRange(1, 64)->UseRealTime()->MinTime(2.0);

}  // namespace
