/*
 * Drives the gRPC sandbox provider against a fake service and checks both ends of each call: what
 * the service received and what the caller got back. The provider finds the service through the
 * environment, so the fixture sets the address before a provider is made. Tests then change the
 * fake's answers with Edit while the provider stays connected. Error texts and log lines are
 * compared in full, so a change of wording in the provider shows up here.
 */
#include "tools/remote_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "fixtures/fake_sandbox.hpp"

namespace tovarin::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace v1 = ::sandbox::v1;

// Keeps the dial that has to fail at about 0.3 s, where the default would hold the test for 5 s.
constexpr GVisorOptions kShortDial{.dial_timeout = std::chrono::milliseconds(300)};

class RemoteSandbox : public ::testing::Test {
 protected:
  // The address has to be set before Make(), because construction dials at once. The pool counts
  // are arbitrary but distinct, so a swapped field would show in the connected line.
  void SetUp() override {
    env_.Set(kSandboxGRPCAddrEnv, fake_.Addr());
    fake_.Edit([](auto& s) {
      s.health.set_status(v1::HealthCheckResponse::HEALTHY);
      s.health.set_pool_idle(3);
      s.health.set_pool_busy(1);
      s.health.set_pool_total(4);
    });
  }

  // The logger captures the fixture itself, so a provider made here must not outlive the test that
  // uses it.
  Result<std::shared_ptr<GVisorProvider>> Make() {
    return NewGVisorProvider(Context::Background(), [this](const std::string& l) { lines_.push_back(l); },
                             kShortDial);
  }

  fixtures::FakeSandboxService fake_;
  ScopedEnv env_;
  std::vector<std::string> lines_;
};

TEST_F(RemoteSandbox, AddressAndDialFailure) {
  // An unset variable and an empty one must both lead to the default address.
  env_.Set(kSandboxGRPCAddrEnv, std::nullopt);
  EXPECT_EQ(gvisorAddr(), "localhost:8090");
  env_.Set(kSandboxGRPCAddrEnv, "");
  EXPECT_EQ(gvisorAddr(), "localhost:8090");

  // A port nobody listens on: the dial ends at its time-out, naming the address.
  std::string closed_addr;
  {
    // The fake goes away at the end of this block and only its address is kept.
    fixtures::FakeSandboxService gone;
    closed_addr = gone.Addr();
  }
  env_.Set(kSandboxGRPCAddrEnv, closed_addr);
  auto made = Make();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "gvisor: 连接沙箱服务失败(" + closed_addr + "): context deadline exceeded");
  // The text alone is not enough: the error must also be recognisable as an expired deadline to
  // callers that test for it.
  EXPECT_TRUE(IsError(made.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RemoteSandbox, HealthStatesAtConstruction) {
  // The status is a plain int so that the table can hold 9 beside the named values.
  struct Case {
    int status;
    bool accepted;
    std::vector<std::string> lines;
  };
  const std::string connected = "[gvisor] 已连接沙箱服务 " + fake_.Addr() + " (pool: idle=3 busy=1 total=4)";
  // Of these states, UNHEALTHY alone refuses construction. UNKNOWN and 9 are accepted without a
  // warning, and for DEGRADED the warning comes before the connected line.
  const std::vector<Case> cases = {
      {v1::HealthCheckResponse::HEALTHY, true, {connected}},
      {v1::HealthCheckResponse::DEGRADED, true, {"[gvisor] WARNING: 沙箱服务降级运行(runc 替代 runsc)", connected}},
      {v1::HealthCheckResponse::UNKNOWN, true, {connected}},
      {9, true, {connected}},
      {v1::HealthCheckResponse::UNHEALTHY, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Lines pile up across calls of Make(), so each case starts from an empty list.
    lines_.clear();
    fake_.Edit([&](auto& s) { s.health.set_status(static_cast<v1::HealthCheckResponse_Status>(c.status)); });
    auto made = Make();
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(made.error().message(), "gvisor: 沙箱服务不健康(UNHEALTHY)");
    }
    EXPECT_EQ(lines_, c.lines);
  }

  // Here the health call itself fails. The status left over from the last case is still UNHEALTHY,
  // yet the message must report the call's error.
  fake_.Edit([](auto& s) { s.health_status = grpc::Status(grpc::StatusCode::INTERNAL, "pool broken"); });
  auto failed = Make();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "gvisor: 沙箱服务健康检查失败: rpc error: code = Internal desc = pool broken");
}

TEST_F(RemoteSandbox, RequestsAsSentAndAnswersAsMapped) {
  auto made = Make();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto p = *made;
  EXPECT_TRUE(p->Isolated());
  const Context bg;

  fake_.Edit([](auto& s) { s.create.set_sandbox_id("sb-1"); });
  EXPECT_EQ(*p->CreateSandbox(bg, {.image = "py", .cpu_limit = 2, .memory_mb = 256, .timeout = 0,
                                   .env = {{"A", "1"}}, .working_dir = "/w", .network = true}),
            "sb-1");
  // The timeout option travels as idle_timeout_s: the 0 above stays 0 and this 30 arrives as 30.
  ASSERT_TRUE(p->CreateSandbox(bg, {.timeout = 30}).has_value());
  const auto creates = fake_.CreateRequests();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].image(), "py");
  EXPECT_EQ(creates[0].memory_mb(), 256);
  EXPECT_TRUE(creates[0].network());
  EXPECT_EQ(creates[0].cpu_limit_m(), 0);
  EXPECT_EQ(creates[0].idle_timeout_s(), 0);
  EXPECT_EQ(creates[1].idle_timeout_s(), 30);

  fake_.Edit([](auto& s) {
    s.exec.set_sandbox_id("sb-1");
    s.exec.set_exit_code(3);
    s.exec.set_stdout("out");
    s.exec.set_stderr("err");
    s.exec.set_duration_ms(42);
    s.exec.set_degraded(true);
  });
  // Drops the connected line that construction logged, so that what remains comes from the call
  // below.
  lines_.clear();
  // The first word becomes the command and the rest its arguments. A degraded run still succeeds
  // and keeps its exit code of 3; it merely adds a warning line.
  auto res = p->ExecInSandbox(bg, "sb-1", {"a", "b", "c"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->sandbox_id, "sb-1");
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(res->stdout_text, "out");
  EXPECT_EQ(res->stderr_text, "err");
  EXPECT_EQ(res->duration_ms, 42);
  EXPECT_THAT(lines_, ElementsAre("[gvisor] WARNING: 执行降级(runc), sandbox=sb-1"));
  const auto execs = fake_.ExecRequests();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].command(), "a");
  EXPECT_THAT(execs[0].args(), ElementsAre("b", "c"));
  EXPECT_EQ(execs[0].working_dir(), "");
  EXPECT_TRUE(execs[0].env().empty());
  EXPECT_EQ(execs[0].timeout_seconds(), 0);

  // An empty command is refused before anything is sent, which is why the count of received
  // requests stays at 1.
  auto empty = p->ExecInSandbox(bg, "sb-1", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "gvisor: 空命令");
  EXPECT_EQ(fake_.ExecRequests().size(), 1u);

  // The second entry sets nothing but its id, so an entry with empty fields must be listed too,
  // and in the service's order.
  fake_.Edit([](auto& s) {
    auto* a = s.list.add_sandboxes();
    a->set_sandbox_id("x");
    a->set_status("busy");
    a->set_image("py");
    a->set_created_at("t1");
    a->set_exec_count(5);
    s.list.add_sandboxes()->set_sandbox_id("y");
  });
  auto listed = p->ListSandboxes(bg);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "x");
  EXPECT_EQ((*listed)[0].status, "busy");
  EXPECT_EQ((*listed)[0].image, "py");
  EXPECT_EQ((*listed)[0].created_at, "t1");
  EXPECT_EQ((*listed)[1].id, "y");

  EXPECT_TRUE(p->DestroySandbox(bg, "x").has_value());
  EXPECT_THAT(fake_.Destroyed(), ElementsAre("x"));
  EXPECT_TRUE(p->HealthCheck(bg).has_value());
  // HealthCheck asks the service again each time, so a provider that was healthy when made can
  // report a failure later.
  fake_.Edit([](auto& s) { s.health.set_status(v1::HealthCheckResponse::UNHEALTHY); });
  EXPECT_EQ(p->HealthCheck(bg).error().message(), "gvisor: 沙箱服务不健康(UNHEALTHY)");
}

TEST_F(RemoteSandbox, FailedCallsKeepTheirCause) {
  auto made = Make();
  ASSERT_TRUE(made.has_value());
  auto p = *made;
  const Context bg;
  const grpc::Status boom(grpc::StatusCode::UNAVAILABLE, "boom");
  // The failures are set after Make(), since construction needs a health check that passes.
  fake_.Edit([&](auto& s) {
    s.create_status = boom;
    s.exec_status = boom;
    s.destroy_status = boom;
    s.list_status = boom;
    s.health_status = boom;
  });
  const std::string cause = "rpc error: code = Unavailable desc = boom";
  const std::vector<std::pair<std::string, Error>> failures = {
      {"gvisor: CreateSandbox 失败", p->CreateSandbox(bg, {}).error()},
      {"gvisor: Exec 失败", p->ExecInSandbox(bg, "s", {"ls"}).error()},
      {"gvisor: DestroySandbox 失败", p->DestroySandbox(bg, "s").error()},
      {"gvisor: ListSandboxes 失败", p->ListSandboxes(bg).error()},
      {"gvisor: HealthCheck 失败", p->HealthCheck(bg).error()},
  };
  // Each error reads as its operation's prefix plus the cause, and also carries that cause as a
  // separate error without the prefix.
  for (const auto& [prefix, err] : failures) {
    EXPECT_EQ(err.message(), prefix + ": " + cause);
    ASSERT_EQ(err.causes().size(), 1u);
    EXPECT_EQ(err.causes()[0].message(), cause);
  }

  // The caller's deadline travels with the call and is the cause.
  auto [short_ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(1));
  CancelGuard guard(cancel);
  // Lets the 1 ms run out before the call is made. The fake would still answer with "boom", so the
  // result shows that the expired deadline decides.
  short_ctx.Wait();
  auto late = p->ExecInSandbox(short_ctx, "s", {"ls"});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsError(late.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(late.error().message(), "gvisor: Exec 失败: rpc error: code = DeadlineExceeded desc = context deadline exceeded");

  // The provider object stays usable after Close: a later call returns an error under the usual
  // prefix.
  EXPECT_TRUE(p->Close(bg).has_value());
  EXPECT_EQ(p->ExecInSandbox(bg, "s", {"ls"}).error().message(),
            "gvisor: Exec 失败: rpc error: code = Canceled desc = grpc: the client connection is closing");
}

}  // namespace
}  // namespace tovarin::tools
