/*
 * Checks how the control tools are registered, and the helpers beneath them: reading string
 * arguments, keeping cancel callbacks per request, and choosing the context a tool works under.
 * Each test builds its own registry, dependencies or ref, so the tests need no database and no
 * fixed order. ScriptedExecutor matters here for its presence and lifetime alone; its script is
 * never played.
 */
#include "agenttools/fc_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "agenttools/fc_tools_testing.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {
namespace {

// The same deps are registered into two registries, before and after the executor is set, so the
// executor accounts for the difference between the two maps.
TEST(RegisterFCTools, FilesTheThreeToolsUnderTheirToolsetsAndSkipsSpawnWithoutExecutor) {
  FCToolDeps deps;
  fc::mcp::ToolRegistry bare;
  RegisterFCTools(bare, deps);
  EXPECT_FALSE(bare.Has("spawn_subagent"));
  // Comparing the whole map also catches a tool that was registered but not expected.
  EXPECT_EQ(bare.ToolsetMap(), (std::map<std::string, std::string>{{"ask_clarification", "session"},
                                                                   {"request_approval", "productivity"}}));

  deps.subagent_executor = std::make_shared<testing::ScriptedExecutor>();
  fc::mcp::ToolRegistry reg;
  RegisterFCTools(reg, deps);
  EXPECT_EQ(reg.ToolsetMap(), (std::map<std::string, std::string>{{"ask_clarification", "session"},
                                                                  {"request_approval", "productivity"},
                                                                  {"spawn_subagent", "supervisor"}}));
  // Indexed by name so that the schema checks do not depend on the order of ListTools.
  std::map<std::string, fc::mcp::ToolDef> defs;
  for (auto& d : reg.ListTools()) defs[d.name] = d;
  EXPECT_EQ(defs["spawn_subagent"].input_schema["required"], SortedJson::array({"task"}));
  EXPECT_EQ(defs["spawn_subagent"].input_schema["properties"]["expert_type"]["enum"].size(), 8u);
  EXPECT_EQ(defs["request_approval"].input_schema["required"], SortedJson::array({"operation"}));
  const SortedJson& options = defs["ask_clarification"].input_schema["properties"]["options"];
  EXPECT_EQ(options["items"]["required"], SortedJson::array({"label"}));
  // Without an enum the schema lets any string through as the clarification type.
  EXPECT_FALSE(defs["ask_clarification"].input_schema["properties"]["clarification_type"].contains("enum"));
  EXPECT_TRUE(defs["request_approval"].description.starts_with("请求用户确认高风险操作。"));
}

// The executor runs its tools through the registry: the tools must not keep
// it alive, or the two never go away.
TEST(RegisterFCTools, TheToolsDoNotOwnTheExecutor) {
  fc::mcp::ToolRegistry reg;
  auto exec = std::make_shared<testing::ScriptedExecutor>();
  std::weak_ptr<agent::SubagentExecutor> watch = exec;
  {
    // The block ends the life of deps, which holds a strong reference of its own; left alive, it
    // would keep the executor from expiring whatever the tools do.
    FCToolDeps deps;
    deps.subagent_executor = exec;
    RegisterFCTools(reg, deps);
  }
  // This drops the last owner the test knows of. If a registered handler held another, watch would
  // not expire.
  exec.reset();
  EXPECT_TRUE(watch.expired());
  // The tool stays registered after the executor is gone, so a call has to answer an error.
  auto out = reg.CallTool(Context::Background(), "spawn_subagent", {{"task", "t"}, {"system_prompt", "p"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "subagent executor not available");
}

// Nothing is converted: 5, true, an object, null and a missing key all read as "", just like a
// real empty string. Callers therefore cannot tell an absent argument from an empty one.
TEST(GetString, OnlyAJsonStringCounts) {
  const SortedJson args = SortedJson::parse(R"({"s":"x","n":5,"b":true,"o":{"a":1},"z":null,"e":""})");
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"s", "x"}, {"n", ""}, {"b", ""}, {"o", ""}, {"z", ""}, {"e", ""}, {"missing", ""}}) {
    EXPECT_EQ(tools::getString(args, key), want) << key;
  }
  EXPECT_EQ(tools::getString(SortedJson::array({1}), "s"), "");
}

// Cancelling calls the callbacks filed under a request id but leaves them filed; removal takes
// UnregisterDAGCancel with the entry number.
TEST(TaskDecomposeRef, CancelEntriesPerRun) {
  TaskDecomposeRef ref;
  std::atomic<int> first{0}, second{0};
  EXPECT_FALSE(ref.CancelDAGByRequest(""));
  EXPECT_FALSE(ref.CancelDAGByRequest("never"));

  // An empty request id stores nothing.
  EXPECT_EQ(ref.RegisterDAGCancel("", [&] { ++first; }), 0u);
  EXPECT_FALSE(ref.CancelDAGByRequest(""));

  // Two runs of one turn: stopping the turn stops both.
  auto e1 = ref.RegisterDAGCancel("req", [&] { ++first; });
  auto e2 = ref.RegisterDAGCancel("req", [&] { ++second; });
  EXPECT_NE(e1, e2);
  EXPECT_TRUE(ref.CancelDAGByRequest("req"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // The first run ends: the second stays cancellable.
  ref.UnregisterDAGCancel("req", e1);
  // Both entries outlived the first cancel. With e1 removed, this one raises second from 1 to 2
  // while first stays at 1.
  EXPECT_TRUE(ref.CancelDAGByRequest("req"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ref.UnregisterDAGCancel("req", e2);
  EXPECT_FALSE(ref.CancelDAGByRequest("req"));
  ref.UnregisterDAGCancel("req", e2);  // absent: no error
}

TEST(TaskDecomposeRef, CancelCallsOutsideTheLockSoTheRunMayUnregister) {
  TaskDecomposeRef ref;
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  // Declared ahead and captured by reference, because the number is known only when
  // RegisterDAGCancel returns, while the callback reads it later.
  TaskDecomposeRef::CancelEntry entry = 0;
  entry = ref.RegisterDAGCancel("req", [&, cancel = cancel] {
    cancel();
    ref.UnregisterDAGCancel("req", entry);  // would deadlock under the lock
  });
  // True because an entry was found, although its callback has removed it by the time the call
  // returns; the repeat below therefore finds nothing.
  EXPECT_TRUE(ref.CancelDAGByRequest("req"));
  EXPECT_TRUE(run_ctx.Done());
  EXPECT_FALSE(ref.CancelDAGByRequest("req"));
}

// Without a slot, the id on the call context is not carried over: the result has no conversation
// and cannot be cancelled.
TEST(ToolCtxFromDeps, SlotRequestContextElseBackground) {
  FCToolDeps deps;
  Context bare = toolCtxFromDeps(llmctx::WithAgentConversationID(Context::Background(), "c"), deps);
  EXPECT_EQ(llmctx::ConversationIDFromContext(bare), "");
  EXPECT_FALSE(bare.Cancellable());

  Context http = llmctx::WithAgentConversationID(Context::Background(), "conv-9");
  // The call context is bare, so "conv-9" can only have come through the slot.
  Context with_slot = fc::approval::WithApprovalSlot(Context::Background(), "r", http, nullptr);
  EXPECT_EQ(llmctx::ConversationIDFromContext(toolCtxFromDeps(with_slot, deps)), "conv-9");
}

}  // namespace
}  // namespace tovarin::agenttools
