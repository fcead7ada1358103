// Resident memory after load and after the first error line.
//
//   BM_SettledAfterLargeBodies  four rounds of ten concurrent 50 MB JSON
//       requests to a loopback server whose handler parses the body and
//       encodes it again (as a passthrough forwards it); after each round
//       the resident set is read once it has settled (1 s). Counters:
//       idle_mb before any round, round1_mb .. round4_mb after each,
//       worst_ratio the largest round figure over idle. The arenas are
//       bounded and large blocks kept out of them as the program does at
//       start: TOVARIN_MALLOC_ARENA_MAX (default 2; 0 leaves glibc's own),
//       blocks of 1 MiB and more mapped on their own unless
//       MALLOC_MMAP_THRESHOLD_ says otherwise. TOVARIN_BENCH_TRIM_AGAIN=1
//       also reports the figure after one more malloc_trim.
//   BM_FirstErrorLine  resident set before and after the first error line
//       of a fresh logger (before_mb, after_mb, added_mb) and the time that
//       line took (first_ms); then the same for a stack symbolized from the
//       debug information (debuginfo_added_mb, debuginfo_first_ms), the way
//       error lines were written before. Run it alone (filter) so nothing
//       else has symbolized first.
//   BM_ErrorLine  the steady cost of one error line with a known stack.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/start_safe.hpp"
#include "foundation/logging/logging.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace {

using namespace tovarin;
using namespace std::chrono_literals;

// As the program does first thing in main, before any thread starts.
const bool kArenasBounded = [] {
  const char* v = std::getenv("TOVARIN_MALLOC_ARENA_MAX");
  const int arenas = v != nullptr && *v != '\0' ? std::atoi(v) : 2;
  if (arenas > 0) mallopt(M_ARENA_MAX, arenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return arenas > 0;
}();

double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Sends one request with the body and reads the answer to its end.
bool Post(int port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (const std::string* part : {&head, &body}) {
    size_t sent = 0;
    while (ok && sent < part->size()) {
      ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ok = false;
      sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  char buf[4096];
  std::string answer;
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200");
}

void BM_SettledAfterLargeBodies(benchmark::State& state) {
  constexpr int kClients = 10;
  constexpr size_t kBody = 50u << 20;
  auto engine = std::make_shared<net::Engine>();
  engine->POST("/forward", net::BodyLimit(64 << 20), [](net::Request& c) {
    auto body = c.ShouldBindJSON();
    if (!body) {
      c.String(400, body.error().message());
      return;
    }
    const std::string forwarded = body->dump();
    c.Header("Connection", "close");
    c.String(200, std::to_string(forwarded.size()));
  });
  net::Server server(engine, {.port = 0});
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  // One body shared by every client: the client side adds no copies.
  std::string body = R"({"model":"m","messages":[{"role":"user","content":")";
  body.append(kBody - body.size() - 4, 'x');
  body += R"("}]})";
  const std::string head = "POST /forward HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::this_thread::sleep_for(1s);
  const double idle = ResidentMB();
  std::vector<double> rounds;
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::thread> clients;
      std::atomic<int> failed{0};
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          if (!Post(server.Port(), head, body)) failed.fetch_add(1);
        });
      }
      for (auto& t : clients) t.join();
      if (failed.load() > 0) {
        state.SkipWithError("a request failed");
        break;
      }
      std::this_thread::sleep_for(1s);
      rounds.push_back(ResidentMB());
      if (std::getenv("TOVARIN_BENCH_TRIM_AGAIN") != nullptr) {
        malloc_trim(0);
        state.counters["trim_again" + std::to_string(round + 1) + "_mb"] = ResidentMB();
      }
    }
  }
  (void)server.Shutdown(2s);
  state.counters["arenas_bounded"] = kArenasBounded ? 1 : 0;
  state.counters["idle_mb"] = idle;
  double worst = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    state.counters["round" + std::to_string(i + 1) + "_mb"] = rounds[i];
    worst = std::max(worst, rounds[i] / idle);
  }
  state.counters["worst_ratio"] = worst;
}
BENCHMARK(BM_SettledAfterLargeBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

logging::Logger FileLogger(const std::filesystem::path& dir) {
  return logging::NewLogger({.level = logging::Level::kInfo, .file_path = (dir / "bench.log").string(), .console = false});
}

[[gnu::noinline]] void LogOneError(const logging::Logger& log) { log.Error("bench failure", {logging::F("n", 1)}); }
[[gnu::noinline]] std::string DebugInfoStack() { return CurrentStack(); }

void BM_FirstErrorLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovarin-memory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    auto log = FileLogger(dir);
    log.Info("warm up");
    malloc_trim(0);
    const double before = ResidentMB();
    const auto t0 = std::chrono::steady_clock::now();
    LogOneError(log);
    const auto t1 = std::chrono::steady_clock::now();
    log.Sync();
    malloc_trim(0);
    const double after = ResidentMB();
    state.counters["before_mb"] = before;
    state.counters["after_mb"] = after;
    state.counters["added_mb"] = after - before;
    state.counters["first_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // The way error lines were symbolized before, for comparison: it keeps
    // the debug information it loaded for the rest of the process.
    const double d_before = ResidentMB();
    const auto d0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(DebugInfoStack());
    const auto d1 = std::chrono::steady_clock::now();
    malloc_trim(0);
    state.counters["debuginfo_added_mb"] = ResidentMB() - d_before;
    state.counters["debuginfo_first_ms"] = std::chrono::duration<double, std::milli>(d1 - d0).count();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FirstErrorLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ErrorLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovarin-memory-bench-el-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto log = FileLogger(dir);
    for (auto _ : state) LogOneError(log);
    log.Sync();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ErrorLine)->Unit(benchmark::kMicrosecond);

}  // namespace
