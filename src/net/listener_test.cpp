// The listener's stop: Shutdown wakes the accept loop, waits for it to leave
// and only then closes the listening descriptor, however Serve was run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "net/router.hpp"
#include "net/server.hpp"

namespace tovarin::net {
namespace {

using namespace std::chrono_literals;

// Connects once to 127.0.0.1:port; true when the connection was accepted
// by the kernel (something listens there).
bool Connects(int port, bool send_request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && send_request) {
    static const char kReq[] = "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

// A whole request and its answer: true once "200" came back, which means an
// accept loop is running.
bool Answered(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static const char kReq[] = "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL);
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

// Keeps connecting to a port until stopped.
class Hammer {
 public:
  explicit Hammer(int port)
      : thread_([this, port] {
          for (int n = 0; !stop_; ++n) (void)Connects(port, n % 2 == 0);
        }) {}
  ~Hammer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<Engine> OkEngine() {
  auto e = std::make_shared<Engine>();
  e->GET("/ok", [](Request& c) { c.String(200, "ok"); });
  return e;
}

TEST(Listener, StartAndShutdownUnderConnectingClientsNeverRace) {
  auto engine = OkEngine();
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Server server(engine);
    ASSERT_TRUE(server.Start());
    const int port = server.Port();
    {
      Hammer hammer(port);
      ASSERT_TRUE(Connects(port, false));
      (void)server.Shutdown(500ms);
    }
    // Closed once the loop had left: nothing listens there any more.
    EXPECT_FALSE(Connects(port, false));
  }
}

TEST(Listener, ShutdownWaitsForACallersServeLoopAndClosesTheListenerItself) {
  auto engine = OkEngine();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Server server(engine);
    ASSERT_TRUE(server.Listen());
    const int port = server.Port();
    std::promise<Status> served;
    // As the runner does: Serve on a thread the server does not own.
    std::thread serve([&] { served.set_value(server.Serve()); });
    auto result = served.get_future();
    {
      Hammer hammer(port);
      ASSERT_TRUE(Answered(port));  // Serve is in its accept loop now
      (void)server.Shutdown(500ms);
      // The loop has let go and Shutdown closed the descriptor: nothing
      // listens any more, before Serve's thread is even joined.
      EXPECT_FALSE(Connects(port, false));
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    serve.join();
    Status st = result.get();
    EXPECT_TRUE(st) << ErrText(st);
  }
}

TEST(Listener, ServeAfterShutdownReturnsAtOnceWithoutListeningAgain) {
  Server server(OkEngine());
  ASSERT_TRUE(server.Listen());
  const int port = server.Port();
  ASSERT_TRUE(server.Shutdown(0ns));
  EXPECT_TRUE(server.Serve());
  EXPECT_FALSE(server.Listen());
  EXPECT_FALSE(Connects(port, false));
}

}  // namespace
}  // namespace tovarin::net
