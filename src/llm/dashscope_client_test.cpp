// The DashScope client against a loopback compatible-mode service: request
// bodies, message adaptation, error answers, the usage estimate, mock
// replies without a key, and the event reader's endings.
#include "llm/dashscope_client.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::Completion;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

// Not empty, so the client calls the service instead of answering with mock replies.
// KeysStayWithTheirBase also searches error text for this value.
constexpr const char* kKey = "sk-dashscope-client-key";

// Members are destroyed in reverse order, so the client goes before the log capture and the
// service it talks to. An empty key puts the client in mock mode.
struct Rig {
  FakeModelService svc{ModelServiceKind::kDashScope};
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::unique_ptr<DashScopeLLMClient> client;
  explicit Rig(std::string key = kKey) {
    // The base gets a trailing slash on purpose: the exact path checked in PlainRequestBodies then
    // also shows that the client joins base and path without doubling it.
    client = std::make_unique<DashScopeLLMClient>(key, svc.BaseURL() + "/", logging::NewCaptureLogger(logs),
                                                  AdapterHTTPOptions{.timeout = 5s, .connect_timeout = 2s});
  }
};

std::vector<openAICompatMessage> User(std::string text) { return {{.role = "user", .content = std::move(text)}}; }

ToolDef Tool(std::string name) {
  ToolDef t;
  t.function.name = std::move(name);
  return t;
}

TEST(DashScopeClient, PlainRequestBodies) {
  Rig rig;
  Completion c{.content = "ok"};
  c.prompt_tokens = 3;
  c.completion_tokens = 2;
  rig.svc.OnChat(rig.svc.Success(c));

  auto r = rig.client->ChatWithTools(Context(), "default", User("q"), {});
  ASSERT_TRUE(r) << r.error().message();
  // 3 prompt tokens plus 2 completion tokens.
  EXPECT_EQ(r->total_tokens, 5);
  auto sent = rig.svc.LastChat();
  EXPECT_EQ(sent->path, "/compatible-mode/v1/chat/completions");
  EXPECT_EQ(sent->header.Get("Authorization"), std::string("Bearer ") + kKey);
  Json body = *sent->json;
  // The model name "default" is not sent as such: it goes out as an empty string.
  EXPECT_EQ(body["model"], "");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("enable_thinking"));
  EXPECT_FALSE(body.contains("max_tokens"));

  std::vector<openAICompatMessage> msgs = User("q");
  msgs.push_back({.role = "tool", .content = "result", .tool_call_id = "c1"});
  msgs.push_back({.role = "tool", .content = "bare"});
  ASSERT_TRUE(rig.client->ChatWithTools(Context(), "qwen3-max", msgs, {Tool("search")}));
  body = *rig.svc.LastChat()->json;
  // Here the field is present and explicitly false, while the first call, with another model and
  // no tools, left it out.
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["tool_choice"], "auto");
  // Whole objects are compared, so this also proves that "tool_call_id" is gone from the adapted
  // message. The id survives only as a line of the text, and the second tool message, which has no
  // id, gets no such line.
  EXPECT_EQ(body["messages"][1], Json::parse(R"({"role":"user","content":"[Tool Result]\ncall_id: c1\nresult"})"));
  EXPECT_EQ(body["messages"][2], Json::parse(R"({"role":"user","content":"[Tool Result]\nbare"})"));

  // Streamed calls send tool messages unchanged and never "enable_thinking".
  rig.svc.OnChat(StreamReply(OpenAIStream().Text("x").Finish("stop").Done().String()));
  auto rx = rig.client->ChatStreamWithTools(Context(), "qwen3-max", msgs, {}, 256);
  ASSERT_TRUE(rx);
  testing::ReadStream(*rx);
  sent = rig.svc.LastChat();
  body = *sent->json;
  EXPECT_EQ(sent->header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 256);
  // The tool list is empty here, yet the streamed call still sends a tool choice. The plain call
  // with an empty list sent none.
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_FALSE(body.contains("enable_thinking"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["messages"][1]["role"], "tool");
  EXPECT_EQ(body["messages"][1]["tool_call_id"], "c1");
}

// Every reply set here makes the plain call either fail with a particular error or fall back to
// the byte estimate.
TEST(DashScopeClient, ErrorAnswersAndTheUsageEstimate) {
  // Only the start of a message is compared, as the rest quotes the body or the parser. A status
  // of 0 means that the error carries no HTTP status.
  struct Case {
    const char* name;
    fixtures::Reply reply;
    std::string prefix;
    int status;
  };
  Rig rig;
  // The cases show which check wins. A body that is not JSON is reported as a parse failure but
  // keeps its 502, JSON without an error object falls back to the bare status, and a 200 with
  // empty choices is an error without a status.
  const std::vector<Case> cases = {
      {"error object", rig.svc.Error(400, "bad input", "InvalidParameter", "invalid_request_error"),
       "dashscope 业务错误: type=invalid_request_error code=InvalidParameter message=bad input", 400},
      {"HTML page", FakeModelService::BadGatewayHTML(502), "解析响应 JSON 失败: ", 502},
      {"JSON without error", fixtures::JsonReply(404, Json{{"message", "no route"}}), "dashscope http 404: ", 404},
      {"no choices", fixtures::JsonReply(200, Json{{"choices", Json::array()}}), "dashscope 返回空 choices: ", 0},
  };
  for (const auto& c : cases) {
    rig.svc.OnChat(c.reply);
    auto r = rig.client->ChatWithTools(Context(), "qwen-plus", User("secret prompt text"), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasPrefix(r.error().message(), c.prefix)) << c.name << ": " << r.error().message();
    EXPECT_EQ(HTTPStatusOf(r.error()), c.status) << c.name;
  }
  // A long page is quoted by its first 200 bytes.
  rig.svc.OnChat(fixtures::TextReply(502, "<html>" + std::string(300, 'x') + "</html>", "text/html"));
  auto html = rig.client->ChatWithTools(Context(), "m", User("x"), {});
  // The opening tag takes 6 of the 200 quoted bytes, which leaves 194 for the filler.
  EXPECT_TRUE(HasSuffix(html.error().message(), "(body: <html>" + std::string(194, 'x') + "...)"))
      << html.error().message();
  // The failure log names sizes and digests, never the bodies.
  ASSERT_EQ(rig.logs->Find({"dashscope 请求失败", "request_sha8", "response_len"}).size(), 1u);
  // Looks through the lines of all calls so far, not just the failure line; the four calls of the
  // table sent this prompt.
  for (const auto& line : rig.logs->Lines()) EXPECT_FALSE(Contains(line, "secret prompt text")) << line;

  // Usage all zero: the total is a byte estimate ((6 + 10) / 4).
  rig.svc.OnChat(rig.svc.Success(Completion{.content = "sixsix"}));
  auto r = rig.client->ChatWithTools(Context(), "m", User("tenbytes!!"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_tokens, 4);
  // The estimate fills in the total alone and leaves the prompt count at 0.
  EXPECT_EQ(r->prompt_tokens, 0);
  auto plain = rig.client->Chat(Context(), "m", "tenbytes!!");
  ASSERT_TRUE(plain);
  // Chat reports one count, and the estimated total of 4 is not 0, so it is used as it stands.
  EXPECT_EQ(plain->tokens, 4);
}

TEST(DashScopeClient, MockRepliesWithoutAKey) {
  Rig rig("");
  auto r = rig.client->ChatWithTools(Context(), "m", User(std::string(500, 'a')), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "[LLM Mock] prompt: " + std::string(200, 'a') + "...");
  // The prefix has 19 bytes, the cut prompt 200 and the dots 3.
  EXPECT_EQ(r->content.size(), 222u);
  EXPECT_EQ(r->completion_tokens, 180);
  // The mock counts nothing for the prompt, so the total equals the completion count.
  EXPECT_EQ(r->total_tokens, 180);

  r = rig.client->ChatWithTools(Context(), "m", User("x"), {Tool("lookup"), Tool("other")});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // With tools given, the mock calls the first one with empty arguments and ignores the others.
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"mock-call-1", "function", {"lookup", "{}"}}));

  auto rx = rig.client->ChatStream(Context(), "m", User("hello"), 0);
  ASSERT_TRUE(rx);
  auto got = testing::ReadStream(*rx);
  // The streamed mock quotes the message without the "prompt:" label of the plain one.
  EXPECT_EQ(got.content, "[LLM Mock] hello");
  EXPECT_EQ(got.done_pieces, 1u);
  EXPECT_EQ(rig.svc.ChatHits(), 0);
}

// The client's own key may go only to the client's own base. A call that names another base must
// bring a key, or it fails before anything is sent.
TEST(DashScopeClient, KeysStayWithTheirBase) {
  Rig rig;
  FakeModelService other(ModelServiceKind::kDashScope);
  other.OnChat(other.Success(Completion{.content = "ok"}));
  auto r = rig.client->ChatWithToolsKey(Context(), "m", User("x"), {}, "", other.BaseURL());
  ASSERT_FALSE(r) << "no mock answer and no key for another address";
  // The streamed variant refuses in the returned result too, so no receiver exists to read the
  // error from.
  auto rx = rig.client->ChatStreamKey(Context(), "m", User("x"), 0, "", other.BaseURL());
  ASSERT_FALSE(rx);
  EXPECT_EQ(other.ChatHits(), 0);
  ASSERT_TRUE(rig.client->ChatWithToolsKey(Context(), "m", User("x"), {}, "sk-call", other.BaseURL()));
  EXPECT_EQ(other.LastChat()->header.Get("Authorization"), "Bearer sk-call");

  // The service echoes the Authorization header in its answer, so the key would reach the error
  // message unless the client removed it.
  rig.svc.OnChatFunc([](const fixtures::Captured& c) {
    return fixtures::JsonReply(401, Json{{"message", "bad key " + c.header.Get("Authorization")}});
  });
  r = rig.client->ChatWithTools(Context(), "m", User("x"), {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Contains(r.error().message(), kKey)) << r.error().message();
}

TEST(DashScopeClient, StreamEvents) {
  Rig rig;
  // Call 1 starts before call 0 and their argument pieces alternate, so the reader has to collect
  // pieces by index and hand the calls out in index order, not in order of arrival.
  rig.svc.OnChat(StreamReply(
      OpenAIStream()
          .Comment()
          .Raw("data: " + Dump(Json::parse(R"({"choices":[{"delta":{"content":"Hi","reasoning_content":"r"}}]})")) +
               "\n\n")
          .ToolCall(1, "call_b", "fetch", R"({"u":)")
          .ToolCall(0, "call_a", "search", R"({"q":)")
          .ToolArgs(1, R"("y"})")
          .ToolArgs(0, R"("x"})")
          .Finish("tool_calls")
          .Usage(8, 3)
          .Done()
          .String()));
  auto rx = rig.client->ChatStream(Context(), "m", User("x"), 0);
  ASSERT_TRUE(rx);
  auto got = testing::ReadStream(*rx);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  ASSERT_GE(got.providers.size(), 3u);
  EXPECT_EQ(got.content, "Hi");
  EXPECT_EQ(got.reasoning, "r");
  // Both a finish reason and [DONE] arrive, yet the receiver sees a single closing piece.
  EXPECT_EQ(got.done_pieces, 1u);
  ASSERT_EQ(got.tool_calls.size(), 2u);
  // The arguments are the two pieces sent for index 0, joined in order.
  EXPECT_EQ(got.tool_calls[0], (ToolCall{"call_a", "function", {"search", R"({"q":"x"})"}}));
  EXPECT_EQ(got.tool_calls[1], (ToolCall{"call_b", "function", {"fetch", R"({"u":"y"})"}}));
  ASSERT_TRUE(got.done_usage);
  EXPECT_EQ(got.done_usage->total_tokens, 11);

  // An empty error means that the stream must end cleanly. The usage flag says whether the closing
  // piece carries token counts.
  struct Case {
    const char* name;
    fixtures::Reply reply;
    std::string error;
    bool usage;
  };
  // Holds text and usage. The dropped connection cuts the doubled text right after the first copy,
  // so the usage has already arrived when reading fails.
  const std::string head = OpenAIStream().Text("part").Usage(4, 1).String();
  // A finish reason is enough for a clean end without [DONE]; with neither, the stream counts as
  // cut short. Usage seen before a failure is still delivered, and a stream without usage gets no
  // estimate.
  const std::vector<Case> cases = {
      {"finish reason, no [DONE]", StreamReply(OpenAIStream().Text("a").Finish("stop").String()), "", false},
      {"no finish reason, no [DONE]", StreamReply(OpenAIStream().Text("a").Usage(2, 1).String()),
       "dashscope 流式响应提前结束", true},
      {"connection dropped", StreamReply(head + head, {.cuts = {head.size()}, .close_after = 1}),
       "dashscope 流式读取失败: ", true},
  };
  for (const auto& c : cases) {
    rig.svc.OnChat(c.reply);
    rx = rig.client->ChatStream(Context(), "m", User("x"), 0);
    ASSERT_TRUE(rx) << c.name;
    got = testing::ReadStream(*rx);
    ASSERT_TRUE(got.closed) << c.name;
    // Failed streams close with one done piece as well, so a reader can wait for it in every case.
    EXPECT_EQ(got.done_pieces, 1u) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error.ok()) << c.name << ": " << got.error.message();
    } else {
      EXPECT_TRUE(HasPrefix(got.error.message(), c.error)) << c.name << ": " << got.error.message();
    }
    EXPECT_EQ(got.done_usage.has_value(), c.usage) << c.name;
  }

  rig.svc.OnChat(rig.svc.Error(400, "bad", "InvalidParameter"));
  // A refusal before the first event comes back from ChatStream itself, with a prefix of its own
  // that names the HTTP status.
  auto refused = rig.client->ChatStream(Context(), "m", User("x"), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "dashscope stream http 400: "));
}

TEST(DashScopeClient, CancelledStreamStops) {
  Rig rig;
  // The reply never ends by itself, so only the cancel can close the stream.
  rig.svc.OnChat(StreamReply(OpenAIStream().Text("first").String(), {.never_finish = true}));
  auto [ctx, cancel] = WithCancel(Context());
  auto rx = rig.client->ChatStream(ctx, "m", User("x"), 0);
  ASSERT_TRUE(rx);
  // Waiting for a piece first makes sure that the cancel hits a stream that is already being read.
  ASSERT_TRUE(rx->Receive());
  cancel();
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  // The reader must see the cancellation itself, not a read failure or an early end.
  EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();
}

}  // namespace
}  // namespace tovarin::llm
