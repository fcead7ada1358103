/*
 * Sends crash reports over real HTTP to a loopback server that stands in for the hub. The tests
 * cover how the endpoint is chosen, a full run from a throwing handler to the received JSON, the
 * cap on attempts, and silence when no hub is set or reachable. The environment picks the hub, so
 * each test sets the variables it depends on before it reports.
 */
#include "foundation/crashreport/reporter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/json.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::crashreport {
namespace {

// The hub's telemetry endpoint: keeps each body and answers the status set.
struct FakeHub {
  // The handler runs while a test may be reading, so mu guards the recorded requests. Body and
  // content type are stored under one lock before the waiter is woken, so content_types[0] is
  // there once WaitFor(1) returns.
  FakeHub() {
    server.engine->POST(kCrashPath, [this](net::Request& c) {
      auto body = c.ReadBody();
      std::lock_guard lock(mu);
      bodies.push_back(body ? *body : "");
      content_types.push_back(c.GetHeader("Content-Type"));
      cv.notify_all();
      c.JSON(status, Json::object());
    });
    EXPECT_TRUE(server.Start());
  }
  // Blocks until at least n bodies have arrived; needed where the report is sent in the background
  // and the handler's answer may come first.
  size_t WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bodies.size() >= n; });
    return bodies.size();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  net::testing::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  std::vector<std::string> content_types;
  int status = 200;
};

TEST(CrashEndpointTest, Resolution) {
  struct Case {
    std::optional<std::string> hub, api;
    std::string want;
  };
  // The second case drops surrounding blanks and all three slashes; in the third a blank hub value
  // counts as missing, so the API variable is used; in the fourth the hub variable wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"  http://hub.local/// ", std::nullopt, "http://hub.local/api/v1/telemetry/crash"},
      {" ", "http://api.local/", "http://api.local/api/v1/telemetry/crash"},
      {"http://a", "http://b", "http://a/api/v1/telemetry/crash"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("TOVARIN_HUB_URL", c.hub);
    env.Set("TOVARIN_HUB_API_URL", c.api);
    EXPECT_EQ(HubCrashEndpoint(), c.want) << c.hub.value_or("-") << " " << c.api.value_or("-");
  }
  ScopedEnv env("TOVARIN_VERSION", std::nullopt);
  EXPECT_EQ(Version(), "dev");
  env.Set("TOVARIN_VERSION", " 1.2.3\n");
  EXPECT_EQ(Version(), "1.2.3");
}

TEST(HubReporterTest, FailedHandlerSendsOneScrubbedReport) {
  FakeHub hub;
  ScopedEnv env("TOVARIN_HUB_URL", hub.server.URL("/"));
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  env.Set("TOVARIN_VERSION", std::nullopt);
  SetReporter(NewHubReporter());

  net::Engine engine;
  engine.Use(middleware::RequestID, middleware::Recovery);
  // The text carries two things to scrub: it should arrive as "api_key=<redacted> from
  // <email-redacted>".
  engine.GET("/boom", [](net::Request&) { throw std::runtime_error("api_key=abc123 from a@b.example"); });
  const auto answer = net::testing::Get(engine, "/boom");
  EXPECT_EQ(answer.status, 500);

  ASSERT_EQ(hub.WaitFor(1), 1u);
  // Removed only once the report is in: a background ReportPanic that looked for the reporter
  // later would find none and send nothing.
  SetReporter(nullptr);
  const Json report = Json::parse(hub.Bodies()[0]);
  std::vector<std::string> keys;
  for (const auto& [k, _] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "platform", "reason", "source", "stack"}));
  EXPECT_EQ(report["source"], "backend");
  EXPECT_EQ(report["app_version"], "dev");
  const std::string reason = report["reason"];
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(reason.rfind("panic: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("api_key=<redacted>"), std::string::npos) << reason;
  EXPECT_NE(reason.find("<email-redacted>"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("abc123"), std::string::npos) << reason;
  EXPECT_NE(reason.find("[request_id="), std::string::npos) << reason;
  EXPECT_EQ(hub.content_types[0], "application/json");
}

// A 503 uses up a slot like a success: 21 calls leave 20 bodies.
TEST(HubReporterTest, AtMostTwentyAttemptsWhateverTheHubAnswers) {
  FakeHub hub;
  hub.status = 503;
  ScopedEnv env("TOVARIN_HUB_URL", hub.server.URL(""));
  const Reporter report = NewHubReporter();
  // The reporter is called directly and returns after the hub has answered, so the bodies can be
  // counted without waiting.
  for (int i = 0; i < kMaxReports + 1; ++i) EXPECT_NO_THROW(report("r", "boom", "stack"));
  EXPECT_EQ(hub.Bodies().size(), static_cast<size_t>(kMaxReports));
}

TEST(HubReporterTest, NoHubSendsNothingAndAnUnreachableHubIsSwallowed) {
  ScopedEnv env("TOVARIN_HUB_URL", std::nullopt);
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  EXPECT_NO_THROW(NewHubReporter()("r", "boom", ""));
  // Nothing is expected to listen on port 1, so the connection itself fails, not the answer.
  env.Set("TOVARIN_HUB_URL", "http://127.0.0.1:1");
  EXPECT_NO_THROW(NewHubReporter()("r", "boom", ""));
}

}  // namespace
}  // namespace tovarin::crashreport
