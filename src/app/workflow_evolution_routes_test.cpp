// Workflow evolution at start-up: phase 1 builds it and its handler over the
// start-up stores, phase 3 mounts the eight routes behind the access token.
#include <gtest/gtest.h>

#include "app/router_phase_fixture.hpp"
#include "app/router_phases.hpp"

namespace tovarin::app {
namespace {

class WorkflowEvolutionRoutesTest : public testing::RouterPhaseTest {};

TEST_F(WorkflowEvolutionRoutesTest, BuiltInPhaseOneAndMountedBehindTheToken) {
  // The phases have to run first: they fill the stores and the handler in rc and write the log
  // lines checked below.
  RunThroughTK01();
  ASSERT_TRUE(rc.wfEvolution && rc.wfVersionStore && rc.wfTraceStore && rc.wfOverrideStore);
  ASSERT_TRUE(rc.workflowEvolutionHandler);
  EXPECT_EQ(cap->Find({"TP-WF-EVO: 工作流进化组件就绪", "\"timeout_headroom_ratio\":1.3",
                       "\"fast_node_threshold_ms\":2000"})
                .size(),
            1u);
  EXPECT_EQ(cap->Find({"工作流进化 API 路由已挂载", "\"prefix\":\"/api/v1/evolution/workflows\"",
                       "GET /blueprints, GET /blueprints/:name/versions, GET /versions/:id, POST /versions/:id/apply, "
                       "POST /versions/:id/revert, GET /versions/:id/diff, GET /traces, POST /analyze"})
                .size(),
            1u);

  evolution::BlueprintVersion v{.blueprint_name = "conv:1",
                                .version = "v1",
                                .node_specs = std::vector<evolution::EvoNodeSpec>{{"a", "n", "llm", 45000, 2}}};
  // No id is set above, yet the paths below are built from v.id, so the save has to assign it
  // through the pointer.
  ASSERT_TRUE(rc.wfVersionStore->SaveVersion(Context(), &v));

  const std::string base = "/api/v1/evolution/workflows";
  // Apply comes last, so the override checks at the end see its result and not that of the revert.
  // The diff compares the version with itself, which is why one saved version is enough.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/blueprints"},         {"GET", "/blueprints/conv:1/versions"}, {"GET", "/versions/" + v.id},
      {"GET", "/versions/" + v.id + "/diff?base=" + v.id},
      {"GET", "/traces"},             {"POST", "/versions/" + v.id + "/revert"},
      {"POST", "/versions/" + v.id + "/apply"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The call without a token comes first and must be stopped before the handler; the same path
    // then succeeds with the token, so the 401 is not due to a wrong path.
    auto refused = Call(method, base + path, /*token=*/false);
    EXPECT_EQ(refused.status, 401);
    auto a = Call(method, base + path);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.JSON()["code"], 0);
  }
  // The eighth route is checked apart from the table because it needs a request body.
  EXPECT_EQ(Call("POST", base + "/analyze", false, R"({"blueprint_name":"conv:1"})").status, 401);
  EXPECT_EQ(Call("POST", base + "/analyze", true, R"({"blueprint_name":"conv:1"})").status, 200);

  // The apply above went through the start-up override store.
  auto overrides = rc.wfOverrideStore->GetCategoryOverrides(Context()).value();
  ASSERT_EQ(overrides.count("llm"), 1u);
  // Both values trace back to the saved version: its node of category "llm" had 45000 as its
  // timeout, and the override records "v1" as its source.
  EXPECT_EQ(overrides["llm"].timeout_ms, 45000);
  EXPECT_EQ(overrides["llm"].source_version, "v1");
}

}  // namespace
}  // namespace tovarin::app
