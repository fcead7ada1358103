/*
 * Fixes how the MCP records look as JSON and how they are read back. Encoding is compared as whole
 * strings, so the order of keys and the omitted ones count. Decoding is checked member by member,
 * for tolerance of unknown and absent members and for refusal of wrong types.
 */
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "interop/mcp/messages.hpp"

namespace tovarin::interop::mcp {
namespace {

TEST(MCPMessages, EncodedForms) {
  JSONRPCRequest note;
  note.method = "notifications/initialized";
  EXPECT_EQ(Dump(ToJson(note)), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  JSONRPCRequest call;
  // The id is given as raw JSON with its quotes and must come out as a string quoted once, not
  // twice.
  call.id = RawMessage{"\"abc\""};
  call.method = "tools/call";
  call.params = RawOf(Json{{"name", "x"}});
  EXPECT_EQ(Dump(ToJson(call)), R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"x"}})");

  JSONRPCResponse err;
  // The id is not set and data is null: the id is still written, as null, while data and result
  // disappear.
  err.error = RPCError{ErrCodeMethodNotFound, "method \"x\" not found", nullptr};
  EXPECT_EQ(Dump(ToJson(err)),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method \"x\" not found"}})");

  // All flags are false, yet each capability must appear, because it is set.
  ServerCaps caps{ToolsCaps{}, ResourcesCaps{}, PromptsCaps{}};
  EXPECT_EQ(Dump(ToJson(InitializeResult{"2024-11-05", caps, {"tovarin-mcp", "2.0"}})),
            R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false},)"
            R"("resources":{"listChanged":false,"subscribe":false},"prompts":{"listChanged":false}},)"
            R"("serverInfo":{"name":"tovarin-mcp","version":"2.0"}})");
  EXPECT_EQ(Dump(ToJson(ServerCaps{})), "{}");
  EXPECT_EQ(Dump(ToJson(PromptDef{"p", "d", {}})), R"({"name":"p","description":"d","arguments":[]})");
  EXPECT_EQ(Dump(ToJson(ToolCallResult{})), R"({"content":[],"isError":false})");
  EXPECT_EQ(Dump(ToJson(ResourceDef{"u", "n", "d", "text/plain"})),
            R"({"uri":"u","name":"n","description":"d","mimeType":"text/plain"})");
}

TEST(MCPMessages, LenientDecoding) {
  // Unknown members are dropped; an image block keeps only type and text.
  auto result = FromJsonText<ToolCallResult>(
      R"({"content":[{"type":"image","data":"iVBOR","mimeType":"image/png"}],"isError":true,"extra":1})");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 1u);
  EXPECT_EQ(result->content[0].type, "image");
  EXPECT_EQ(result->content[0].text, "");
  EXPECT_TRUE(result->is_error);

  auto resp = FromJsonText<JSONRPCResponse>(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[{"name":"t"}]}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->id.text, "7");
  EXPECT_FALSE(resp->error.has_value());
  // Second step of reading a reply: the envelope leaves the result as Json, and the method's
  // record is decoded from it.
  auto list = FromJson<ToolsListResult>(resp->result);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->tools.at(0).name, "t");
  EXPECT_EQ(list->tools.at(0).toolset, "");
  EXPECT_FALSE(list->tools.at(0).tags.has_value());

  // No result and no error: an empty record.
  auto empty = FromJson<ToolCallResult>(Json(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty());
  EXPECT_FALSE(empty->is_error);

  // Leniency ends at types: a string where the integer code belongs fails the whole response.
  auto bad = FromJsonText<JSONRPCResponse>(R"({"error":{"code":"x"}})");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tovarin::interop::mcp
