/*
 * Runs the connection pool against a fake HTTP server and checks reuse, eviction, replacement of
 * dead connections, connect errors and idle reaping. Each URL path stands for a separate MCP
 * server, and a path can be made to fail its tool listing, which is what the pool's probe asks
 * for. A fake clock drives the idle times, so minutes pass without waiting. The reaper runs in a
 * task group, and the tests wait for its passes before they look at the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "interop/mcp/session_pool.hpp"

namespace tovarin::interop::mcp {
namespace {

using fixtures::Captured;
using fixtures::Reply;

// An MCP server at every path; the paths in `dead` fail their tool listing.
struct Server {
  fixtures::FakeService fake;
  std::mutex mu;
  std::set<std::string> dead;
  Server() {
    fake.OnFunc("POST", "/*", [this](const Captured& c) {
      // Messages without an id are notifications and expect no JSON-RPC answer, so they are only
      // accepted.
      if (!c.json || !c.json->contains("id")) return Reply{.status = 202};
      const Json& req = *c.json;
      if (req["method"] == "tools/list") {
        std::lock_guard lk(mu);
        // Only the listing fails. Other requests to a dead path are still answered, so a new
        // handshake with it succeeds.
        if (dead.count(c.path)) return fixtures::TextReply(503, "down");
        return fixtures::JsonReply(200, Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"tools", Json::array()}}}});
      }
      // Any other method gets a handshake answer, which is enough for the client to connect.
      return fixtures::JsonReply(200, Json{{"jsonrpc", "2.0"}, {"id", req["id"]},
                                           {"result", {{"serverInfo", {{"name", "s"}, {"version", "1"}}}}}});
    });
  }
  std::string URL(const std::string& path) { return fake.URL() + path; }
  void Kill(const std::string& path) {
    // The request handler reads the same set under this lock.
    std::lock_guard lk(mu);
    dead.insert(path);
  }
};

// Gives the same answer on each call, a token or an error, so one class serves both the success
// and the failure test.
class StaticToken : public OAuthConfig {
 public:
  explicit StaticToken(Result<std::string> t) : t_(std::move(t)) {}
  Result<std::string> GetToken(const Context&) override { return t_; }

 private:
  Result<std::string> t_;
};

TEST(MCPSessionPool, LeastRecentlyUsedIsEvictedAndLiveOnesAreReused) {
  Server server;
  auto clock = std::make_shared<FakeClock>();
  MCPSessionPool pool({.max_size = 2, .clock = clock});
  auto a = pool.GetSession(Context(), server.URL("/a"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->ID.size(), 8u);
  EXPECT_EQ((*a)->Transport, kTransportSSE);
  auto b = pool.GetSession(Context(), server.URL("/b"));
  ASSERT_TRUE(b);
  // Moves time on, so that reuse shows up as a later last-used time on the same object.
  clock->Advance(std::chrono::seconds(5));
  // After /a and /b the order is b, a; asking for /a again makes it a, b, which leaves /b at the
  // end to be evicted.
  auto a_again = pool.GetSession(Context(), server.URL("/a"));
  ASSERT_TRUE(a_again);
  EXPECT_EQ(a_again->get(), a->get());
  EXPECT_EQ((*a)->LastUsedAt(), (*a)->CreatedAt().Add(std::chrono::seconds(5)));

  auto c = pool.GetSession(Context(), server.URL("/c"));  // /b is now the least recently used
  ASSERT_TRUE(c);
  EXPECT_EQ(pool.Size(), 2u);
  // Eviction closes the connection even though the test still holds a pointer to it.
  EXPECT_FALSE((*b)->Client()->IsConnected());
  EXPECT_TRUE((*a)->Client()->IsConnected());

  pool.Release(nullptr);  // nothing happens
  clock->Advance(std::chrono::seconds(1));
  pool.Release(*c);
  // Releasing at t = 6 s moves the last-used time on from 5 s, when /c was opened.
  EXPECT_EQ((*c)->LastUsedAt(), clock->Now());

  EXPECT_TRUE(pool.Close());
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_FALSE((*a)->Client()->IsConnected());
}

TEST(MCPSessionPool, DeadConnectionIsReplaced) {
  Server server;
  MCPSessionPool pool({.clock = std::make_shared<FakeClock>()});
  auto first = pool.GetSession(Context(), server.URL("/x"));
  ASSERT_TRUE(first);
  // The client still counts as connected, so it takes the probe's tool listing to notice this.
  server.Kill("/x");
  auto second = pool.GetSession(Context(), server.URL("/x"));
  ASSERT_TRUE(second) << second.error().message();  // the handshake still works
  EXPECT_NE(second->get(), first->get());
  EXPECT_FALSE((*first)->Client()->IsConnected());
  EXPECT_EQ(pool.Size(), 1u);
}

TEST(MCPSessionPool, TokensAndConnectFailures) {
  Server server;
  MCPSessionPool failing({.oauth = std::make_shared<StaticToken>(Fail(Error::New("no token")))});
  // The token is asked for before the client connects, so the failure leaves nothing in the pool.
  auto r = failing.GetSession(Context(), server.URL("/t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp: oauth token failed: no token");
  EXPECT_EQ(failing.Size(), 0u);

  MCPSessionPool with_token({.oauth = std::make_shared<StaticToken>(std::string("tok"))});
  ASSERT_TRUE(with_token.GetSession(Context(), server.URL("/t")));
  EXPECT_EQ(server.fake.Requests().back().header.Get("Authorization"), "Bearer tok");

  // The id is drawn first, and its error comes back without a prefix.
  auto no_id = ConnectMCP(Context(), server.URL("/t"), kTransportSSE, nullptr,
                          {.new_id = []() -> Result<std::string> { return Fail(Error::New("no randomness")); }});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "no randomness");

  // ConnectMCP sets a URL but no command, so the stdio transport has nothing to start.
  auto stdio = ConnectMCP(Context(), server.URL("/t"), kTransportStdio, nullptr);
  ASSERT_FALSE(stdio);
  EXPECT_EQ(stdio.error().message(), "mcp: connect failed: mcp: stdio command is empty");

  MCPSessionPool unreachable;
  // Nothing is expected to listen on port 1, so the handshake itself fails.
  auto down = unreachable.GetSession(Context(), "http://127.0.0.1:1/mcp");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("mcp: connect failed: initialize handshake failed: "));
  EXPECT_EQ(unreachable.Size(), 0u);
}

// Counts reaper passes so the test can wait for one.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  bool Await(int want) {
    std::unique_lock lk(mu);
    // The count is checked before waiting, so a pass that has already finished is not missed. A
    // stuck reaper gives false after 10 s instead of hanging the test.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return n >= want; });
  }
};

TEST(MCPSessionPool, ReaperClosesIdleConnections) {
  using std::chrono::minutes;
  Server server;
  auto clock = std::make_shared<FakeClock>();
  auto passes = std::make_shared<Passes>();
  // Declared before the pool, so it outlives it: the pool's destructor waits for a task that runs
  // in this group.
  TaskGroup tasks("mcp-pool-test");
  MCPSessionPool pool({.idle_timeout = minutes(10), .clock = clock, .tasks = &tasks,
                       .after_reap = [passes] { passes->Add(); }});
  auto a = pool.GetSession(Context(), server.URL("/a"));
  auto b = pool.GetSession(Context(), server.URL("/b"));
  ASSERT_TRUE(a && b);
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_TRUE(pool.StartIdleReaper(ctx));

  auto tick = [&](int pass) {
    // The reaper must be asleep before time moves, or its sleep would start from the later time
    // and the pass would not come. Waiting for the pass afterwards makes the size checks see its
    // effect.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(minutes(5));  // the period is half the idle time
    ASSERT_TRUE(passes->Await(pass));
  };
  tick(1);  // t = 5 min
  // Sets the last use of /b to 5 min, while /a stays at 0.
  pool.Release(*b);
  tick(2);  // t = 10 min: nothing idle for more than 10 min
  EXPECT_EQ(pool.Size(), 2u);
  // The cutoff is now 15 - 10 = 5 min: /a at 0 lies before it, while /b at exactly 5 does not and
  // is kept.
  tick(3);  // t = 15 min: /a idle 15 min, /b 10 min
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_FALSE((*a)->Client()->IsConnected());
  EXPECT_TRUE((*b)->Client()->IsConnected());
  // Ends the reaper through the caller's context, so the group has nothing left to wait for.
  cancel();
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
}

// Half of zero is not a usable period, so the 30 s fallback applies. The cutoff is then the
// current time, and whatever was last used before it is closed.
TEST(MCPSessionPool, ZeroIdleTimeReapsEverythingEveryThirtySeconds) {
  Server server;
  auto clock = std::make_shared<FakeClock>();
  auto passes = std::make_shared<Passes>();
  TaskGroup tasks("mcp-pool-test");
  MCPSessionPool pool({.idle_timeout = std::chrono::nanoseconds(0), .clock = clock, .tasks = &tasks,
                       .after_reap = [passes] { passes->Add(); }});
  ASSERT_TRUE(pool.GetSession(Context(), server.URL("/a")));
  ASSERT_TRUE(pool.StartIdleReaper(Context()));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::seconds(29));
  // At 29 s the reaper is still asleep. The next second wakes it with the cutoff at 30 s, and /a
  // was last used at 0.
  EXPECT_EQ(pool.Size(), 1u);
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(passes->Await(1));
  EXPECT_EQ(pool.Size(), 0u);
  // The context given to the reaper never ends here, so stopping the group is what has to end its
  // sleep.
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tovarin::interop::mcp
