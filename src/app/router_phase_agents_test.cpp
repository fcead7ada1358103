// Phase 13's briefing part over the phases before it: the statistics
// collector of phase 1 counts the requests, the briefing route sits behind
// the token, and the briefing tasks stop with the runner's steps.
#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"
#include "foundation/metrics/stats.hpp"

namespace tovarin::app {
namespace {

using testing::RouterPhaseTest;

TEST_F(RouterPhaseTest, PhaseThirteenMountsTheBriefingAndItsTasks) {
  auto clock = std::make_shared<FakeClock>();
  runner.briefingSchedule.clock = clock;
  RunThroughTK01();
  ASSERT_TRUE(rc.statsCollector && rc.briefingGenerator && rc.briefingHandler);
  EXPECT_EQ(metrics::DefaultStats(), rc.statsCollector->Stats());
  EXPECT_TRUE(cap->Contains("TP-V2-01 接线①: 进化技能快照已注入"));

  runner.routerPhaseAgentRoutes(rc);
  EXPECT_TRUE(cap->Contains("运行时简报 API 已挂载"));
  ASSERT_TRUE(runner.briefingTicker && runner.briefingCancel);
  EXPECT_TRUE(clock->AwaitSleepers(2));  // the first delay and the ticker

  EXPECT_EQ(Call("GET", "/api/v1/briefing", false).status, 401);
  auto a = Call("GET", "/api/v1/briefing");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["empty"], true);
  // The request log counts into the collector's record.
  EXPECT_GE(rc.statsCollector->Stats()->Snapshot().total_requests, 2);
  EXPECT_GE(rc.statsCollector->Stats()->Snapshot().errors_by_status[401], 1);

  // The orderly stop stops the ticker and cancels the tasks: nothing stays
  // behind, and the first delay never ran out, so nothing was generated.
  runner.cleanup();
  EXPECT_EQ(ProcessTasks().Running(), 0u);
  EXPECT_FALSE(cap->Contains("首次简报生成中"));
  ::tovarin::detail::ResetProcessTasksForTesting();
  metrics::SetDefaultStats(nullptr);
}

}  // namespace
}  // namespace tovarin::app
