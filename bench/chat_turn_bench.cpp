// What the backend adds to a chat turn's time to first token: the real
// `tovarin-shell all` against a gateway fake hosted in this process, over a
// bare loopback connection. For each turn:
//
//   client TTFT  = first "chunk" frame at the client - request sent
//   fake's own   = first text event written by the fake - that call's request
//                  fully received by the fake (summed over the turn's main calls)
//   added        = client TTFT - fake's own
//   relay        = first "chunk" frame at the client - the fake writing it
//                  (the fake stamps its steady clock into the piece)
//
// Cases: a plain turn and a tool-calling turn (the task tool's call, then the
// text), each as the first turn of a new conversation and as a repeat turn of
// one conversation. Turns are paced under the chat rate limit (30/s per
// account). Median and p99 in microseconds are reported as counters.
//
// The program is found beside this benchmark's build folder
// (../src/app/tovarin-shell) or at TOVARIN_SHELL_BIN; turns per case from
// TOVARIN_CHAT_BENCH_TURNS (default 300).
//
//   ./scripts/bench.sh chat_turn
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_fake_testing.hpp"
#include "app/shell_process_testing.hpp"
#include "common/json.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovarin::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "chat-turn-bench-signing-secret-0123456789";
// Under the limiter's 30 per second of one account.
constexpr auto kPace = 40ms;

std::string ShellBinary() {
  if (const char* p = std::getenv("TOVARIN_SHELL_BIN"); p && *p) return p;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "app" / "tovarin-shell").string();
}

int TurnsPerCase() {
  const char* v = std::getenv("TOVARIN_CHAT_BENCH_TURNS");
  const int n = v && *v ? std::atoi(v) : 300;
  return n > 0 ? n : 300;
}

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The gateway: the turn's main calls are answered with the task tool's call
// (while tools are offered and no result follows it) or with a stamped text
// piece and a tail; side calls with a short answer. Every main call's
// arrival is noted.
class Gateway {
 public:
  Gateway() {
    fake_.OnChatFunc([this](const tovarin::fixtures::Captured& c) {
      const auto arrived = Clock::now();
      if (!c.json || !tovarin::app::testing::IsMainCall(*c.json)) {
        tovarin::fixtures::Completion short_answer;
        short_answer.content = "好的";
        return fake_.Success(short_answer);
      }
      {
        std::lock_guard lk(mu_);
        arrivals_.push_back(arrived);
      }
      tovarin::fixtures::OpenAIStream s;
      const Json& body = *c.json;
      if (tovarin::app::testing::OffersTools(body) && tovarin::app::testing::LastRole(body) != "tool") {
        s.Role().ToolCall(0, "call_bench", "task_control", R"({"action":"list"})").Finish("tool_calls");
      } else {
        s.Role().StampedText("t=").Text(" and the rest of the answer").Finish("stop");
      }
      s.Usage(20, 5).Done();
      return tovarin::fixtures::StreamReply(s.String());
    });
  }
  std::string BaseURL() const { return fake_.BaseURL(); }
  // The main calls' arrivals since the last call, and forgets them.
  std::vector<Clock::time_point> TakeArrivals() {
    std::lock_guard lk(mu_);
    return std::exchange(arrivals_, {});
  }

 private:
  tovarin::fixtures::FakeModelService fake_{tovarin::fixtures::ModelServiceKind::kNewAPI};
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
};

struct TurnTiming {
  bool ok = false;
  int64_t client_ttft_ns = 0;
  int64_t relay_ns = 0;
  int64_t stamp_ns = 0;  // when the fake wrote the first text piece
};

// One streamed turn read to its end.
TurnTiming RunTurn(int port, const std::string& token, const Json& body) {
  TurnTiming t;
  auto conn = tovarin::fixtures::RawConn::Dial(port);
  if (!conn) return t;
  const std::string b = body.dump();
  const std::string req = "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
                          "\r\n\r\n" + b;
  if (!conn->Send(req)) return t;
  const auto sent = Clock::now();
  auto first = conn->ReadUntil(R"("content":"t=)", 30s);
  const auto received = Clock::now();
  if (!first) return t;
  auto rest = conn->ReadUntil("data: [DONE]", 30s);
  if (!rest) return t;
  // The stamp: the digits after the marker (read with what followed it).
  const std::string seen = *first + *rest;
  const auto p = seen.find(R"("content":"t=)");
  if (p == std::string::npos) return t;
  t.stamp_ns = std::strtoll(seen.c_str() + p + 13, nullptr, 10);
  t.client_ttft_ns = (received - sent).count();
  t.relay_ns = Ns(received) - t.stamp_ns;
  t.ok = t.stamp_ns > 0;
  return t;
}

int64_t Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// range(0): 1 with tools; range(1): 1 for repeat turns of one conversation.
void BM_ChatTurnAddedTTFT(benchmark::State& state) {
  const bool tools = state.range(0) != 0;
  const bool repeat = state.range(1) != 0;
  const fs::path dir = fs::temp_directory_path() / ("tovarin-chat-turn-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "configs");
  Gateway gateway;
  auto env = tovarin::app::testing::ChatShellEnv((dir / "home").string(), gateway.BaseURL(), kSecret);
  env["TOVARIN_LOG_LEVEL"] = "warn";
  auto child = tovarin::app::testing::StartShell(ShellBinary(), dir, env, {"all", "-p", "0"});
  if (!child || !child->WaitFor("listening on", 120s)) {
    state.SkipWithError("the program did not start");
    fs::remove_all(dir);
    return;
  }
  const int port = tovarin::app::testing::ShellPort(child->output);
  const std::string token =
      tovarin::auth::NewJWTService(kSecret)->GenerateTokenPairForAccount("acct-bench", "default", "user", "acct-bench")
          ->access_token;

  const int turns = TurnsPerCase();
  std::vector<int64_t> added, relay, client;
  int failed = 0, tool_rounds = 0;
  for (auto _ : state) {
    for (int i = 0; i < turns; ++i) {
      const std::string conv = repeat ? "bench-conv" : "bench-conv-" + std::to_string(i);
      Json body = {{"message", "今天的安排是什么？"}, {"conversation_id", conv},
                   {"request_id", "bench-" + std::to_string(state.range(0)) + std::to_string(state.range(1)) + "-" +
                                      std::to_string(i)},
                   {"tools_enabled", tools}};
      gateway.TakeArrivals();
      const auto t = RunTurn(port, token, body);
      const auto arrivals = gateway.TakeArrivals();
      if (!t.ok || arrivals.empty()) {
        ++failed;
      } else {
        // The fake's own time: from the text call's arrival to its stamped
        // piece, once per main call of the turn.
        const int64_t own = (t.stamp_ns - Ns(arrivals.back())) * static_cast<int64_t>(arrivals.size());
        tool_rounds += static_cast<int>(arrivals.size()) - 1;
        client.push_back(t.client_ttft_ns);
        added.push_back(t.client_ttft_ns - own);
        relay.push_back(t.relay_ns);
      }
      std::this_thread::sleep_for(kPace);
    }
  }
  const auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  state.counters["added_p50_us"] = us(Percentile(added, 0.5));
  state.counters["added_p99_us"] = us(Percentile(added, 0.99));
  state.counters["client_ttft_p50_us"] = us(Percentile(client, 0.5));
  state.counters["relay_p50_us"] = us(Percentile(relay, 0.5));
  state.counters["relay_p99_us"] = us(Percentile(relay, 0.99));
  state.counters["turns"] = static_cast<double>(added.size());
  state.counters["failed"] = failed;
  // Tool rounds per turn: 0 where the build offers the model no tools.
  state.counters["tool_rounds"] = added.empty() ? 0 : static_cast<double>(tool_rounds) / static_cast<double>(added.size());
  kill(child->pid, SIGTERM);
  child->Wait(std::chrono::seconds(20));
  fs::remove_all(dir);
}

BENCHMARK(BM_ChatTurnAddedTTFT)
    ->ArgNames({"tools", "repeat"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
