/*
 * Runs the orchestrator against a scripted router that hands out prepared responses and records
 * the requests. The tests compare the recorded messages and bill source as well as the result
 * built from the response, then cover a failing call and a null router.
 */
#include "chat/handler/lite_orchestrator.hpp"

#include <gtest/gtest.h>

#include "fc/scripted_router.hpp"

namespace tovarin::chat::handler {
namespace {

// Flattens the messages to role and content pairs in their order, so one comparison catches a
// missing, extra or misplaced message.
std::vector<std::pair<std::string, std::string>> rolesOf(const llm::ChatRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : r.messages) out.emplace_back(m.role, m.content);
  return out;
}

using Msgs = std::vector<std::pair<std::string, std::string>>;

TEST(LiteChatOrchestrator, BuildsMessagesAndBillSource) {
  struct Case {
    const char* name;
    ProcessRequest req;
    Msgs want;
    std::string source;
  } cases[] = {
      {"no context", {.message = "hi", .session_id = "scheduler-task"}, {{"user", "hi"}}, "session:scheduler-task"},
      {"empty system prompt with history",
       {.message = "now",
        .context = ChatContext{.history = {{.role = "user", .content = "a"}, {.role = "assistant", .content = "b"}}}},
       {{"user", "a"}, {"assistant", "b"}, {"user", "now"}},
       ""},
      {"system prompt",
       {.message = "q", .session_id = "s1", .context = ChatContext{.system_prompt = "be brief"}},
       {{"system", "be brief"}, {"user", "q"}},
       "session:s1"},
  };
  // A new router for each case, so its record holds this case's call alone.
  for (auto& c : cases) {
    auto router = std::make_shared<fc::testing::ScriptedRouter>();
    router->AddChat(llm::ChatResponse{.content = "answer", .input_tokens = 7, .output_tokens = 3});
    liteChatOrchestrator orch(router, {});
    auto res = orch.ProcessMessage(Context(), c.req);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->content, "answer");
    EXPECT_EQ(res->route, "llm");
    EXPECT_EQ(res->complexity, "SIMPLE");
    EXPECT_TRUE(res->intent.empty() && res->route_type.empty());
    ASSERT_TRUE(res->token_usage);
    // The total is the sum of both counts, 7 + 3, as the response has no total of its own here.
    EXPECT_EQ(res->token_usage->total_tokens, 10);
    auto calls = router->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rolesOf(calls[0].request), c.want) << c.name;
    EXPECT_EQ(calls[0].request.source, c.source) << c.name;
    // The request names no model, so the choice is left to the router.
    EXPECT_EQ(calls[0].request.model, "");
  }
}

// Two failures with different outcomes: a failed model call still gives a usable result, while a
// null router makes the whole request fail.
TEST(LiteChatOrchestrator, FailedCallIsContentAndMissingRouterIsError) {
  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  router->AddChat(Fail("boom"));
  liteChatOrchestrator orch(router, {});
  auto res = orch.ProcessMessage(Context(), {.message = "x"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->content, "LLM 调用失败: boom");
  // Absent and not zero, so a failed call cannot be taken for one that used no tokens.
  EXPECT_FALSE(res->token_usage);
  // The metadata is there even after a failure, with its default values.
  ASSERT_TRUE(res->metadata);
  EXPECT_EQ(res->metadata->elapsed_ms, 0);

  liteChatOrchestrator none(nullptr, {});
  auto err = none.ProcessMessage(Context(), {.message = "x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "LLM Provider 未配置");
}

}  // namespace
}  // namespace tovarin::chat::handler
