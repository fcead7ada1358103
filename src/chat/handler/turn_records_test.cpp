/*
 * Checks the helpers around a tool-calling turn: rebuilding model messages from stored entries,
 * shortening long tool results, and converting history for the function-call layer. The same suite
 * covers the registry that maps a request id to a running turn's handle, and the turn record
 * carried in a context. The cases need no database or network; they pass literals in and compare
 * whole results, including what has to be dropped.
 */
#include "chat/handler/turn_records.hpp"

#include <gtest/gtest.h>

#include "chat/handler/turn_ops.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {
namespace {

// Five entries become four messages: the user's, the assistant's with calls c1 and c2, the tool
// message for c1, and the loose one for c9. The empty result of c2 yields no tool message, the
// call without an id vanishes together with its result, and the system entry is skipped.
TEST(AssembleHistoryMessages, AssistantCallsThenOneToolMessagePerResult) {
  std::vector<ports::MessageEntry> entries = {
      {.role = "user", .content = "q"},
      {.role = "assistant",
       .content = "calling",
       .tool_calls = {{.id = "c1", .name = "read", .arguments = SortedJson{{"path", "a"}}, .result = "file a"},
                      {.id = "c2", .name = "list", .arguments = SortedJson::object(), .result = ""},
                      {.id = "", .name = "ghost", .result = "dropped"}}},
      {.role = "tool", .content = "loose", .tool_call_id = "c9"},
      {.role = "system", .content = "skipped"},
  };
  auto got = assembleHistoryMessages(entries);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].role, "user");
  EXPECT_EQ(got[1].role, "assistant");
  ASSERT_EQ(got[1].tool_calls.size(), 2u);
  EXPECT_EQ(got[1].tool_calls[0],
            (llm::ToolCall{.id = "c1", .type = "function", .function = {.name = "read", .arguments = R"({"path":"a"})"}}));
  EXPECT_EQ(got[1].tool_calls[1].function.arguments, "{}");
  EXPECT_EQ(got[2].role, "tool");
  EXPECT_EQ(got[2].tool_call_id, "c1");
  EXPECT_EQ(got[2].content, "file a");
  EXPECT_EQ(got[3].tool_call_id, "c9");
  EXPECT_EQ(got[3].content, "loose");
}

// The limit counts characters, not bytes: each 字 takes three bytes in UTF-8, so 4000 of them are
// 12000 bytes and still pass unchanged. The notice reports the length before the cut, hence 4001
// for one extra character.
TEST(TruncateToolResult, CutsAfter4000Characters) {
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "字";
  EXPECT_EQ(truncateToolResult(exact), exact);
  EXPECT_EQ(truncateToolResult(exact + "x"), exact + "\n...[已截断，原结果共 4001 字符]");
  // Stored tool messages are cut the same way.
  auto got = assembleHistoryMessages({{.role = "tool", .content = exact + "yz"}});
  EXPECT_EQ(got[0].content, exact + "\n...[已截断，原结果共 4002 字符]");
}

TEST(ConvertHistoryToFC, EveryMessageWithItsCalls) {
  std::vector<Message> history = {
      {.role = "assistant",
       .content = "a",
       .tool_calls = {{.id = "c1", .type = "", .function = {.name = "read", .arguments = R"({"p":1})"}}}},
      {.role = "tool", .content = "r", .tool_call_id = "c1"},
      {.role = "odd", .content = "kept"},
  };
  auto got = convertHistoryToFC(history);
  ASSERT_EQ(got.size(), 3u);
  // The call was stored with an empty type, which the conversion fills in as "function".
  EXPECT_EQ(got[0].tool_calls,
            (std::vector<fc::FCToolCall>{
                {.id = "c1", .type = "function", .function = {.name = "read", .arguments = R"({"p":1})"}}}));
  EXPECT_EQ(got[1].tool_call_id, "c1");
  EXPECT_EQ(got[2].role, "odd");
}

TEST(TurnRegistry, RegisterGetUnregisterAndCancelAll) {
  TurnRegistry reg;
  int cancelled = 0;
  auto handle = std::make_shared<turnHandle>(turnHandle{.cancel = [&] { ++cancelled; }, .conversation_id = "c"});
  reg.Register("", handle);
  reg.Register("r0", nullptr);
  // Neither an empty id nor a null handle is accepted, so the registry is still empty after both
  // calls.
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_FALSE(reg.Get("").second);
  reg.Register("r1", handle);
  auto [got, found] = reg.Get("r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(got->conversation_id, "c");
  reg.CancelAll();
  EXPECT_EQ(cancelled, 1);
  reg.Unregister("r1");
  // Removing an id that was not registered must do no harm.
  reg.Unregister("never");
  EXPECT_FALSE(reg.Get("r1").second);
}

TEST(ChatTurnFromContext, OnlyATurnRecordCounts) {
  EXPECT_FALSE(chatTurnFromContext(Context()));
  Context with = Context().WithValue(chatTurnKey(), chatTurn{.request_id = "r"});
  ASSERT_TRUE(chatTurnFromContext(with));
  EXPECT_EQ(chatTurnFromContext(with)->request_id, "r");
  // Another value under the same name is not a turn.
  Context other = Context().WithValue(ContextKey<std::string>("tovarin_chat_turn"), std::string("x"));
  EXPECT_FALSE(chatTurnFromContext(other));
}

}  // namespace
}  // namespace tovarin::chat::handler
