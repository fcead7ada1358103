// The expert work's start-up steps: phase 9 seeds the built-in experts,
// binds the delegation table and restores the expert sessions; phase 10
// ends runs an earlier process left running and completes the expert-agent
// handler; phase 13 mounts its routes behind the access token.
#include "app/expert_wiring.hpp"

#include <gtest/gtest.h>

#include "agent/handler/agent_handler_lite.hpp"
#include "app/router_ctx.hpp"
#include "app/runner.hpp"
#include "app/stores.hpp"
#include "net/testing.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::app {
namespace {

// Fills a router context by hand over the fixture's database. rc_ keeps raw pointers to runner_
// and stores_, so it is declared after them and destroyed before them.
class ExpertWiringTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because db_, used for the repository and the context below,
    // belongs to the base fixture.
    DBFixture::SetUp();
    // The capture logger is set before rc_.logger copies it, so lines logged through the runner or
    // the context land in the same cap_.
    runner_.logger = logging::NewCaptureLogger(cap_);
    stores_.work.expert_templates = storage::NewExpertAgentTemplateRepository(db_);
    rc_.r = &runner_;
    rc_.logger = runner_.logger;
    rc_.db = db_;
    rc_.stores = &stores_;
    rc_.tools.chat_registry = std::make_shared<fc::mcp::ToolRegistry>();
  }

  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  Stores stores_;
  LiteRunner runner_;
  routerCtx rc_;
};

// One user template exists before the phase runs, which gives the seeding something to leave alone
// and the session restore something to restore.
TEST_F(ExpertWiringTest, PhaseNineSeedsBindsAndRestores) {
  storage::agent::ExpertAgentTemplate bound;
  bound.name = "mine";
  bound.system_prompt = "p";
  bound.session_id = "sa-1";
  ASSERT_TRUE(stores_.work.expert_templates->Create(Context(), &bound));

  runner_.routerPhaseSubagents(rc_);
  // Eight built-in experts plus "mine" make nine; a lower count would mean a seed failed or the
  // user's template was lost.
  EXPECT_EQ(stores_.work.expert_templates->List(Context()).value().size(), 9u);
  EXPECT_TRUE(cap_->Contains("TP-4LAYER-02: 8 个内置专家 seed 完成"));
  ASSERT_TRUE(rc_.expertSessions);
  // Restored sessions are looked up by template name and answer the session id stored with it.
  EXPECT_EQ(rc_.expertSessions->Lookup("mine"), "sa-1");
  ASSERT_TRUE(rc_.fcToolDeps && rc_.fcToolDeps->delegation);
  const auto& d = *rc_.fcToolDeps->delegation;
  EXPECT_EQ(d.BuiltinExpertTypes().size(), 8u);
  EXPECT_EQ(d.ExpertTypeToName("supervisor_readonly"), "sys_supervisor_expert");
  // The empty second argument stands for no user choice, so the type alone decides the model.
  EXPECT_EQ(d.ExpertTypeToModel("dev", ""), "tovarin-pro");
}

TEST_F(ExpertWiringTest, PhaseTenEndsLeftoverRunsAndPhaseThirteenMountsBehindTheToken) {
  storage::AgentRunRecordRow left;
  left.task_id = "run-old";
  left.agent_id = "a";
  left.status = "running";
  ASSERT_TRUE(storage::NewAgentRunRepository(db_)->Create(Context(), &left));
  // The handler works on the same db_ as the repository above, so the run it reports over HTTP
  // further down is the row phase ten changed.
  rc_.agentLiteHandler = std::make_shared<agent::handler::AgentLiteHandler>(db_, rc_.logger);

  runner_.routerPhaseWorkers(rc_);
  // The first value() unwraps the query's result, the second the row found in it.
  auto row = storage::NewAgentRunRepository(db_)->GetByTaskID(Context(), "run-old").value().value();
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, std::string(agent::handler::kInterruptedRunError));

  rc_.engine = std::make_shared<net::Engine>();
  runner_.routerPhaseAgentRoutes(rc_);  // no token check yet: nothing mounted
  EXPECT_EQ(net::testing::Serve(*rc_.engine, {.target = "/api/v1/agents"}).status, 404);

  // A fresh engine keeps the second mount independent of the first attempt.
  rc_.engine = std::make_shared<net::Engine>();
  rc_.authMiddleware = [](net::Request& c) {
    if (c.GetHeader("Authorization") != "Bearer ok") {
      c.AbortWithStatus(401);
      return;
    }
    c.Next();
  };
  runner_.routerPhaseAgentRoutes(rc_);
  // A 401 where the first engine gave 404 shows two things at once: the route now exists, and the
  // token check runs before its handler.
  EXPECT_EQ(net::testing::Serve(*rc_.engine, {.target = "/api/v1/agents"}).status, 401);
  auto a = net::testing::Serve(*rc_.engine, {.target = "/api/v1/agents/run-x/run/run-old", .header = {{"Authorization", "Bearer ok"}}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["status"], "failed");
  EXPECT_TRUE(cap_->Contains("V4 MoA Chat + Agent API 路由已挂载"));
}

// The client is checked before the switch, so this outcome doesn't depend on TOVARIN_MOA_ENABLED;
// the captured line tells which of the two null returns was taken.
TEST(MoAInit, OnlyWithClientAndSwitch) {
  auto cap = std::make_shared<logging::LogCapture>();
  EXPECT_FALSE(InitializeLiteMoAService(nullptr, logging::NewCaptureLogger(cap)));
  EXPECT_TRUE(cap->Contains("TP-MOA-HORIZONTAL: LLMClient 为 nil"));
}

}  // namespace
}  // namespace tovarin::app
