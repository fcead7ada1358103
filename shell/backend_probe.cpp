/*
 * Prepares the two things a backend start depends on: a loopback port and a sign of life. The port
 * search tries a real bind and listen on each candidate in ascending order and reserves nothing,
 * since every test socket is closed again. The health wait then polls that port with one reused
 * client until a 2xx answer, the time limit or the end of the context stops it.
 */
#include "shell/backend_probe.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/client.hpp"
#include "shell/logger.hpp"

namespace tovarin::shell {
namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(500);
constexpr auto kRequestLimit = std::chrono::seconds(2);

bool CanListen(uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // No address reuse: a port another program listens on counts as taken.
    ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

Result<uint16_t> choose_backend_port(uint16_t first, uint16_t last) {
  // The counter is wider than the port type: with last at 65535 a uint16_t would wrap to 0 and the
  // loop would never end.
  for (uint32_t p = first; p <= last; ++p) {
    if (CanListen(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  return Fail(Errorf("在 {}~{} 范围内找不到空闲端口", first, last));
}

Status wait_backend_healthy(const Context& ctx, uint16_t port, Duration limit, Clock& clock) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/health", port);
  net::ClientOptions opts;
  opts.timeout = kRequestLimit;
  net::Client client(opts);
  const SteadyTime start = clock.SteadyNow();
  for (;;) {
    // Request time counts towards the limit, but a request already begun is not cut short by it:
    // with 180 s, one started at 179 s may run until 181 s.
    if (clock.SteadyNow() - start > limit) {
      return Fail(Errorf("健康检查超时（{}s）：{} 未返回 200",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count(), url));
    }
    auto resp = client.Do(ctx, {.method = "GET", .url = url});
    if (!resp) {
      // An ended context stops the polling here; any other failure, such as a refused connection
      // while the backend is still starting, leads to another attempt.
      if (!ctx.Err().ok()) return Fail(resp.error());
      LogDebug("健康检查连接失败: {}，{}ms 后重试", resp.error().message(), kRetryDelay.count());
    } else if (resp->status >= 200 && resp->status <= 299) {
      LogInfo("健康检查成功: {} → {}", url, resp->status);
      return Ok();
    } else {
      LogWarn("健康检查返回非 200: {} → {}，{}ms 后重试", url, resp->status, kRetryDelay.count());
    }
    if (clock.Sleep(ctx, kRetryDelay)) return Fail(ctx.Err());
  }
}

Status wait_backend_healthy(uint16_t port, Duration limit) {
  return wait_backend_healthy(Context::Background(), port, limit, *SystemClock());
}

}  // namespace tovarin::shell
