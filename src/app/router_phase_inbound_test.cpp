/*
 * Runs the inbound phase on the shared router fixture and checks what reaches the log and which
 * routes answer without an access token. Environment variables are set before the stores and
 * router are built. The expected secret is then taken from the resolver, not from the literal that
 * was set, so the checks follow the value in force.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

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
  // An empty string is found at position 0 of any line, so the leak check below would fail without
  // a leak.
  ASSERT_FALSE(secret.secret.empty());
  const auto lines = cap->Find({"入站事件密钥已解析", secret.source});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::to_string(secret.secret.size())), std::string::npos) << lines[0];
  for (const auto& line : cap->Lines()) EXPECT_EQ(line.find(secret.secret), std::string::npos) << line;
}

TEST_F(InboundPhaseTest, TheEnginePhaseMountsTheCrashRelayWithoutAToken) {
  env.Set("TOVARIN_HUB_API_URL", std::nullopt);
  RunThroughTK01();
  // The inbound phase is not run here: the route must already exist after the earlier phases.
  const auto a = net::testing::Serve(*rc.engine, {.method = "POST",
                                                   .target = "/api/v1/telemetry/crash",
                                                   .header = {{"Content-Type", "application/json"}},
                                                   .body = R"({"source":"shell"})"});
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.JSON().value("status", ""), "accepted_no_hub");
}

// The route needs no access token: without the scheduler a signed event is
// refused with 503 by the handler itself, an unsigned one with 401.
TEST_F(InboundPhaseTest, TheEventRouteLiesOutsideTheAccessToken) {
  env.Set("TOVARIN_INBOUND_WEBHOOK_SECRET", "inbound-phase-test-secret-value-0123456789");
  RunThroughTK01();
  // Needs the engine built by the previous call; with a null engine the phase returns before
  // mounting the route.
  runner.routerPhaseInbound(rc);
  const auto secret = secrets::resolveInboundSecret().secret;
  const std::string body = R"({"x":1})";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC covers the exact body bytes, so the same string must be sent below.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  std::string hex;
  // Two lowercase digits per byte, zero-padded: 0x0a gives "0a", and the 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);

  const auto signed_event = net::testing::Serve(*rc.engine, {.method = "POST",
                                                             .target = "/api/v1/inbound/events/deploy",
                                                             .header = {{"X-Tovarin-Signature", "sha256=" + hex}},
                                                             .body = body});
  EXPECT_EQ(signed_event.status, 503) << signed_event.body;
  EXPECT_EQ(signed_event.body, R"({"error":"scheduler engine not available"})");
  const auto unsigned_event = Call("POST", "/api/v1/inbound/events/deploy", /*token=*/false, body);
  EXPECT_EQ(unsigned_event.status, 401);
  // The body shows that the 401 comes from the signature check, not from the token middleware.
  EXPECT_EQ(unsigned_event.body, R"({"error":"invalid signature"})");
  EXPECT_EQ(cap->Find({"入站事件端点已挂载", "/api/v1/inbound/events/:eventName"}).size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
