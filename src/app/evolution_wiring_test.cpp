// The evolution model client end to end: generator and trigger through the
// router adapter over the gateway adapter, against the loopback gateway.
#include "app/evolution_wiring.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_models.hpp"

namespace tovarin::app {
namespace {

TEST(EvolutionModelClient, GeneratorAndTriggerAskTheGatewayForTheDefaultModelBilledToEvolution) {
  fixtures::FakeModelService gw(fixtures::ModelServiceKind::kNewAPI);
  gw.OnChatSequence({gw.Success(fixtures::Completion{
                         .content = "```json\n{\"name\":\"周报整理\",\"description\":\"d\",\"prompt\":\"p\"}\n```"}),
                     gw.Success(fixtures::Completion{.content = "yes 可复用"})});
  auto evo = NewEvolutionModelClient(gw.BaseURL(), {});
  evo.gateway->SetUserKey("user-gateway-key");

  auto generator = evolution::NewLLMSkillGenerator(evo.client, nullptr);
  auto skill = generator->Generate(Context(), evolution::Pattern{.type = "action", .pattern = "chat_completed"});
  ASSERT_TRUE(skill);
  ASSERT_TRUE(*skill);
  EXPECT_EQ((*skill)->name, "周报整理");
  ASSERT_EQ(gw.ChatHits(), 1);
  EXPECT_EQ(gw.ChatBodies().back()["model"], "tovarin-flash");
  EXPECT_EQ(gw.LastBillSource(), "system:evolution");

  auto trigger = evolution::NewSemanticTrigger(evo.client, 5);
  EXPECT_TRUE(trigger->ShouldEvolve(Context(), evolution::ReviewInput{.message = "m", .response = "r"}, 5));
  ASSERT_EQ(gw.ChatHits(), 2);
  const auto body = gw.ChatBodies().back();
  EXPECT_EQ(body["model"], "tovarin-flash");
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_EQ(gw.LastBillSource(), "system:evolution");
}

}  // namespace
}  // namespace tovarin::app
