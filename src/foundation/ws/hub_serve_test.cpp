/*
 * Drives the hub end to end over real loopback sockets: a dial passes the token check, the token
 * stripping and ServeWS, and the tests then look at frames, HTTP statuses, captured logs and the
 * connection count. StartWith comes first in each test, because it builds the hub, its loop thread
 * and the routes on the fixture's shared server. A finished dial does not mean a registered
 * connection, since the loop registers it later, so tests that depend on registration wait with
 * AwaitConnCount.
 */
#include "foundation/ws/hub_serve.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/env.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"

namespace tovarin::ws {
namespace {

using namespace std::chrono_literals;

class ServeWSTest : public ::testing::Test {
 protected:
  void StartWith(std::optional<std::string> max_conns) {
    // NewHub reads the cap from the environment, so the variable only has to hold until this
    // function returns.
    ScopedEnv env("TOVARIN_WS_MAX_CONNS", max_conns);
    hub = NewHub(logging::NewCaptureLogger(cap, logging::Level::kWarn));
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_loop = cancel;
    loop = std::thread([h = hub, ctx] { h->Run(ctx); });
    auto& e = *srv.engine;
    e.Use(middleware::RequestID, middleware::Logger, middleware::Recovery, middleware::SecurityHeaders);
    // The order matters: AuthRequired needs the token that stripWSQueryToken removes, and ServeWS
    // takes the account from the identity found before it.
    e.GET("/ws", middleware::AuthRequired(jwt), stripWSQueryToken, ServeWSHandler(hub));
    e.GET("/echo", stripWSQueryToken, [](net::Request& c) { c.String(200, c.RawQuery()); });
    auto started = srv.Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    clients.clear();
    srv.Stop();
    // False when a test has already joined the loop itself; otherwise the join is required, as
    // destroying a joinable std::thread ends the process.
    if (loop.joinable()) {
      stop_loop();
      loop.join();
    }
  }

  std::string Token(const std::string& account) {
    // Tokens share the tenant "default", so clients differ to the hub by account.
    return jwt->GenerateTokenPairForAccount("user-" + account, "default", "user", account).value().access_token;
  }
  // An empty origin sends no Origin header. The socket is not kept in clients, so the caller holds
  // it.
  Result<std::shared_ptr<net::WebSocket>> Dial(const std::string& account, const std::string& origin,
                                               int* status = nullptr) {
    net::DialOptions opts;
    if (!origin.empty()) opts.header.Set("Origin", origin);
    return net::Dial(Context::Background(), srv.WSURL("/ws?token=" + Token(account)), opts, status);
  }
  // Keeps the socket in clients, so it stays open even when the caller ignores the result.
  std::shared_ptr<net::WebSocket> MustDial(const std::string& account) {
    auto ws = Dial(account, "http://localhost:5173");
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return nullptr;
    clients.push_back(*ws);
    return *ws;
  }
  // A failed or timed-out read comes back as text, so a comparison fails with the reason in its
  // message.
  static std::string Read(const std::shared_ptr<net::WebSocket>& ws) {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto m = ws->ReadMessage();
    return m ? m->data : "<error: " + m.error().message() + ">";
  }

  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("loopback-secret-0123456789");
  std::shared_ptr<Hub> hub;
  std::thread loop;
  CancelFunc stop_loop;
  net::testing::LoopbackServer srv;
  std::vector<std::shared_ptr<net::WebSocket>> clients;
};

TEST_F(ServeWSTest, ThousandConnectionsGetOnlyTheirAccountsEvents) {
  // Both ends of 1,000 sockets live in this process: make room for them
  // where the soft descriptor limit is the common 1024.
  rlimit lim{};
  // Raises the soft limit only as far as the hard one allows: 1024 with a hard limit of 2048
  // becomes 2048, with a higher one at most 4096.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  StartWith("2000");
  constexpr int kConns = 1000;
  // Odd indexes join acc-a and even ones acc-b, 500 each; the read loop below relies on the same
  // split.
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(MustDial(i % 2 ? "acc-a" : "acc-b")) << i;
  ASSERT_TRUE(hub->AwaitConnCount(kConns, 30s)) << hub->ConnCount();

  hub->Broadcast({"default", "acc-a", "notification.created", Json{{"id", "n1"}}});
  hub->Broadcast({"default", "", "session.reauth", nullptr});
  const std::string to_a = R"({"type":"notification.created","data":{"id":"n1"}})";
  const std::string to_all = R"({"type":"session.reauth","data":null})";
  for (int i = 0; i < kConns; ++i) {
    if (i % 2) {
      ASSERT_EQ(Read(clients[i]), to_a) << i;
    }
    ASSERT_EQ(Read(clients[i]), to_all) << i;  // account B's first frame is the tenant-wide one
  }
}

TEST_F(ServeWSTest, StalledReaderIsClosedWithoutSlowingOthersOrTheSender) {
  StartWith(std::nullopt);
  auto reader = MustDial("acc");
  auto stalled = MustDial("acc");  // never reads
  ASSERT_TRUE(hub->AwaitConnCount(2, 10s));

  // Big frames fill the stalled socket's buffers quickly; its queue then
  // fills and the hub closes it.
  const std::string big(64 * 1024, 'x');
  constexpr int kEvents = 1000;
  // Written by the sender thread alone and read after its join, so it needs no lock.
  std::chrono::nanoseconds slowest{0};
  // The sender stays at most a window ahead of the reader, so the reader's
  // own queue never overflows while the stalled one's does.
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  std::thread sender([&] {
    for (int i = 0; i < kEvents; ++i) {
      {
        std::unique_lock lock(mu);
        // With got at 0, events 0 to 63 go out and event 64 waits for the first read. That stays
        // well below the 256 frames a connection's queue holds.
        cv.wait(lock, [&] { return i - got < 64; });
      }
      // Timed after the wait, so only the hand-over itself counts.
      const auto t0 = std::chrono::steady_clock::now();
      hub->Broadcast({"default", "", "e", Json{{"i", i}, {"pad", big}}});
      slowest = std::max<std::chrono::nanoseconds>(slowest, std::chrono::steady_clock::now() - t0);
    }
  });
  for (int n = 0; n < kEvents; ++n) {
    auto m = Read(reader);
    // Matches at position 0 only, and the comma keeps event 1 from matching 10. Checking each
    // number in turn shows that the reader lost nothing and saw no reordering.
    ASSERT_EQ(m.rfind(R"({"type":"e","data":{"i":)" + std::to_string(n) + ",", 0), 0u) << n;
    std::lock_guard lock(mu);
    got = n + 1;
    cv.notify_all();
  }
  sender.join();
  EXPECT_LT(slowest, 2s);  // a hand-over never waits on a client (generous for loaded machines)
  ASSERT_TRUE(hub->AwaitConnCount(1, 30s));
  EXPECT_FALSE(cap->Find({"slow consumer detected, closing connection"}).empty());
  // The healthy reader shares the account, so removing the stalled connection must leave the
  // account's entry in place.
  EXPECT_TRUE(hub->HasAccount("default", "acc"));
}

TEST_F(ServeWSTest, CapOriginAndTokenAreEnforcedBeforeUpgrade) {
  StartWith("2");
  MustDial("a");
  MustDial("b");
  ASSERT_TRUE(hub->AwaitConnCount(2, 10s));
  int status = 0;
  EXPECT_FALSE(Dial("c", "http://localhost:5173", &status));
  EXPECT_EQ(status, 503);
  EXPECT_FALSE(cap->Find({"ws max connections reached, upgrade rejected", "\"remote\":\"127.0.0.1\""}).empty());

  clients.clear();  // the two close; their readers unregister them
  // Both places must be free first, or the dials below would get 503 before their origin is
  // checked.
  ASSERT_TRUE(hub->AwaitConnCount(0, 10s));

  struct Case {
    std::string origin;
    int status;  // 0: admitted
  };
  const std::vector<Case> cases = {
      {"http://evil.example", 403},  {"http://[::1]:19824", 403}, {"", 403},
      {"http://127.0.0.1:19824", 0}, {"https://localhost", 0},
  };
  for (const auto& c : cases) {
    status = 0;
    auto ws = Dial("a", c.origin, &status);
    EXPECT_EQ(static_cast<bool>(ws), c.status == 0) << c.origin;
    if (c.status) {
      EXPECT_EQ(status, c.status) << c.origin;
    }
    if (ws) (*ws)->Abort();
  }
  EXPECT_FALSE(cap->Find({"ws upgrade failed"}).empty());

  status = 0;
  net::DialOptions opts;
  opts.header.Set("Origin", "http://localhost:5173");
  // The origin is an allowed one, so the missing token alone explains the 401.
  EXPECT_FALSE(net::Dial(Context::Background(), srv.WSURL("/ws"), opts, &status));
  EXPECT_EQ(status, 401);
}

TEST_F(ServeWSTest, UpgradedConnectionsWaitingToRegisterCountAgainstTheCap) {
  StartWith("2");
  // The loop is busy (here: stopped), so the upgraded connections wait in
  // the register queue: they still fill the hub.
  stop_loop();
  loop.join();
  MustDial("a");
  MustDial("b");
  // Nothing is registered, yet the next dial is refused: Admit counts places taken, not registered
  // connections.
  EXPECT_EQ(hub->ConnCount(), 0);
  int status = 0;
  EXPECT_FALSE(Dial("c", "http://localhost:5173", &status));
  EXPECT_EQ(status, 503);
}

TEST_F(ServeWSTest, OversizedClientFrameEndsTheConnection) {
  StartWith(std::nullopt);
  auto ws = MustDial("acc");
  ASSERT_TRUE(hub->AwaitConnCount(1, 10s));
  ASSERT_TRUE(ws->WriteText(std::string(1024, 'k')));       // read and discarded
  // 71,680 bytes against a limit of 65,536. The write can succeed locally, so the proof is the
  // count falling to 0.
  ASSERT_TRUE(ws->WriteText(std::string(70 * 1024, 'k')));  // over the read limit
  EXPECT_TRUE(hub->AwaitConnCount(0, 10s));
}

TEST_F(ServeWSTest, TokenIsStrippedFromTheQuery) {
  StartWith(std::nullopt);
  // Removing the token re-encodes the rest, which puts a before b and writes the space in "x y" as
  // a plus again.
  EXPECT_EQ(net::testing::Get(*srv.engine, "/echo?b=2&token=secret&a=x+y").body, "a=x+y&b=2");
  EXPECT_EQ(net::testing::Get(*srv.engine, "/echo?b=2&a=1").body, "b=2&a=1");  // untouched without a token
  EXPECT_EQ(net::testing::Get(*srv.engine, "/echo?token=secret").body, "");
}

}  // namespace
}  // namespace tovarin::ws
