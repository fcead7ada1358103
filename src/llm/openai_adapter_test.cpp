// The OpenAI adapter against a loopback OpenAI service: the request it
// builds, refused calls as plain errors, streamed tool calls and usage, and
// a cancelled call that reads on for its usage.
#include "llm/openai_adapter.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/endpoints.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::Completion;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

constexpr const char* kKey = "sk-openai-constructed-1";
// Bounds each call, so a stuck connection fails the test within seconds.
const AdapterHTTPOptions kFast{.timeout = 5s, .connect_timeout = 2s};

// Leaves model, key and base unset, so each call falls back to what the adapter was built with.
ChatRequest Ask() {
  ChatRequest r;
  r.messages = {{.role = "user", .content = "hi"}};
  return r;
}

// Sends one request covering each role branch and checks the JSON the service received.
TEST(OpenAIAdapter, RequestMapping) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  // The reply has an empty model, so the response must fall back to the requested default,
  // "gpt-4o".
  svc.OnChat(svc.Success(Completion{.model = "", .content = "ok"}));
  auto a = NewOpenAIAdapter("deepseek", kKey, svc.BaseURL(), {}, kFast);
  EXPECT_EQ(a->Type(), "deepseek");
  EXPECT_EQ(a->SupportedModels(), (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));

  ChatRequest req;
  // These three values must not reach the wire: a negative limit and the temperature are left out,
  // and "none" gives way to "auto" because a tool is present.
  req.max_tokens = -5;
  req.temperature = 0.3f;
  req.tool_choice = "none";
  ToolDef tool;
  tool.function.name = "search";
  tool.function.parameters = SortedJson{{"type", "object"}};
  req.tools = {tool};
  ChatMessage assistant{.role = "assistant"};
  // The type "ignored" must be replaced by "function", while the arguments stay a string of JSON
  // and are not parsed.
  assistant.tool_calls = {ToolCall{"c1", "ignored", {"search", R"({"q":1})"}}};
  req.messages = {
      {.role = "system", .content = "be brief"},
      {.role = "user", .content = "  ", .images = {"http://img/1.png"}},
      {.role = "user", .content = "look", .images = {"data:image/png;base64,AA"}},
      assistant,
      {.role = "tool", .content = "found", .tool_call_id = "c1"},
      {.role = "developer", .content = "dev note"},
      {.role = "assistant", .content = ""},
  };
  auto resp = a->Chat(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->model, "gpt-4o");
  // The provider is "openai" although the label is "deepseek".
  EXPECT_EQ(resp->provider, "openai");

  const Json body = svc.ChatBodies().back();
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"][0], Json::parse(R"({"type":"function","function":{"name":"search","description":"",
                                              "parameters":{"type":"object"}}})"));
  const Json& m = body["messages"];
  EXPECT_EQ(m[0], Json::parse(R"({"role":"system","content":"be brief"})"));
  // The text of this message was two spaces; blank text adds no text part, so the image stands
  // alone.
  EXPECT_EQ(m[1]["content"], Json::parse(R"([{"type":"image_url","image_url":{"url":"http://img/1.png"}}])"));
  EXPECT_EQ(m[2]["content"][0], Json::parse(R"({"type":"text","text":"look"})"));
  // Content is absent here because the turn has tool calls and no text. The last message, with
  // neither, keeps its "".
  EXPECT_FALSE(m[3].contains("content"));
  EXPECT_EQ(m[3]["tool_calls"][0], Json::parse(R"({"id":"c1","type":"function",
                                                   "function":{"name":"search","arguments":"{\"q\":1}"}})"));
  EXPECT_EQ(m[4], Json::parse(R"({"role":"tool","content":"found","tool_call_id":"c1"})"));
  // The "developer" role falls through to the user mapping.
  EXPECT_EQ(m[5], Json::parse(R"({"role":"user","content":"dev note"})"));
  EXPECT_EQ(m[6], Json::parse(R"({"role":"assistant","content":""})"));
  EXPECT_EQ(svc.LastChat()->header.Get("Authorization"), std::string("Bearer ") + kKey);
  // NewRequest sets no such header, so this checks that the HTTP client adds none either.
  EXPECT_FALSE(svc.LastChat()->header.Has("Accept-Encoding"));
}

TEST(OpenAIAdapter, AnswerMappingAndRefusals) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  auto a = NewOpenAIAdapter("", kKey, svc.BaseURL(), {}, kFast);
  EXPECT_EQ(a->Type(), "openai");
  Json answer = Completion{.model = "gpt-4o-2024", .content = "hi", .finish_reason = "stop"}.ToJson();
  // total_tokens is left out on purpose: a missing usage field must not fail the decoding.
  answer["usage"] =
      Json{{"prompt_tokens", 7}, {"completion_tokens", 3}, {"completion_tokens_details", {{"reasoning_tokens", 2}}}};
  svc.OnChat(fixtures::JsonReply(200, answer));
  auto resp = a->Chat(Context(), Ask());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->model, "gpt-4o-2024");
  EXPECT_EQ(resp->input_tokens, 7);
  EXPECT_EQ(resp->reasoning_tokens, 2);
  // The usage record of the plain call has no field for cached tokens, so this stays 0.
  EXPECT_EQ(resp->cache_read_tokens, 0);

  // A refused call is a plain error from either operation, never a stream.
  svc.OnChat(svc.ServerError(500));
  auto plain = a->Chat(Context(), Ask());
  auto stream = a->ChatStream(Context(), Ask());
  ASSERT_FALSE(plain);
  ASSERT_FALSE(stream);
  for (const Error& e : {plain.error(), stream.error()}) {
    // Both operations build the error through StatusError, so prefix and status must match.
    EXPECT_TRUE(HasPrefix(e.message(), "openai adapter 调用失败: HTTP 500: ")) << e.message();
    EXPECT_EQ(HTTPStatusOf(e), 500);
  }
  // One hit for the answered call and one for each of the two refused ones.
  EXPECT_EQ(svc.ChatHits(), 3) << "no hidden retries";
}

// Checks which key goes to which address, and that the adapter itself reads neither variable set
// below.
TEST(OpenAIAdapter, KeysBasesAndTheEnvironment) {
  ScopedEnv env;
  // Both are decoys. If the adapter read them, the keyless calls below would find a key or head
  // for another address.
  env.Set("OPENAI_API_KEY", "sk-from-env");
  env.Set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  FakeModelService svc(ModelServiceKind::kOpenAI);
  svc.OnChat(svc.Success(Completion{.content = "ok"}));

  auto keyless = NewOpenAIAdapter("openai", "", svc.BaseURL(), {}, kFast);
  const std::string no_key = keyless->Chat(Context(), Ask()).error().message();
  EXPECT_TRUE(HasPrefix(no_key, "openai adapter: api key 未配置：地址 " + svc.BaseURL())) << no_key;
  // The name comes from the label through KeySetting; the variable is set here, yet the adapter
  // still has no key.
  EXPECT_TRUE(Contains(no_key, "OPENAI_API_KEY")) << no_key;
  EXPECT_TRUE(HasPrefix(keyless->ChatStream(Context(), Ask()).error().message(), "openai adapter: api key 未配置"));
  // The health check has its own shorter message, without address or setting.
  EXPECT_EQ(keyless->HealthCheck(Context()).error().message(), "openai adapter: api key 未配置");

  // Another label without a base has no endpoint at all.
  auto nobase = NewOpenAIAdapter("qwen", kKey, "", {}, kFast);
  // The key is present, so Resolve passes its key check and fails on the empty base.
  auto r = nobase->Chat(Context(), Ask());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Contains(r.error().message(), "base url 未配置")) << r.error().message();

  // "openai" without a base goes to the public base setting.
  env.Set(kOpenAIPublicBaseEnv, svc.BaseURL());
  // The variable is set before the call, since OwnBase asks for the public base while resolving.
  auto pub = NewOpenAIAdapter("openai", kKey, "", {}, kFast);
  ASSERT_TRUE(pub->Chat(Context(), Ask()));
  EXPECT_EQ(svc.LastChat()->header.Get("Authorization"), std::string("Bearer ") + kKey);

  // The constructed key never goes to a per-call base elsewhere.
  FakeModelService other(ModelServiceKind::kOpenAI);
  other.OnChat(other.Success(Completion{.content = "ok"}));
  auto a = NewOpenAIAdapter("openai", kKey, svc.BaseURL(), {}, kFast);
  ChatRequest req = Ask();
  req.per_call_api_base = other.BaseURL();
  // No per-call key comes with the foreign base, so Resolve fails and the other service sees no
  // request at all.
  EXPECT_TRUE(HasPrefix(a->Chat(Context(), req).error().message(), "openai adapter: api key 未配置"));
  EXPECT_EQ(other.ChatHits(), 0);
  // With a key of its own the same call goes through, and the constructed key is not the one sent.
  req.per_call_api_key = "sk-call-key";
  ASSERT_TRUE(a->Chat(Context(), req));
  EXPECT_EQ(other.LastChat()->header.Get("Authorization"), "Bearer sk-call-key");
}

// Runs a whole stream with mixed reasoning, text, interleaved tool calls and usage, then two
// streams that lack parts of the usual ending.
TEST(OpenAIAdapter, StreamToolCallsReasoningAndUsage) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  auto a = NewOpenAIAdapter("", kKey, svc.BaseURL(), {}, kFast);
  // One event with both kinds of text; the reader splits it into a reasoning piece and a content
  // piece.
  Json both = Json::parse(
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"think","content":"Hel"},"finish_reason":null}]})");
  // The number 5 makes the one-pass decoding fail. The slow path then loses only the reasoning and
  // keeps "lo", which is why the text below is "Hello" and the reasoning just "think".
  Json bad_reasoning =
      Json::parse(R"({"choices":[{"index":0,"delta":{"reasoning_content":5,"content":"lo"},"finish_reason":null}]})");
  // The argument fragments arrive out of order, call 1 before call 0, so they can only be joined
  // correctly by index.
  svc.OnChat(StreamReply(OpenAIStream()
                             .Role()
                             .Raw("data: " + Dump(both) + "\n\n")
                             .Raw("data: " + Dump(bad_reasoning) + "\n\n")
                             .ToolCall(0, "call_a", "search", R"({"q":)")
                             .ToolCall(1, "call_b", "fetch", R"({"u":)")
                             .ToolArgs(1, R"("y"})")
                             .ToolArgs(0, R"("x"})")
                             .Finish("tool_calls")
                             .Usage(9, 4)
                             .Done()
                             .String()));
  auto rx = a->ChatStream(Context(), Ask());
  ASSERT_TRUE(rx) << rx.error().message();
  auto got = testing::ReadStream(*rx);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.content, "Hello");
  EXPECT_EQ(got.reasoning, "think");
  ASSERT_GE(got.providers.size(), 2u) << got.error.message();
  // The finish reason, the usage and the end marker together give a single done piece, sent once
  // reading has stopped.
  EXPECT_EQ(got.done_pieces, 1u);
  ASSERT_EQ(got.tool_calls.size(), 2u);
  EXPECT_EQ(got.tool_calls[0], (ToolCall{"call_a", "function", {"search", R"({"q":"x"})"}}));
  EXPECT_EQ(got.tool_calls[1], (ToolCall{"call_b", "function", {"fetch", R"({"u":"y"})"}}));
  ASSERT_TRUE(got.done_usage);
  // 9 prompt tokens plus 4 completion tokens.
  EXPECT_EQ(got.done_usage->total_tokens, 13);
  const Json body = svc.ChatBodies().back();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));

  // Without a usage chunk the last piece has none; without an end marker or
  // a finish reason it says the answer ended early.
  svc.OnChat(StreamReply(OpenAIStream().Text("a").Finish("stop").Done().String()));
  rx = a->ChatStream(Context(), Ask());
  got = testing::ReadStream(*rx);
  EXPECT_TRUE(got.error.ok());
  EXPECT_FALSE(got.usage);
  // There is neither a finish reason nor an end marker here, so the end of the body counts as cut
  // short; the usage read before it must survive.
  svc.OnChat(StreamReply(OpenAIStream().Text("a").Usage(1, 1).String()));
  rx = a->ChatStream(Context(), Ask());
  got = testing::ReadStream(*rx);
  EXPECT_TRUE(HasPrefix(got.error.message(), "openai adapter stream 提前结束")) << got.error.message();
  EXPECT_TRUE(got.done_usage) << "usage still attached";
}

TEST(OpenAIAdapter, CancelledStreamStopsReading) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  auto a = NewOpenAIAdapter("", kKey, svc.BaseURL(), {}, kFast);
  // The first event goes out at once and the others follow as a single chunk after 300 ms, which
  // leaves time to cancel in between.
  OpenAIStream s;
  s.Text("first").Text("second").Finish("stop").Usage(30, 5).Done();
  const auto& ev = s.Events();
  // The rest of the answer comes only after the caller has left, and is
  // never read: the model stops with the caller.
  std::vector<fixtures::Chunk> chunks{{ev[0], 0ms}};
  std::string rest;
  for (size_t i = 1; i < ev.size(); ++i) rest += ev[i];
  chunks.push_back({rest, 300ms});
  fixtures::Reply reply = StreamReply("");
  reply.chunks = chunks;
  svc.OnChat(reply);

  auto [ctx, cancel] = WithCancel(Context());
  auto rx = a->ChatStream(ctx, Ask());
  ASSERT_TRUE(rx);
  // Receiving one piece before the cancel proves that the stream is already running.
  auto first = rx->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "first");
  cancel();
  // The closing piece still arrives after the cancel because the reader sends it under the task's
  // context, not the caller's.
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  EXPECT_EQ(got.content, "") << "nothing is forwarded after the cancel";
  EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();
  // The usage was in the delayed chunk, and this stream has no estimate to fall back on.
  EXPECT_FALSE(got.done_usage) << "the usage after the cancel was never read";
}

TEST(OpenAIAdapter, HealthCheck) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  auto a = NewOpenAIAdapter("", kKey, svc.BaseURL(), {}, kFast);
  EXPECT_TRUE(a->HealthCheck(Context()));
  // The refusal echoes the key, as a service might, so the last check shows that it is kept out of
  // the error message.
  svc.OnModels(fixtures::JsonReply(401, Json{{"error", Json{{"message", std::string("bad key ") + kKey}}}}));
  auto st = a->HealthCheck(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().message(), "openai adapter healthcheck 失败: ")) << st.error().message();
  EXPECT_FALSE(Contains(st.error().message(), kKey));
}

}  // namespace
}  // namespace tovarin::llm
