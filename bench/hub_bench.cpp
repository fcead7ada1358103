// Live-event hub: fan-out of one event to 1,000 connections, and the time
// a sender spends handing an event over.
//
//   tovarin_hub_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/ws/hub.hpp"
#include "foundation/ws/hub_serve.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

namespace tovarin::ws {
namespace {

// Counts delivered frames; the bench waits until a target count is reached.
struct Tally {
  std::atomic<int64_t> frames{0};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int64_t> target{-1};

  void Add() {
    if (frames.fetch_add(1) + 1 == target.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu);
    target = n;
    cv.wait(lock, [&] { return frames.load() >= n; });
  }
};

// A socket that takes every frame at once (no network cost).
class CountingSocket : public WSSocket {
 public:
  explicit CountingSocket(Tally* tally) : tally_(tally) {}
  Status WriteText(std::string_view) override {
    tally_->Add();
    return Ok();
  }
  Status WritePing() override { return Ok(); }
  Status WriteClose() override { return Ok(); }
  void SetWriteDeadline(std::optional<SteadyTime>) override {}
  Status ReadMessage() override { return Fail("unused"); }
  void SetReadDeadline(std::optional<SteadyTime>) override {}
  void SetPongHandler(std::function<void()>) override {}
  void SetReadLimit(int64_t) override {}
  void Close() override {}

 private:
  Tally* tally_;
};

// A hub with its loop and n registered connections whose writers run.
struct InMemoryHub {
  explicit InMemoryHub(int n) {
    hub = std::make_shared<Hub>(logging::Logger(), 0);
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    loop = std::thread([h = hub, c = ctx] { h->Run(c); });
    for (int i = 0; i < n; ++i) {
      auto conn =
          NewWSConnection(hub, std::make_shared<CountingSocket>(&tally), "default", "u" + std::to_string(i), "acc");
      hub->Register(conn);
      // Each connection's writer has its own context, as on GET /ws.
      auto [conn_ctx, conn_cancel] = WithCancel(ctx);
      cancels.push_back(conn_cancel);
      writers.emplace_back([conn, c = conn_ctx] { conn->WritePump(c); });
      if (i % 32 == 31) hub->AwaitConnCount(i + 1, std::chrono::seconds(10));
    }
    hub->AwaitConnCount(n, std::chrono::seconds(10));
  }
  ~InMemoryHub() {
    stop();
    loop.join();
    for (auto& w : writers) w.join();
    for (auto& c : cancels) c();
  }
  Tally tally;
  std::shared_ptr<Hub> hub;
  Context ctx;
  CancelFunc stop;
  std::thread loop;
  std::vector<CancelFunc> cancels;
  std::vector<std::thread> writers;
};

TenantEvent Sample(int i) {
  return {
      "default", "acc", "message.updated",
      Json{{"conversation_id", "c-1"}, {"message_id", i}, {"status", "streaming"}, {"content", std::string(200, 'x')}}};
}

// Events per second delivered to every one of 1,000 connections: batches
// of 128 events (half a connection queue) are broadcast, then the bench
// waits until all 128,000 frames were written.
void BM_HubFanout1000(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  InMemoryHub h(conns);
  constexpr int kBatch = 128;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) h.hub->Broadcast(Sample(i));
    sent += kBatch;
    h.tally.WaitFor(sent * conns);
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(sent) * conns, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HubFanout1000)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The sender's cost of one Broadcast while the hub fans out to 1,000
// connections. Every 64 hand-overs the bench lets the hub catch up (not
// timed), so no event is dropped.
void BM_BroadcastSenderTime(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  InMemoryHub h(conns);
  int64_t sent = 0;
  for (auto _ : state) {
    h.hub->Broadcast(Sample(static_cast<int>(sent)));
    if (++sent % 64 == 0) {
      state.PauseTiming();
      h.tally.WaitFor(sent * conns);
      state.ResumeTiming();
    }
  }
  h.tally.WaitFor(sent * conns);  // the loop's timing has ended here
}
BENCHMARK(BM_BroadcastSenderTime)->Arg(1000)->UseRealTime()->Unit(benchmark::kNanosecond)->Iterations(4096);

// The same fan-out end to end over loopback: 1,000 WebSocket clients on
// GET /ws behind the token check, each read by its own thread.
void BM_HubFanoutLoopback1000(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  auto hub = std::make_shared<Hub>(logging::Logger(), 0);
  auto [ctx, stop] = WithCancel(Context::Background());
  std::thread loop([hub, c = ctx] { hub->Run(c); });
  auto jwt = auth::NewJWTService("bench-secret-0123456789abcdef");
  auto engine = std::make_shared<net::Engine>();
  engine->GET("/ws", middleware::AuthRequired(jwt), stripWSQueryToken, ServeWSHandler(hub));
  net::Server server(engine, {.host = "127.0.0.1", .port = 0});
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string token = jwt->GenerateTokenPairForAccount("u", "default", "user", "acc").value().access_token;
  Tally tally;
  std::vector<std::shared_ptr<net::WebSocket>> clients;
  std::vector<std::thread> readers;
  net::DialOptions opts;
  opts.header.Set("Origin", "http://localhost:5173");
  for (int i = 0; i < conns; ++i) {
    auto ws = net::Dial(Context::Background(), "ws://" + server.Addr() + "/ws?token=" + token, opts);
    if (!ws) {
      state.SkipWithError(("dial failed: " + ws.error().message()).c_str());
      break;
    }
    clients.push_back(*ws);
    readers.emplace_back([c = *ws, &tally] {
      while (c->ReadMessage()) tally.Add();
    });
  }
  hub->AwaitConnCount(conns, std::chrono::seconds(30));
  constexpr int kBatch = 64;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) hub->Broadcast(Sample(i));
    sent += kBatch;
    tally.WaitFor(sent * conns);
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(sent) * conns, benchmark::Counter::kIsRate);
  for (auto& c : clients) c->Abort();
  for (auto& r : readers) r.join();
  (void)server.Shutdown(std::chrono::seconds(5));
  stop();
  loop.join();
}
BENCHMARK(BM_HubFanoutLoopback1000)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace tovarin::ws
