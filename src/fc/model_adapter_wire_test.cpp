// The adapter over the gateway adapter (a model-call router of its own) and
// the loopback fake of the gateway: a streamed answer whose tool call
// arrives in fragments, cut at arbitrary bytes, with the usage on the last
// line.
#include <gtest/gtest.h>

#include "fc/model_adapter.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"
#include "llm/newapi_adapter.hpp"

namespace tovarin::fc {
namespace {

using namespace std::chrono_literals;

// Here the pieces come from the gateway adapter's own parsing of a reply and not from a script, so
// the joining of fragments and the assembly are tested together.
TEST(FCCallerAdapterWireTest, StreamedToolCallInFragmentsWithUsageLast) {
  fixtures::FakeModelService svc(fixtures::ModelServiceKind::kNewAPI);
  // None of the three argument fragments is valid JSON alone; joined in order they give
  // {"path":"a.txt"}.
  std::string stream = fixtures::OpenAIStream("m-direct")
                           .Role()
                           .Reasoning("先看")
                           .Text("我来读")
                           .Text("文件")
                           .ToolCall(0, "call_1", "read_file", R"({"pa)")
                           .ToolArgs(0, R"(th":"a.)")
                           .ToolArgs(0, R"(txt"})")
                           .Finish("tool_calls")
                           .Usage(42, 7, 5)
                           .Done()
                           .String();
  // The cuts are byte offsets that ignore line and character borders. Those at 130 and 131 leave a
  // fragment of a single byte, and the last one falls nine bytes before the end.
  svc.OnChat(fixtures::StreamReply(stream, {.cuts = {7, 61, 130, 131, 200, stream.size() - 9}}));
  std::shared_ptr<llm::NewAPIAdapter> router = llm::NewNewAPIAdapter(
      {.BaseURL = svc.BaseURL()}, {}, llm::AdapterHTTPOptions{.timeout = 5s, .connect_timeout = 2s});
  router->SetUserKey("sk-wire-test-user-key");

  FCToolDef tool;
  tool.function.name = "read_file";
  tool.function.parameters = SortedJson::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  std::vector<std::string> pieces;
  logging::ScopedPlainCapture plain;
  FCCallOutput out = FCCallerAdapter(router).ChatWithToolsStream(
      llmctx::WithBillSource(Context(), "system:test"), "m-direct", {{.role = "user", .content = "读 a.txt"}}, {tool},
      [&](const std::string& kind, const std::string& piece) { pieces.push_back(kind + ":" + piece); });

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.content, "我来读文件");
  // Only text reaches the callback, in the pieces the model sent and not as the cuts divided them;
  // argument fragments do not appear.
  EXPECT_EQ(pieces, (std::vector<std::string>{"reasoning:先看", "content:我来读", "content:文件"}));
  // Three fragments with the same index make one call.
  ASSERT_EQ(out.tool_calls.size(), 1u);
  EXPECT_EQ(out.tool_calls[0], (FCToolCall{.id = "call_1",
                                           .type = "function",
                                           .function = {.name = "read_file", .arguments = R"({"path":"a.txt"})"}}));
  // The usage follows the finish line, so these numbers arrive only if reading goes on past it.
  EXPECT_EQ(out.prompt_tokens, 42);
  EXPECT_EQ(out.completion_tokens, 7);
  EXPECT_EQ(out.cache_read_tokens, 5);

  // This is the body the service received, after both translations: loop records to ChatRequest,
  // then ChatRequest to JSON.
  const Json body = svc.ChatBodies().back();
  EXPECT_EQ(body["model"], "m-direct");
  EXPECT_EQ(body["max_tokens"], 16384);  // the gateway lists no models
  EXPECT_EQ(body["tool_choice"], "auto");
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
  // BuildRequest sets no such flag; it comes from calling ChatStream.
  EXPECT_EQ(body["stream"], true);
}

}  // namespace
}  // namespace tovarin::fc
