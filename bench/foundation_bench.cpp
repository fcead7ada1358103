// Costs inside the foundation that every request or connection pays.
//
//   BM_ValidateAccessToken/threads:N  checks of one HS256 access token per
//       second from N threads (the token check of every guarded request).
//   BM_TicketIssue/live:N  WebSocket tickets issued per second while N
//       unexpired tickets are stored (issued, never used); the clock moves
//       0.1 ms per issue, so a sweep falls due every 10,000 issues.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/time.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_ws_ticket.hpp"

namespace {

using namespace tovarin;

void BM_ValidateAccessToken(benchmark::State& state) {
  static const auto svc = auth::NewJWTService("bench-secret-0123456789abcdef0123456789");
  static const std::string token =
      svc->GenerateTokenPairForAccount("u1", "default", "user", "acc").value().access_token;
  for (auto _ : state) {
    auto claims = svc->ValidateAccessToken(token);
    if (!claims) state.SkipWithError("refused");
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateAccessToken)->ThreadRange(1, 8)->UseRealTime();

void BM_TicketIssue(benchmark::State& state) {
  auto clock = std::make_shared<FakeClock>();
  auto store = middleware::NewWSTicketStoreWithTTL(std::chrono::seconds(60), clock);
  for (int64_t i = 0; i < state.range(0); ++i) store->Issue();
  for (auto _ : state) {
    clock->Advance(std::chrono::microseconds(100));
    benchmark::DoNotOptimize(store->Issue());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] = static_cast<double>(store->Size());
}
BENCHMARK(BM_TicketIssue)->ArgName("live")->Arg(0)->Arg(17000)->Arg(100000);

}  // namespace
