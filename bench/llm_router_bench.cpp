// What the model-call paths add to a streamed answer, against one loopback
// OpenAI-compatible service that sends many paced chunks, each carrying the
// steady clock's reading at its send. Registry and usage ledger are on.
//
// Paths: a bare HTTP client of the service (the baseline), the provider-pool
// router over the OpenAI adapter, the gateway-mode multi-router over the
// gateway adapter, a client of the passthrough chat endpoint over each
// router, and a bare relay endpoint (the floor any endpoint stands on: one
// more loopback hop through the same HTTP libraries); the two adapters alone
// tell their share from the routers'. Per path it reports, at p50 and p99,
// the time to the first content piece (or event) and the latency of every
// relayed chunk (arrival minus send time); the added_* counters are the same
// figures minus the bare client's. cpu_us_per_call is the whole process's CPU
// time per call (the fake service and the reading client included), a figure
// that a loaded machine disturbs less than latency.
//
// Run by hand: build/bench/tovarin_llm_router_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logging/plain.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/model_router.hpp"
#include "llm/multi_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/provider_pool.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "llm/token_tracker.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::llm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunks = 50;
constexpr auto kPace = std::chrono::milliseconds(1);
constexpr const char* kModel = "bench-model";
constexpr const char* kKey = "sk-bench-key";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The send stamp in a piece of text: the first run of digits after
// "content" (an event line) or the text itself (a piece's content).
int64_t StampIn(std::string_view text) {
  size_t p = text.find("\"content\":\"");
  p = p == std::string_view::npos ? 0 : p + 11;
  int64_t v = 0;
  bool any = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    v = v * 10 + (text[p] - '0');
    any = true;
  }
  return any ? v : -1;
}

struct Samples {
  std::vector<double> ttft_us;
  std::vector<double> chunk_us;
  double cpu_us_per_call = 0;
};

double ProcessCPUUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs one call per iteration and keeps the process's CPU time per call.
template <class Call>
void Measure(benchmark::State& state, Samples& s, Call call) {
  const double cpu0 = ProcessCPUUs();
  for (auto _ : state) call();
  if (state.iterations() > 0) s.cpu_us_per_call = (ProcessCPUUs() - cpu0) / static_cast<double>(state.iterations());
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct World {
  testutil::TempDir dir{"tovarin-llm-bench"};
  fixtures::FakeModelService fake{fixtures::ModelServiceKind::kOpenAI};
  storage::DBPtr db;
  std::shared_ptr<TokenTracker> tracker;
  std::shared_ptr<ModelRegistryStore> registry;
  std::shared_ptr<Provider> openai;
  std::shared_ptr<NewAPIAdapter> gateway;
  std::shared_ptr<modelRouter> pool;
  std::shared_ptr<MultiRouter> multi;
  std::shared_ptr<handler::LLMLiteHandler> pool_handler;
  std::shared_ptr<handler::LLMLiteHandler> multi_handler;
  std::unique_ptr<net::testing::LoopbackServer> pool_server;
  std::unique_ptr<net::testing::LoopbackServer> multi_server;
  std::unique_ptr<net::testing::LoopbackServer> relay_server;
  net::Client client;
  net::Client relay_client;
  std::string request_body;

  World() {
    std::vector<std::string> events;
    fixtures::OpenAIStream s(kModel);
    s.Role();
    for (int i = 0; i < kChunks; ++i) s.StampedText();
    s.Finish("stop").Usage(40, kChunks).Done();
    fake.OnChat(fixtures::PacedReply(s.Events(), kPace));

    db = *storage::NewDB(dir.File("tovarin.db"));
    (void)storage::RunMigrations(Context(), *db);
    auto repo = repository::NewModelRegistryRepository(db, {});
    repo->SetCrypto(*crypto::NewAPIKeyCrypto("bench-master-key"));
    (void)repo->AutoMigrate(Context());
    repository::ModelRegistryRow row;
    row.name = kModel;
    row.provider = "openai";
    row.display_name = kModel;
    row.api_key = kKey;
    row.api_base = fake.BaseURL();
    row.routing_method = "newapi";
    row.is_custom = true;
    row.category = "llm";
    (void)repo->Create(Context(), row);
    registry = handler::NewModelRegistryAdapter(repo);
    tracker = NewDBTracker(db, {});

    openai = NewOpenAIAdapter("openai", kKey, fake.BaseURL(), {});
    pool = NewModelRouter({openai}, NewProviderPool({openai}, DefaultCircuitBreakerConfig()), nullptr);
    pool->SetRegistry(registry);
    pool->SetTokenTracker(tracker);

    // The gateway adapter calls "<base>/v1/chat/completions": the same fake.
    gateway = NewNewAPIAdapter({.BaseURL = fake.server().URL()}, {});
    gateway->SetUserKey(kKey);
    multi = NewMultiRouter(gateway, nullptr, registry, {});
    multi->SetTokenTracker(tracker);

    pool_handler = handler::NewLLMLiteHandlerOver(pool, {});
    multi_handler = handler::NewLLMLiteHandlerOver(multi, {});
    pool_server = Serve(pool_handler);
    multi_server = Serve(multi_handler);
    relay_server = ServeRelay();
    request_body =
        Json{{"model", kModel}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "count"}}})}}
            .dump();
  }
  ~World() {
    pool_server->Stop();
    multi_server->Stop();
    relay_server->Stop();
    if (auto* t = dynamic_cast<DBTracker*>(tracker.get())) t->Close();
    (void)db->Close();
  }

  static std::unique_ptr<net::testing::LoopbackServer> Serve(std::shared_ptr<handler::LLMLiteHandler> h) {
    auto srv = std::make_unique<net::testing::LoopbackServer>();
    srv->engine->POST("/api/v4/llm/chat", [h](net::Request& r) { h->Chat(r); });
    (void)srv->Start();
    return srv;
  }

  // The streamed chat request, to the service itself (with_key) or to an
  // endpoint in front of it.
  net::ClientRequest Request(const std::string& url, bool with_key) const {
    net::ClientRequest req{.method = "POST", .url = url, .body = request_body};
    req.header.Set("Content-Type", "application/json");
    if (with_key) req.header.Set("Authorization", std::string("Bearer ") + kKey);
    return req;
  }

  // The floor of any endpoint: the same server and client libraries relay
  // the service's lines as they arrive, on the handler's own thread, with no
  // router, adapter or hand-off between threads.
  std::unique_ptr<net::testing::LoopbackServer> ServeRelay() {
    auto srv = std::make_unique<net::testing::LoopbackServer>();
    srv->engine->POST("/relay", [this](net::Request& r) {
      auto resp = relay_client.Open(r.Context(), Request(fake.BaseURL() + "/chat/completions", true));
      auto& w = r.Writer();
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(resp ? 200 : 502);
      if (!resp) return;
      (void)w.Flush();
      while (auto line = (*resp)->ReadLine()) {
        if (!*line) break;
        (void)w.Write(**line + "\n");
        (void)w.Flush();
      }
    });
    (void)srv->Start();
    return srv;
  }

  // An event-stream over HTTP, lines timed as they arrive.
  void ReadHTTP(const std::string& url, bool with_key, Samples& out) {
    const int64_t start = NowNs();
    auto resp = client.Open(Context(), Request(url, with_key));
    if (!resp) return;
    bool first = true;
    while (auto line = (*resp)->ReadLine()) {
      if (!*line) break;
      int64_t stamp = StampIn(**line);
      if (stamp < 0) continue;
      const int64_t now = NowNs();
      if (first) out.ttft_us.push_back(static_cast<double>(now - start) / 1e3);
      first = false;
      out.chunk_us.push_back(static_cast<double>(now - stamp) / 1e3);
    }
  }

  template <class Router>
  void ReadRouter(Router& router, Samples& out) {
    ChatRequest req;
    req.model = kModel;
    req.messages = {{.role = "user", .content = "count"}};
    const int64_t start = NowNs();
    auto rx = router.ChatStream(Context(), req);
    if (!rx) return;
    bool first = true;
    while (auto piece = rx->Receive(Context())) {
      if (piece->content.empty()) continue;
      int64_t stamp = StampIn(piece->content);
      if (stamp < 0) continue;
      const int64_t now = NowNs();
      if (first) out.ttft_us.push_back(static_cast<double>(now - start) / 1e3);
      first = false;
      out.chunk_us.push_back(static_cast<double>(now - stamp) / 1e3);
    }
  }
};

// Lives until the process ends (its tasks would outlive an orderly
// teardown of the statics); only its scratch folder is removed at exit.
World& W() {
  static World* w = [] {
    static logging::ScopedPlainCapture quiet;
    return new World();
  }();
  static const std::string scratch = w->dir.path().string();
  static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });
  (void)removed_at_exit;
  return *w;
}

// The bare client's figures, for the added_* counters of the other paths.
std::map<std::string, double>& Baseline() {
  static std::map<std::string, double> b;
  return b;
}

void Report(benchmark::State& state, const Samples& s, bool is_bare) {
  const std::map<std::string, double> figures = {
      {"ttft_p50_us", Pct(s.ttft_us, 0.50)},
      {"ttft_p99_us", Pct(s.ttft_us, 0.99)},
      {"chunk_p50_us", Pct(s.chunk_us, 0.50)},
      {"chunk_p99_us", Pct(s.chunk_us, 0.99)},
      {"cpu_us_per_call", s.cpu_us_per_call},
  };
  for (const auto& [k, v] : figures) {
    state.counters[k] = v;
    if (is_bare) {
      Baseline()[k] = v;
    } else if (Baseline().contains(k)) {
      state.counters["added_" + k] = v - Baseline()[k];
    }
  }
}

void BM_BareClient(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadHTTP(w.fake.BaseURL() + "/chat/completions", true, s); });
  Report(state, s, true);
}

// The adapters alone, to tell their share from the routers'.
void BM_OpenAIAdapter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadRouter(*w.openai, s); });
  Report(state, s, false);
}

void BM_GatewayAdapter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadRouter(*w.gateway, s); });
  Report(state, s, false);
}

void BM_PoolRouter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadRouter(*w.pool, s); });
  Report(state, s, false);
}

void BM_MultiRouter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadRouter(*w.multi, s); });
  Report(state, s, false);
}

void BM_EndpointOverPoolRouter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadHTTP(w.pool_server->URL("/api/v4/llm/chat"), false, s); });
  Report(state, s, false);
}

void BM_EndpointOverMultiRouter(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadHTTP(w.multi_server->URL("/api/v4/llm/chat"), false, s); });
  Report(state, s, false);
}

void BM_RelayFloor(benchmark::State& state) {
  auto& w = W();
  Samples s;
  Measure(state, s, [&] { w.ReadHTTP(w.relay_server->URL("/relay"), false, s); });
  Report(state, s, false);
}

// One registry lookup as the routers make per call (the model's row with
// its key decrypted): a share of the first piece's added time.
void BM_RegistryLookup(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    auto e = w.registry->GetForProvider(Context(), kModel);
    if (!e || !*e) state.SkipWithError("no row");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_RegistryLookup)->Unit(benchmark::kMicrosecond);

// The bare client first: the others are measured against it.
BENCHMARK(BM_BareClient)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAIAdapter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatewayAdapter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolRouter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiRouter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointOverPoolRouter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointOverMultiRouter)->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayFloor)->Iterations(150)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::llm
