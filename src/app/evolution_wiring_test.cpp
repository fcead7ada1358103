// The evolution model client end to end: generator and trigger through the
// router adapter over the gateway adapter, against the loopback gateway.
#include "app/evolution_wiring.hpp"

#include <gtest/gtest.h>

#include "evolution/healing.hpp"
#include "fixtures/fake_models.hpp"

namespace tovarin::app {
namespace {

// Follows two kinds of evolution call through the real adapters to the fake gateway, and checks
// the model and the billing source it receives.
TEST(EvolutionModelClient, GeneratorAndTriggerAskTheGatewayForTheDefaultModelBilledToEvolution) {
  fixtures::FakeModelService gw(fixtures::ModelServiceKind::kNewAPI);
  // One reply per request, in order: the fenced JSON goes to the generator, the "yes" to the
  // trigger.
  gw.OnChatSequence({gw.Success(fixtures::Completion{
                         .content = "```json\n{\"name\":\"周报整理\",\"description\":\"d\",\"prompt\":\"p\"}\n```"}),
                     gw.Success(fixtures::Completion{.content = "yes 可复用"})});
  auto evo = NewEvolutionModelClient(gw.BaseURL(), {});
  // The key is set after the client was built and still reaches its calls, because both share one
  // adapter.
  evo.gateway->SetUserKey("user-gateway-key");

  auto generator = evolution::NewLLMSkillGenerator(evo.client, nullptr);
  auto skill = generator->Generate(Context(), evolution::Pattern{.type = "action", .pattern = "chat_completed"});
  // Two checks, as the call can succeed and still yield no skill.
  ASSERT_TRUE(skill);
  ASSERT_TRUE(*skill);
  EXPECT_EQ((*skill)->name, "周报整理");
  // The exact count makes sure that back() below is the request just made.
  ASSERT_EQ(gw.ChatHits(), 1);
  EXPECT_EQ(gw.ChatBodies().back()["model"], "tovarin-flash");
  EXPECT_EQ(gw.LastBillSource(), "system:evolution");

  // With an interval of 5 and a turn count of 5 the review is due, so the gateway is asked and its
  // "yes" lets the evolution go ahead.
  auto trigger = evolution::NewSemanticTrigger(evo.client, 5);
  EXPECT_TRUE(trigger->ShouldEvolve(Context(), evolution::ReviewInput{.message = "m", .response = "r"}, 5));
  ASSERT_EQ(gw.ChatHits(), 2);
  const auto body = gw.ChatBodies().back();
  EXPECT_EQ(body["model"], "tovarin-flash");
  // The trigger sets its own token limit, and the client passes it on unchanged while filling in
  // the model.
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(gw.LastBillSource(), "system:evolution");
}

// The fix planner through the evolution model client: one request for the
// default model, its fenced answer parsed into a plan.
TEST(EvolutionModelClient, ThePlannerAsksTheGatewayOnceAndParsesItsPlan) {
  fixtures::FakeModelService gw(fixtures::ModelServiceKind::kNewAPI);
  // The reply puts a sentence before the fenced block, so the planner has to find the JSON inside
  // the text rather than parse the whole answer.
  gw.OnChatSequence({gw.Success(fixtures::Completion{
      .content = "根因如下：\n```json\n{\"analysis\":\"map 未初始化\",\"proposed_changes\":[{\"file\":\"a.go\","
                 "\"action\":\"modify\",\"description\":\"init\"}]}\n```"})});
  auto evo = NewEvolutionModelClient(gw.BaseURL(), {});
  evo.gateway->SetUserKey("user-gateway-key");
  auto planner = evolution::NewMetaPlanner(evo.client, evolution::NewMemoryLessonEngine());
  auto record = std::make_shared<evolution::ErrorRecord>(
      evolution::ErrorRecord{.id = "err-1", .error_type = "KeyError", .message = "nil map", .count = 3});
  auto plan = planner->Plan(Context(), record);
  ASSERT_TRUE(plan);
  // A plan that was read from the answer does not ask for a human review.
  EXPECT_FALSE(plan->needs_human_review);
  EXPECT_EQ(plan->analysis, "map 未初始化");
  ASSERT_EQ(plan->proposed_changes.size(), 1u);
  EXPECT_EQ(plan->proposed_changes[0].file, "a.go");
  // One hit shows that the first answer was accepted, without a second request.
  ASSERT_EQ(gw.ChatHits(), 1);
  const auto body = gw.ChatBodies().back();
  EXPECT_EQ(body["model"], "tovarin-flash");
  // The instructions go first, as a system message, so index 0 is checked.
  EXPECT_EQ(body["messages"][0]["role"], "system");
}

}  // namespace
}  // namespace tovarin::app
