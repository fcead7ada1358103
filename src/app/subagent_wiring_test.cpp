#include "app/subagent_wiring.hpp"

#include <gtest/gtest.h>

#include "agent/subagent_executor.hpp"
#include "app/root_handlers.hpp"
#include "fc/scripted_router.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/router_llm_client.hpp"

namespace tovarin::app {
namespace {

TEST(SubagentWiring, WrappedExecutorAsksTheOrchestrationModel) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  router->AddChat(llm::ChatResponse{.content = "ok"});
  auto exec =
      BuildSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router), .default_model = "registry-default"});
  ASSERT_NE(dynamic_cast<agent::memorySegmentExecutor*>(exec.get()), nullptr);
  // A plain run asks the model function, which takes the user's model of the call.
  const Context ctx = llm::agent::WithUserModel(Context(), "user-model");
  auto r = exec->Run(ctx, agent::SubagentSpec{.task = "t", .max_turns = 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "completed");
  ASSERT_EQ(router->Calls().size(), 1u);
  // (Other tests of this binary may install model rules that replace the name.)
  EXPECT_EQ(router->Calls()[0].request.model, OrchestrationModelFn(ctx));
  EXPECT_NE(router->Calls()[0].request.model, "registry-default");
  EXPECT_EQ(router->Calls()[0].route, "subagent");
  // No chat handler: parallel runs go through without a memory segment.
  auto batch = exec->RunParallel(Context(), {.tasks = {{.id = "a", .description = "t", .tools = {"memory"}}}});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->results[0].status, "completed");
}

}  // namespace
}  // namespace tovarin::app
