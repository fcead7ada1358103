// Throughput of the HTTP server and latency of server-sent events.
//
//   BM_Health/chain:0|1/threads:N  keep-alive GET /api/v1/health from N
//       client threads, each on its own connection; chain:1 puts a chain
//       shaped like the production one in front (request id, timing and
//       access-line building, failure guard, security headers).
//       chain:2 is chain:1 with the id sent by the client (no generation).
//       chain:3 is the program's real chain (request id, access log written
//       to a file, recovery, security headers).
//       chain:4 is chain:3 with the access-token check in front of the
//       route, each request carrying a valid token.
//       chain:5 sends the same requests to another server on this machine,
//       the one whose port TOVARIN_BENCH_PEER_PORT names (skipped when
//       unset): bench/node_compare.sh starts Node's HTTP server there.
//       items_per_second is requests per second. Client and server share
//       the machine's cores.
//   BM_SseFrames    frames per second to one streaming client.
//   BM_SseLatency   time from a frame's write to its arrival, frames paced
//       1 ms apart (the latency a frame adds on an idle stream).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/sse.hpp"

namespace {

using namespace tovarin;
using namespace std::chrono_literals;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Health(net::Request& c) {
  c.JSON(
      200,
      Json{{"data", {{"status", "ok"}, {"version", "0.1.0"}}}, {"request_id", c.GetString("request_id")}, {"code", 0}});
}

const std::shared_ptr<auth::JWTService>& BenchJWT() {
  static const auto svc = auth::NewJWTService("bench-secret-0123456789abcdef0123456789");
  return svc;
}

const std::string& BenchToken() {
  static const std::string token =
      BenchJWT()->GenerateTokenPairForAccount("u1", "default", "user", "acc").value().access_token;
  return token;
}

std::shared_ptr<net::Engine> MakeEngine(int kind) {
  auto e = std::make_shared<net::Engine>();
  if (kind == 2 || kind == 3) {
    // The real access log goes to a file, as in production (console off
    // so the benchmark's own output stays readable).
    logging::LoggerOptions lo;
    lo.file_path = "/tmp/tovarin-net-bench.log";
    lo.console = false;
    logging::ReplaceGlobal(logging::NewLogger(lo));
    e->Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
  } else if (kind == 1) {
    e->Use(
        [](net::Request& c) {
          std::string id = c.GetHeader("X-Request-ID");
          if (id.empty()) id = NewUUID();
          c.Set("request_id", id);
          c.Header("X-Request-ID", id);
          c.Next();
        },
        [](net::Request& c) {
          auto start = std::chrono::steady_clock::now();
          std::string path = c.Path();
          std::string query = c.RawQuery();
          c.Next();
          auto latency = std::chrono::steady_clock::now() - start;
          std::string line =
              fmt::format("{} {} {} {} {}ns {} {} {}", c.GetString("request_id"), c.Method(), path, c.Writer().Status(),
                          latency.count(), c.ClientIP(), c.GetHeader("User-Agent"), c.Writer().Size());
          benchmark::DoNotOptimize(line);
        },
        [](net::Request& c) {
          try {
            c.Next();
          } catch (...) {
            c.AbortWithStatusJSON(500, Json{{"code", 50001}});
          }
        },
        [](net::Request& c) {
          c.Header("X-Content-Type-Options", "nosniff");
          c.Header("X-Frame-Options", "DENY");
          c.Header("Strict-Transport-Security", "max-age=31536000");
          c.Header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'");
          c.Next();
        });
  }
  if (kind == 3) {
    e->GET("/api/v1/health", middleware::AuthRequired(BenchJWT()), Health);
  } else {
    e->GET("/api/v1/health", Health);
  }
  e->GET("/sse", [](net::Request& c) {
    int64_t n = std::stoll(c.DefaultQuery("n", "1000"));
    int64_t pace_us = std::stoll(c.DefaultQuery("pace_us", "0"));
    auto sse = c.StartSSE();
    for (int64_t i = 0; i < n; ++i) {
      if (pace_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace_us));
      if (!sse->Data(Json{{"type", "chunk"}, {"content", "some streamed text"}, {"t", NowNs()}})) return;
    }
    (void)sse->DataText("[DONE]");
  });
  return e;
}

net::Server& ServerFor(int kind) {
  static std::once_flag once;
  static std::unique_ptr<net::Server> servers[4];
  std::call_once(once, [] {
    for (int i = 0; i < 4; ++i) {
      servers[i] = std::make_unique<net::Server>(MakeEngine(i));
      if (!servers[i]->Start()) std::abort();
    }
  });
  return *servers[kind];
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer with a Content-Length; false on a broken connection.
bool ReadAnswer(int fd, std::string& buf) {
  for (;;) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head) return false;
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= head + 4 + len) {
        buf.erase(0, head + 4 + len);
        return true;
      }
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_Health(benchmark::State& state) {
  const int64_t arg = state.range(0);
  int port = 0;
  if (arg == 5) {
    const char* peer = std::getenv("TOVARIN_BENCH_PEER_PORT");
    if (!peer || !*peer) {
      state.SkipWithError("TOVARIN_BENCH_PEER_PORT is not set");
      for (auto _ : state) {
      }
      return;
    }
    port = std::atoi(peer);
  } else {
    port = ServerFor(arg == 0 ? 0 : arg == 3 ? 2 : arg == 4 ? 3 : 1).Port();
  }
  int fd = Connect(port);
  // chain:2 sends its own request id, leaving out the id generation.
  std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n";
  if (arg == 2) req += "X-Request-ID: 5f0c2b1e-9a43-4c8e-b7d2-1a2b3c4d5e6f\r\n";
  if (arg == 4) req += "Authorization: Bearer " + BenchToken() + "\r\n";
  req += "\r\n";
  std::string buf;
  for (auto _ : state) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) || !ReadAnswer(fd, buf)) {
      state.SkipWithError("connection broke");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Health)
    ->ArgName("chain")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->ThreadRange(1, 64)
    ->Threads(256)
    ->UseRealTime()
    ->MinTime(2.0);

// Streams n frames over one connection; returns the frames seen and the
// summed write-to-arrival latency.
std::pair<int64_t, int64_t> StreamFrames(int port, int64_t n, int64_t pace_us) {
  int fd = Connect(port);
  std::string req = fmt::format("GET /sse?n={}&pace_us={} HTTP/1.1\r\nHost: x\r\n\r\n", n, pace_us);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) std::abort();
  std::string buf;
  int64_t frames = 0, latency = 0;
  size_t pos = 0;
  for (;;) {
    char tmp[65536];
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) break;
    int64_t now = NowNs();
    buf.append(tmp, static_cast<size_t>(r));
    bool done = false;
    for (;;) {
      size_t t = buf.find("\"t\":", pos);
      if (t == std::string::npos) {
        done = buf.find("data: [DONE]", pos) != std::string::npos;
        break;
      }
      size_t end = buf.find('}', t);
      if (end == std::string::npos) break;
      latency += now - std::strtoll(buf.c_str() + t + 4, nullptr, 10);
      ++frames;
      pos = end;
    }
    if (done) break;
    if (pos > (1 << 20)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  ::close(fd);
  return {frames, latency};
}

void BM_SseFrames(benchmark::State& state) {
  int port = ServerFor(false).Port();
  constexpr int64_t kFrames = 100000;
  int64_t total = 0;
  for (auto _ : state) total += StreamFrames(port, kFrames, 0).first;
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_SseFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SseLatency(benchmark::State& state) {
  int port = ServerFor(false).Port();
  int64_t frames = 0, latency = 0;
  for (auto _ : state) {
    auto [f, l] = StreamFrames(port, 200, 1000);
    frames += f;
    latency += l;
  }
  state.counters["latency_us"] = frames ? static_cast<double>(latency) / static_cast<double>(frames) / 1000.0 : 0;
}
BENCHMARK(BM_SseLatency)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
