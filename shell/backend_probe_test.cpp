#include "shell/backend_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fixtures/fake_service.hpp"
#include "shell/testing_log.hpp"

namespace tovarin::shell {
namespace {

using std::chrono::milliseconds;

int Listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(BackendPort, FirstFreeInTheRangeOrTheRangeInTheText) {
  // A port the test holds is skipped.
  const int held = Listen(0);
  const uint16_t p = PortOf(held);
  auto none = choose_backend_port(p, p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("在 {}~{} 范围内找不到空闲端口", p, p));
  ::close(held);
  EXPECT_EQ(choose_backend_port(p, p), p);

  const int first = Listen(kFirstBackendPort);
  if (first >= 0) {
    auto got = choose_backend_port();
    ASSERT_TRUE(got);
    EXPECT_GT(*got, kFirstBackendPort);
    ::close(first);
  }
  EXPECT_EQ(choose_backend_port(1, 0).error().message(), "在 1~0 范围内找不到空闲端口");
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the probe on a fake clock, moving the clock on by one retry delay
// for each attempt: every attempt that will sleep first logs "后重试".
Status ProbeOnFakeClock(uint16_t port, Duration limit, const testing::LogCapture& seen) {
  FakeClock clock;
  // Counted before the probe starts: its first line may come before this
  // thread runs again, and counting it here would wait for a line that the
  // sleeping probe never writes.
  size_t advanced = Count(seen.Text(), "后重试");
  auto done = std::async(std::launch::async, [&] { return wait_backend_healthy(Context::Background(), port, limit, clock); });
  while (done.wait_for(milliseconds(2)) != std::future_status::ready) {
    if (clock.Sleepers() == 0 || Count(seen.Text(), "后重试") <= advanced) continue;
    ++advanced;
    clock.Advance(milliseconds(500));
  }
  return done.get();
}

TEST(BackendProbe, AnswersAndTheTimeOut) {
  testing::LogCapture log;
  fixtures::FakeService svc;
  svc.OnSequence("GET", "/api/v1/health",
                 {fixtures::TextReply(503, ""), fixtures::TextReply(503, ""), fixtures::TextReply(200, "")});
  EXPECT_TRUE(ProbeOnFakeClock(static_cast<uint16_t>(svc.Port()), std::chrono::seconds(180), log));
  const std::string url = svc.URL() + "/api/v1/health";
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "健康检查返回非 200: " + url + " → 503，500ms 后重试"), 2u);
  EXPECT_NE(text.find("健康检查成功: " + url + " → 200"), std::string::npos);

  fixtures::FakeService no_content;
  no_content.On("GET", "/api/v1/health", fixtures::TextReply(204, ""));
  EXPECT_TRUE(ProbeOnFakeClock(static_cast<uint16_t>(no_content.Port()), std::chrono::seconds(180), log));

  // Nothing listening: one debug line per attempt, then the time-out text.
  const int spare = Listen(0);
  const uint16_t dead = PortOf(spare);
  ::close(spare);
  testing::LogCapture quiet;
  auto st = ProbeOnFakeClock(dead, std::chrono::seconds(2), quiet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("健康检查超时（2s）：http://127.0.0.1:{}/api/v1/health 未返回 200", dead));
  // At 0, 0.5, 1, 1.5 and 2 s; 2.5 s is past the limit.
  EXPECT_EQ(Count(quiet.Text(), "健康检查连接失败"), 5u);
}

TEST(BackendProbe, APeerThatNeverAnswersCostsTwoSecondsAnAttempt) {
  const int silent = Listen(0);
  const uint16_t port = PortOf(silent);
  testing::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  auto st = ProbeOnFakeClock(port, Duration(0), log);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(silent);
  ASSERT_FALSE(st);
  EXPECT_GE(took, milliseconds(1900));
}

}  // namespace
}  // namespace tovarin::shell
