/*
 * Checks the relay by posting to an in-process engine and reading the status text of each answer.
 * Relay mounts the handler behind the same body-limit wrapper as the real route and lets a test
 * choose the peer address and the rate gate. FakeHub is a loopback server that records what was
 * forwarded. The hub address comes from environment variables, so tests that should stop before
 * forwarding unset both of them first.
 */
#include "app/crash_relay.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/root_handlers.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

// The hub's telemetry endpoint: keeps each body, answers the status set.
struct FakeHub {
  FakeHub() {
    server.engine->POST("/api/v1/telemetry/crash", [this](net::Request& c) {
      auto body = c.ReadBody();
      // The handler can run on a server thread while the test reads bodies, so both sides take the
      // lock, and Bodies returns a copy.
      std::lock_guard lock(mu);
      bodies.push_back(body ? *body : "");
      c.JSON(status, Json::object());
    });
    EXPECT_TRUE(server.Start());
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  net::testing::LoopbackServer server;
  std::mutex mu;
  std::vector<std::string> bodies;
  int status = 200;
};

struct Relay {
  // The default gate admits everything, which keeps the process-wide window, shared between tests,
  // out of the results.
  explicit Relay(std::function<bool()> allow = [] { return true; }) {
    engine.POST("/api/v1/telemetry/crash", net::BodyLimitAnsweredByHandler(relayBodyLimit),
                telemetryCrashRelayHandler(logging::L(), std::make_shared<net::Client>(), std::move(allow)));
  }
  net::testing::Answer Post(std::string body, std::string ip = "127.0.0.1") {
    return net::testing::Serve(engine, {.method = "POST",
                                        .target = "/api/v1/telemetry/crash",
                                        .header = {{"Content-Type", "application/json"}},
                                        .body = std::move(body),
                                        .remote_ip = std::move(ip)});
  }
  net::Engine engine;
};

// A missing status gives an empty string, which fails the comparison instead of throwing.
std::string statusOf(const net::testing::Answer& a) { return a.JSON().value("status", ""); }

TEST(CrashRelayTest, LoopbackOnlyAndBeforeTheRateGate) {
  int asked = 0;
  Relay relay([&] { return ++asked, true; });
  ScopedEnv env("TOVARIN_HUB_URL", std::nullopt);
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  // "::2" is a valid IPv6 address but not loopback; "not-an-ip" and the empty text do not parse
  // and must be refused as well.
  for (const char* ip : {"10.0.0.5", "192.168.1.2", "not-an-ip", "::2", ""}) {
    const auto a = relay.Post(R"({"source":"shell"})", ip);
    EXPECT_EQ(a.status, 403) << ip;
    EXPECT_EQ(statusOf(a), "rejected_non_loopback") << ip;
  }
  // The gate was not asked at all, so refused peers cannot use up the allowance of local reports.
  EXPECT_EQ(asked, 0);
  for (const char* ip : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    const auto a = relay.Post(R"({"source":"shell"})", ip);
    EXPECT_EQ(a.status, 202) << ip;
    EXPECT_EQ(statusOf(a), "accepted_no_hub") << ip;
  }
}

TEST(CrashRelayTest, SixtyFirstReportInAMinuteIsDropped) {
  auto clock = std::make_shared<FakeClock>();
  auto window = std::make_shared<RelayWindow>(clock);
  Relay relay([window] { return window->Allow(); });
  ScopedEnv env("TOVARIN_HUB_URL", std::nullopt);
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  // Uses up the whole window. The next post must be dropped, and moving the fake clock by one full
  // window admits reports again without real waiting.
  for (int i = 0; i < relayRateMax; ++i) EXPECT_EQ(statusOf(relay.Post(R"({"source":"shell"})")), "accepted_no_hub");
  EXPECT_EQ(statusOf(relay.Post(R"({"source":"shell"})")), "dropped_rate_limited");
  clock->Advance(relayRateWindow);
  EXPECT_EQ(statusOf(relay.Post(R"({"source":"shell"})")), "accepted_no_hub");
}

TEST(CrashRelayTest, BodiesThatAreDropped) {
  Relay relay;
  ScopedEnv env("TOVARIN_HUB_URL", std::nullopt);
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  // Exactly the limit: a JSON object padded with spaces.
  std::string at_limit = R"({"source":"shell"})";
  // The object is 18 bytes long, so relayBodyLimit - 18 spaces fill it up to the limit exactly.
  // JSON allows trailing spaces, so only the size can decide, and one more space tips the next
  // case over.
  at_limit.append(relayBodyLimit - at_limit.size(), ' ');
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {at_limit, "accepted_no_hub"},
      {at_limit + " ", "dropped_bad_body"},
      {"[1,2]", "dropped_bad_json"},
      {"{bad", "dropped_bad_json"},
      {"null", "dropped_empty_payload"},
      {R"({"other":1})", "dropped_empty_payload"},
      {R"({"source":null})", "dropped_empty_payload"},
  };
  for (const auto& c : cases) {
    const auto a = relay.Post(c.body);
    EXPECT_EQ(a.status, 202) << c.want;
    EXPECT_EQ(statusOf(a), c.want) << c.body.substr(0, 40);
  }
}

TEST(CrashRelayTest, ForwardsKnownKeysScrubbedAndReportsTheHubsAnswer) {
  FakeHub hub;
  Relay relay;
  ScopedEnv env("TOVARIN_HUB_URL", hub.server.URL("/"));
  const auto a = relay.Post(
      R"({"source":"shell","reason":"token=abc123 x","stack":"at sk-abcdefghij","account_id":"acc-1","extra":"no","platform":null,"app_version":7})");
  EXPECT_EQ(statusOf(a), "forwarded");
  // An ASSERT, because the code below reads element 0.
  ASSERT_EQ(hub.Bodies().size(), 1u);
  const Json sent = Json::parse(hub.Bodies()[0]);
  // "extra" is not a known key and "platform" is null, so both are gone, while app_version stays
  // the number 7. Comparing parsed values makes key order irrelevant.
  EXPECT_EQ(sent, Json::parse(
                      R"({"source":"shell","reason":"token=<redacted> x","stack":"at <key-redacted>","app_version":7,"account_id":"acc-1"})"));

  // Here the hub does answer, but outside 200 to 299. Below, the same relay is pointed at a
  // loopback port where no server is expected, so there is no answer at all and the other status
  // is due.
  hub.status = 500;
  EXPECT_EQ(statusOf(relay.Post(R"({"source":"shell"})")), "accepted_hub_rejected");
  env.Set("TOVARIN_HUB_URL", "http://127.0.0.1:1");
  EXPECT_EQ(statusOf(relay.Post(R"({"source":"shell"})")), "accepted_forward_error");
}

}  // namespace
}  // namespace tovarin::app
