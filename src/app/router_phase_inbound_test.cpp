#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"
#include "foundation/secrets/secrets.hpp"

namespace tovarin::app {
namespace {

using InboundPhaseTest = testing::RouterPhaseTest;

TEST_F(InboundPhaseTest, LogsTheSecretsSourceAndLengthNeverItsValue) {
  env.Set("TOVARIN_INBOUND_WEBHOOK_SECRET", "inbound-phase-test-secret-value-0123456789");
  BuildStoresAndContext();
  runner.routerPhaseInbound(rc);
  const auto secret = secrets::resolveInboundSecret();
  ASSERT_FALSE(secret.secret.empty());
  const auto lines = cap->Find({"入站事件密钥已解析", secret.source});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::to_string(secret.secret.size())), std::string::npos) << lines[0];
  for (const auto& line : cap->Lines()) EXPECT_EQ(line.find(secret.secret), std::string::npos) << line;
}

TEST_F(InboundPhaseTest, TheEnginePhaseMountsTheCrashRelayWithoutAToken) {
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  RunThroughTK01();
  const auto a = net::testing::Serve(*rc.engine, {.method = "POST",
                                                   .target = "/api/v1/telemetry/crash",
                                                   .header = {{"Content-Type", "application/json"}},
                                                   .body = R"({"source":"shell"})"});
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.JSON().value("status", ""), "accepted_no_hub");
}

}  // namespace
}  // namespace tovarin::app
