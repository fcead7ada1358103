/*
 * Checks which context value the session and task extractors choose, one context per row. The
 * session can come from two sources with a fixed precedence, while the task id has one, so the
 * rows vary the session source and mostly keep the request id.
 */
#include "app/approval_wiring.hpp"

#include <gtest/gtest.h>

#include "foundation/llmctx/llmctx.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::app {
namespace {

TEST(ApprovalWiring, SessionAndTaskComeFromTheCallContext) {
  struct Case {
    const char* name;
    Context ctx;
    std::string session, task;
  };
  const Context none;
  const Context attributed = llmctx::WithAttribution(none, "req-1", "conv-attr");
  // With "conv-attr" attributed and "conv-agent" set by the agent layer, the session is
  // "conv-agent" but the task stays "req-1". An empty agent id gives "conv-attr" again.
  const Case cases[] = {
      {"nothing", none, "", ""},
      {"attribution only", attributed, "conv-attr", "req-1"},
      {"agent conversation first", attributed.WithValue(ports::kConversationIDKey, std::string("conv-agent")),
       "conv-agent", "req-1"},
      {"the model layer's writer sets the same key", llmctx::WithAgentConversationID(attributed, "conv-llm"), "conv-llm",
       "req-1"},
      {"an empty agent conversation falls through", attributed.WithValue(ports::kConversationIDKey, std::string()),
       "conv-attr", "req-1"},
      {"a task attribution is not the request", llmctx::WithTaskAttribution(none, "task-9", "sess-9", "pro"), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApprovalSessionID(c.ctx), c.session) << c.name;
    EXPECT_EQ(ApprovalTaskID(c.ctx), c.task) << c.name;
  }
}

}  // namespace
}  // namespace tovarin::app
