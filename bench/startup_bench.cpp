// Start-up of `tovarin-shell all` as the desktop shell sees it: the time
// from starting the process to the first 2xx answer of GET /api/v1/health
// (polled every 5 ms), on an empty database and on one holding 1,000,000
// chat messages, and the resident memory once the program idles after start.
//
// The program is found beside this benchmark's build folder
// (../src/app/tovarin-shell) or at TOVARIN_SHELL_BIN. Each run works in a
// scratch folder that it removes afterwards.
//
//   ./build-test/bench/tovarin_startup_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/env.hpp"
#include "net/client.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty variable counts as unset. Otherwise the path is derived from the running executable:
// build/bench/x leads to build/src/app/tovarin-shell.
std::string ShellBinary() {
  if (const char* p = std::getenv("TOVARIN_SHELL_BIN"); p && *p) return p;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "app" / "tovarin-shell").string();
}

// Port 0 in the zeroed address asks the kernel to pick a free port, which getsockname then reads
// back. The socket is closed before returning so that the spawned program can bind that port; 0
// means that no port was obtained.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Prepares the environment and arguments completely before the fork, so the child only has to
// change folder, redirect its output and exec.
pid_t Spawn(const fs::path& dir, int port) {
  std::map<std::string, std::string> env = tovarin::Environ();
  // Drops inherited TOVARIN_ settings so that the caller's shell cannot change what is measured.
  // TOVARIN_HOME is set after this loop, which would otherwise erase it.
  for (auto it = env.begin(); it != env.end();) {
    it = it->first.starts_with("TOVARIN_") ? env.erase(it) : std::next(it);
  }
  env["TOVARIN_HOME"] = (dir / "home").string();
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  // The pointers refer to the strings inside lines, so lines must be complete before they are
  // taken and must not change before the exec.
  std::vector<char*> envp;
  for (auto& l : lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {ShellBinary(), "all", "-p", std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child runs in the scratch folder, so a relative program path would be resolved from
    // there. Failures use _exit, which skips the exit handlers and stdio buffers inherited from
    // the parent.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // The program's console output is not part of the measurement.
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. The parent notices this only through the missing healthy
    // answer.
    _exit(127);
  }
  return pid;
}

// Reads the number after the label, so "VmRSS:   51200 kB" gives 51200. Answers 0 when the process
// is gone or has no such line.
int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A database that already holds n messages over n/100 conversations;
// answers the number of messages stored.
int64_t Fill(const fs::path& dir, int64_t n) {
  fs::create_directories(dir / "data");
  auto db = tovarin::storage::NewDB((dir / "data" / "tovarin.db").string());
  if (!db) return 0;
  (void)tovarin::storage::RunMigrations(tovarin::Context(), **db);
  // Generates the numbers 1 to n inside SQLite, so each table is filled by a single statement. For
  // n = 1,000,000 there are 10,000 sessions, and message 25 goes to s26 while message 10,000 wraps
  // round to s1. n must be at least 100, or there are no sessions to spread over.
  const std::string range =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(n) + ") ";
  (void)(*db)->Exec(tovarin::Context(),
                    "INSERT INTO chat.sessions (id, tenant_id, user_id, title) " + range +
                        "SELECT printf('s%d', n), 'default', 'lite-admin', printf('会话 %d', n) FROM c WHERE n <= " +
                        std::to_string(n / 100));
  (void)(*db)->Exec(tovarin::Context(),
                    "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, status, created_at) " +
                        range +
                        "SELECT printf('m%d', n), 'default', printf('s%d', 1 + n % " + std::to_string(n / 100) +
                        "), CASE n % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, "
                        "printf('第 %d 条消息：今天的安排和昨天的总结。', n), 'done', "
                        "datetime('now', printf('-%d seconds', n)) FROM c");
  // The results of the steps above are discarded; this count is what tells the caller whether they
  // worked.
  auto stored = (*db)->QueryInt(tovarin::Context(), "SELECT COUNT(*) FROM chat.messages");
  (void)(*db)->Close();
  return stored ? *stored : 0;
}

// range(0): messages already stored.
void BM_StartToFirstHealthyAnswer(benchmark::State& state) {
  const int64_t messages = state.range(0);
  const fs::path dir = fs::temp_directory_path() / ("tovarin-startup-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (messages > 0 && Fill(dir, messages) != messages) {
    state.SkipWithError("the messages could not be stored");
    fs::remove_all(dir);
    return;
  }
  tovarin::net::Client client;
  int64_t rss_kib = 0;
  int runs = 0;
  for (auto _ : state) {
    // Removing the data makes every run start on an empty database. With stored messages the
    // folder is kept, so later runs open the database that earlier ones used.
    if (messages == 0) {
      state.PauseTiming();
      fs::remove_all(dir / "data");
      state.ResumeTiming();
    }
    const int port = FreePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
    // Taken before the spawn so that fork and exec count towards the start-up time, while choosing
    // the port does not.
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(dir, port);
    bool healthy = false;
    while (!healthy && std::chrono::steady_clock::now() - begin < 180s) {
      // A refused connection is expected while the program is still starting and simply leads to
      // another poll. The timeout keeps one stuck request from using up the whole 180 seconds.
      auto resp = client.Do(tovarin::Context(), {.method = "GET", .url = url, .timeout = 1s});
      healthy = resp && resp->status >= 200 && resp->status < 300;
      if (!healthy) std::this_thread::sleep_for(5ms);
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    // The benchmark uses manual time, so the idle second, the memory reading and the shutdown
    // below stay out of the result.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!healthy) state.SkipWithError("no healthy answer within 180 s");
    // Resident memory once the program idles after start (not timed).
    std::this_thread::sleep_for(1s);
    rss_kib += ResidentKiB(pid);
    ++runs;
    kill(pid, SIGTERM);
    int st = 0;
    // Waits until the process has really ended, so that the next run does not delete or open the
    // database while the old one still uses it; this also reaps the child.
    waitpid(pid, &st, 0);
  }
  // The average over the runs, converted from KiB: 512,000 KiB over 5 runs gives 100.
  state.counters["idle_rss_mb"] = runs ? static_cast<double>(rss_kib) / runs / 1024.0 : 0;
  fs::remove_all(dir);
}
BENCHMARK(BM_StartToFirstHealthyAnswer)
    ->ArgName("messages")
    ->Arg(0)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
