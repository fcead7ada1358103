// The direct endpoint adapter against a loopback OpenAI-compatible endpoint
// whose address and key come from an in-memory registry: endpoint and
// ceiling rules, the clamped re-send, quota and arrears answers, usage
// estimates and the stream's endings.
#include "llm/direct_adapter.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/adapter_test_support.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::Completion;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

constexpr const char* kRowKey = "sk-row-key-direct-42";

// Each scenario gets its own rig, because hits, waits and log lines add up over its life and the
// tests compare exact counts. The adapter is declared last, so it is destroyed first, while the
// endpoint it talks to still exists.
struct Rig {
  FakeModelService ep{ModelServiceKind::kOpenAI};  // base ends in "/v1"
  std::shared_ptr<testing::MemoryRegistry> registry = std::make_shared<testing::MemoryRegistry>();
  std::shared_ptr<testing::RecordingClock> clock = std::make_shared<testing::RecordingClock>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::unique_ptr<DirectAdapter> adapter;

  Rig() {
    Row("m1", "deepseek");
    adapter = NewDirectAdapter(registry, logging::NewCaptureLogger(logs),
                               {.timeout = 5s, .connect_timeout = 2s, .clock = clock});
  }
  // A second call with the same name takes the place of the first row, which the ceiling test
  // relies on. Without a base the row points at the fake endpoint with an extra "/" added. An
  // empty base is a value of its own and gives a row with no address.
  void Row(std::string name, std::string provider, std::string key = kRowKey, bool enabled = true,
           std::optional<std::string> base = std::nullopt) {
    ModelRegistryEntry e;
    e.name = std::move(name);
    e.provider = std::move(provider);
    e.api_base = base.value_or(ep.BaseURL() + "/");
    e.api_key = std::move(key);
    e.enabled = enabled;
    e.routing_method = "direct";
    registry->Put(std::move(e));
  }
};

// A max_tokens of 0 stands for no limit, and the field is then left out of the request.
ChatRequest Ask(std::string model = "m1", int max_tokens = 0) {
  ChatRequest r;
  r.model = std::move(model);
  r.max_tokens = max_tokens;
  r.messages = {{.role = "user", .content = "hi"}};
  return r;
}

TEST(DirectAdapterRules, EndpointCeilingEstimatesAndQuota) {
  // Only a base that ends in "/v1" is taken as versioned: "/v2" still gets "/v1/chat/completions"
  // behind it. The last row shows that several trailing slashes go, not just one.
  const std::pair<std::string, std::string> endpoints[] = {
      {"http://h/v1/", "http://h/v1/chat/completions"},
      {"http://h/v2", "http://h/v2/v1/chat/completions"},
      {"http://h", "http://h/v1/chat/completions"},
      {"http://h//", "http://h/v1/chat/completions"},
  };
  for (const auto& [base, want] : endpoints) EXPECT_EQ(DirectAdapter::resolveEndpoint(base), want) << base;

  // Mixed text adds both counts: "你好世界abc" is 4 + 3/4 rounded up = 5. Five whitespace characters
  // give 1, not the 2 that a plain quarter count would, so blank text falls to the minimum.
  // Full-width punctuation counts with the other characters, not as Han.
  const std::pair<std::string, int64_t> texts[] = {
      {"", 0},
      {"  \n\t ", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"Hello world", 3},
      {"你好世界", 4},
      {"你好世界abc", 5},
      {"ひらがなカタカナ", 8},
      {"한국어", 3},
      {"。，", 1},
      {"\xff\xfe", 1},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(estimateTextTokens(text), want) << text;
  // 4 for the message plus 2 for its role and content makes 6. A message with nothing in it still
  // costs the 4, and an empty list costs nothing.
  EXPECT_EQ(estimateChatRequestTokens({{.role = "user", .content = "hi"}}), 6);
  EXPECT_EQ(estimateChatRequestTokens({{}}), 4);
  EXPECT_EQ(estimateChatRequestTokens({}), 0);

  ASSERT_TRUE(maxTokensRangeRe().ok());
  EXPECT_EQ(parseMaxTokensRangeLimit(R"({"error":{"message":"max_tokens should be [1, 4096]"}})"), 4096);
  EXPECT_EQ(parseMaxTokensRangeLimit("max_tokens should be [1, 0]"), 0);
  EXPECT_EQ(parseMaxTokensRangeLimit("max_tokens must be small"), 0);

  struct Quota {
    int status;
    std::string body;
    bool quota;
  };
  // 402 is enough by itself, even with an empty body. 403 counts only when the body names arrears
  // or a quota, in a code or in plain text, and letter case doesn't matter ("ArrEarAge"). Under
  // 429 and 400 the same kind of words do not make a quota error.
  const Quota quotas[] = {
      {402, "", true},
      {403, R"({"error":{"code":"ArrEarAge"}})", true},
      {403, R"({"error":{"code":"AllocationQuota.FreeTierOnly"}})", true},
      {403, R"({"error":{"message":"账户余额不足"}})", true},
      {403, "Your free quota is used up", true},
      {403, R"({"error":{"code":"insufficient_user_quota"}})", true},
      {403, R"({"error":{"code":"forbidden"}})", false},
      {429, R"({"error":{"code":"insufficient_quota"}})", false},
      {400, "欠费", false},
  };
  for (const auto& q : quotas) {
    const Error e = directQuotaError(q.status, q.body);
    EXPECT_EQ(!e.ok(), q.quota) << q.status << " " << q.body;
    if (!e.ok()) {
      EXPECT_TRUE(IsError(e, chat::ErrQuotaExhausted()));
      EXPECT_EQ(e.message(), "直连模型配额不足，请更换模型或充值算力点: llm quota exhausted");
    }
  }
}

TEST(DirectAdapter, PlainAnswerRequestAndCeilings) {
  struct Case {
    std::string provider;
    int max_tokens;
    std::optional<int> sent;
  };
  // The limit sent is the smaller of the request's and the provider's ceiling: 100000 becomes 8192
  // for deepseek and 65536 for openai, while 100 stays 100. An unknown provider gets the 8192
  // ceiling too.
  const Case cases[] = {
      {"deepseek", 100000, 8192}, {"unknown-provider", 100000, 8192}, {"openai", 100000, 65536},
      {"deepseek", 100, 100},     {"deepseek", 0, std::nullopt},
  };
  Rig rig;
  Completion c{.model = "served", .content = "answer"};
  c.prompt_tokens = 9;
  c.completion_tokens = 2;
  rig.ep.OnChat(rig.ep.Success(c));
  for (const auto& k : cases) {
    // Changing the provider under one adapter works only because the row is looked up anew for
    // each call. An adapter that kept the first row would fail at the third case, still sending
    // 8192.
    rig.Row("m1", k.provider);
    ChatRequest req = Ask("m1", k.max_tokens);
    req.temperature = 0.5f;
    req.source = "session:x";
    auto resp = rig.adapter->Chat(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->model, "served");
    EXPECT_EQ(resp->provider, "direct");
    EXPECT_EQ(resp->input_tokens, 9);
    const Json body = rig.ep.ChatBodies().back();
    if (k.sent) {
      EXPECT_EQ(body["max_tokens"], *k.sent) << k.provider;
    } else {
      EXPECT_FALSE(body.contains("max_tokens"));
    }
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("stream_options"));
  }
  auto sent = rig.ep.LastChat();
  EXPECT_EQ(sent->path, "/v1/chat/completions");
  EXPECT_EQ(sent->header.Get("Authorization"), std::string("Bearer ") + kRowKey);
  EXPECT_TRUE(rig.logs->Find({"usage 为 0"}).empty());
}

TEST(DirectAdapter, UsageNamesAndEstimates) {
  Rig rig;
  // Usage may come as input_tokens and output_tokens; these names have to be read too, or this
  // answer would fall back to the estimate.
  rig.ep.OnChat(fixtures::JsonReply(
      200, Json{{"model", "m"},
                {"choices", Json::array({Json{{"message", Json{{"content", "ok"}}}, {"finish_reason", "stop"}}})},
                {"usage", Json{{"input_tokens", 10}, {"output_tokens", 5}}}}));
  auto resp = rig.adapter->Chat(Context(), Ask());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->input_tokens, 10);
  EXPECT_EQ(resp->output_tokens, 5);
  EXPECT_TRUE(rig.logs->Find({"usage 为 0"}).empty());

  // With no usage object both sides are estimated: 6 for the request, as in the rules test, and 4
  // for the four Han characters of the answer. The one log line belongs to this answer.
  rig.ep.OnChat(fixtures::JsonReply(
      200, Json{{"model", "m"}, {"choices", Json::array({Json{{"message", Json{{"content", "你好世界"}}}}})}}));
  resp = rig.adapter->Chat(Context(), Ask());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->input_tokens, 6);
  EXPECT_EQ(resp->output_tokens, 4);
  EXPECT_EQ(rig.logs->Find({"usage 为 0", "\"prompt_est\":6"}).size(), 1u);
}

TEST(DirectAdapter, ClampedResendAndRetries) {
  const std::string range = R"({"error":{"message":"max_tokens should be [1, 4096]"}})";
  {
    // 400 with a range: one re-send with the bound after the 2 s wait.
    Rig rig;
    rig.Row("m1", "openai");
    rig.ep.OnChatSequence({fixtures::JsonReply(400, Json::parse(range)), rig.ep.Success(Completion{.content = "ok"})});
    auto resp = rig.adapter->Chat(Context(), Ask("m1", 8192));
    ASSERT_TRUE(resp) << resp.error().message();
    auto bodies = rig.ep.ChatBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["max_tokens"], 8192);
    EXPECT_EQ(bodies[1]["max_tokens"], 4096);
    EXPECT_EQ(rig.clock->Waits(), std::vector<Duration>{2s});
  }
  {
    // The re-send refused again is reported; no second re-send.
    Rig rig;
    rig.Row("m1", "openai");
    rig.ep.OnChat(fixtures::JsonReply(400, Json::parse(range)));
    auto resp = rig.adapter->Chat(Context(), Ask("m1", 8192));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(HasPrefix(resp.error().message(), "direct adapter: HTTP 400: ")) << resp.error().message();
    EXPECT_EQ(HTTPStatusOf(resp.error()), 400);
    EXPECT_EQ(rig.ep.ChatHits(), 2);
  }
  for (int max_tokens : {4096, 0}) {
    // A bound not below the limit, or no limit: no re-send.
    Rig rig;
    rig.ep.OnChat(fixtures::JsonReply(400, Json::parse(range)));
    ASSERT_FALSE(rig.adapter->Chat(Context(), Ask("m1", max_tokens)));
    EXPECT_EQ(rig.ep.ChatHits(), 1) << max_tokens;
  }
  {
    // Three attempts have two gaps, and the gap doubles from 2 s to 4 s; no wait follows the last
    // failure. The final error wraps the last attempt's, so its 503 can still be read through
    // HTTPStatusOf.
    Rig rig;
    rig.ep.OnChat(rig.ep.ServerError(503));
    auto resp = rig.adapter->Chat(Context(), Ask());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "direct adapter: 重试 3 次后仍失败: direct adapter: 服务端错误 503");
    EXPECT_EQ(rig.clock->Waits(), (std::vector<Duration>{2s, 4s}));
    EXPECT_EQ(HTTPStatusOf(resp.error()), 503);
  }
  {
    // A 429 naming a quota code is no quota error and no retry.
    Rig rig;
    rig.ep.OnChat(rig.ep.Error(429, "You exceeded your current quota", "insufficient_quota"));
    auto resp = rig.adapter->Chat(Context(), Ask());
    ASSERT_FALSE(resp);
    EXPECT_FALSE(IsError(resp.error(), chat::ErrQuotaExhausted()));
    EXPECT_TRUE(HasPrefix(resp.error().message(), "direct adapter: HTTP 429: "));
    EXPECT_EQ(rig.ep.ChatHits(), 1);
  }
  {
    Rig rig;
    rig.ep.OnChat(rig.ep.Error(403, "Access denied for arrears", "Arrearage"));
    auto plain = rig.adapter->Chat(Context(), Ask());
    auto stream = rig.adapter->ChatStream(Context(), Ask());
    EXPECT_TRUE(IsError(plain.error(), chat::ErrQuotaExhausted()));
    EXPECT_TRUE(IsError(stream.error(), chat::ErrQuotaExhausted()));
  }
}

// The stream path lowers the limit before it hands out a receiver, so the reader sees only the
// second answer. Unlike the plain call, it re-sends without a wait: Waits() is empty here and
// holds 2 s there.
TEST(DirectAdapter, StreamClampedResend) {
  Rig rig;
  rig.Row("m1", "openai");
  rig.ep.OnChatSequence({fixtures::JsonReply(400, Json{{"error", Json{{"message", "max_tokens should be [1, 2048]"}}}}),
                         StreamReply(OpenAIStream().Text("ok").Finish("stop").Usage(1, 1).Done().String())});
  auto rx = rig.adapter->ChatStream(Context(), Ask("m1", 8000));
  ASSERT_TRUE(rx) << rx.error().message();
  auto got = testing::ReadStream(*rx);
  EXPECT_EQ(got.content, "ok");
  auto bodies = rig.ep.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["max_tokens"], 2048);
  EXPECT_TRUE(rig.clock->Waits().empty());
  EXPECT_EQ(rig.logs->Find({"Direct ChatStream max_tokens 越界"}).size(), 1u);
}

TEST(DirectAdapter, ResolutionAndKeys) {
  Rig rig;
  rig.ep.OnChat(rig.ep.Success(Completion{.content = "ok"}));
  FakeModelService other(ModelServiceKind::kOpenAI);
  other.OnChat(other.Success(Completion{.content = "ok"}));

  // A base and key given with the call don't make up for a missing row: an unregistered name is
  // refused even though the call itself says where to go.
  ChatRequest unknown = Ask("nope");
  unknown.per_call_api_base = other.BaseURL();
  unknown.per_call_api_key = "k";
  auto r = rig.adapter->Chat(Context(), unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "direct adapter: 模型 nope 未在 model_registry 中注册");

  rig.Row("off", "deepseek", kRowKey, false);
  r = rig.adapter->Chat(Context(), Ask("off"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Contains(r.error().message(), "off 已停用")) << r.error().message();

  rig.Row("nobase", "deepseek", kRowKey, true, "");
  r = rig.adapter->Chat(Context(), Ask("nobase"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "direct adapter: 模型 nobase 的 api_base 为空");
  ChatRequest with_base = Ask("nobase");
  with_base.per_call_api_base = other.BaseURL();
  EXPECT_TRUE(rig.adapter->Chat(Context(), with_base));
  // The row's key belonged to no address, so it goes to none.
  EXPECT_FALSE(other.LastChat()->header.Has("Authorization"));

  // Here the row has both an address and a key, but the call goes to a different address, so the
  // key stays behind. Sending it would hand one service's key to another.
  ChatRequest elsewhere = Ask("m1");
  elsewhere.per_call_api_base = other.BaseURL();
  ASSERT_TRUE(rig.adapter->Chat(Context(), elsewhere));
  EXPECT_FALSE(other.LastChat()->header.Has("Authorization"));

  // An empty key means no Authorization header at all, rather than "Bearer " with nothing after
  // it.
  rig.Row("keyless", "deepseek", "");
  ASSERT_TRUE(rig.adapter->Chat(Context(), Ask("keyless")));
  EXPECT_FALSE(rig.ep.LastChat()->header.Has("Authorization"));

  EXPECT_EQ(rig.adapter->Chat(Context(), Ask("")).error().message(), "direct adapter: req.Model 为空");
  auto none = NewDirectAdapter(nullptr);
  EXPECT_EQ(none->Chat(Context(), Ask()).error().message(), "direct adapter: registry 未注入");
  rig.registry->FailLookups(Error::New("disk I/O error"));
  EXPECT_EQ(rig.adapter->Chat(Context(), Ask()).error().message(),
            "direct adapter: 查询 model_registry 失败 (model=m1): disk I/O error");
}

TEST(DirectAdapter, StreamPiecesAndEndings) {
  {
    Rig rig;
    // Text inside the think tags and the separate reasoning piece join into "rdeep", "an" and
    // "swer" join around the tool call, and the two argument pieces form one JSON text. The "X"
    // sent through DataNoSpace must not show up in the content.
    rig.ep.OnChat(
        StreamReply(OpenAIStream()
                        .DataNoSpace(Json{{"choices", Json::array({Json{{"delta", Json{{"content", "X"}}}}})}})
                        .Text("<think>r</think>")
                        .Text("an")
                        .Reasoning("deep")
                        .ToolCall(0, "call_1", "search", R"({"q":)")
                        .ToolArgs(0, R"("x"})")
                        .Text("swer")
                        .Finish("tool_calls")
                        .UsageAlt(12, 4)
                        .Done()
                        .String()));
    auto rx = rig.adapter->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx);
    auto got = testing::ReadStream(*rx);
    EXPECT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_EQ(got.content, "answer");
    EXPECT_EQ(got.reasoning, "rdeep");
    ASSERT_EQ(got.tool_calls.size(), 1u);
    EXPECT_EQ(got.tool_calls[0], (ToolCall{"call_1", "function", {"search", R"({"q":"x"})"}}));
    ASSERT_TRUE(got.done_usage);
    EXPECT_EQ(*got.done_usage, (TokenUsageInfo{.prompt_tokens = 12, .completion_tokens = 4, .total_tokens = 16}));
    EXPECT_EQ(rig.ep.LastChat()->header.Get("Accept-Encoding"), "identity");
  }
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
    bool estimated;
  };
  // A finish reason is enough for a normal end, even when [DONE] doesn't come. With neither, the
  // answer may have been cut short, so the stream ends in an error.
  const Case cases[] = {
      {"[DONE] without usage", OpenAIStream().Text("hello world").Finish("stop").Done().String(), "", true},
      {"finish reason, no [DONE], usage", OpenAIStream().Text("x").Finish("stop").Usage(5, 1).String(), "", false},
      {"no finish reason, no [DONE]", OpenAIStream().Text("hello").String(), "direct adapter: 流式响应提前结束", true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ep.OnChat(StreamReply(c.stream));
    auto rx = rig.adapter->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx) << c.name;
    auto got = testing::ReadStream(*rx);
    if (c.error.empty()) {
      EXPECT_TRUE(got.error.ok()) << c.name << ": " << got.error.message();
    } else {
      EXPECT_TRUE(HasPrefix(got.error.message(), c.error)) << c.name << ": " << got.error.message();
    }
    // Usage is required in the failing case too, so a broken answer still has its tokens counted.
    // The estimated prompt side is the 6 that Ask() comes to.
    ASSERT_TRUE(got.usage) << c.name;
    EXPECT_EQ(got.usage->estimated, c.estimated) << c.name;
    if (c.estimated) {
      EXPECT_EQ(got.usage->prompt_tokens, 6) << c.name;
    }
  }
  {
    // The body is the same piece twice, cut after the first copy, and the connection closes after
    // one part. So "part" arrives once, and the error is a failed read, not the early end of the
    // case above.
    Rig rig;
    const std::string head = OpenAIStream().Text("part").String();
    rig.ep.OnChat(StreamReply(head + head, {.cuts = {head.size()}, .close_after = 1}));
    auto rx = rig.adapter->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx);
    auto got = testing::ReadStream(*rx);
    EXPECT_EQ(got.content, "part");
    EXPECT_TRUE(HasPrefix(got.error.message(), "direct adapter: 流式读取失败: ")) << got.error.message();
  }
}

TEST(DirectAdapter, CancelledStreamStopsAndLookupIgnoresTheCall) {
  Rig rig;
  // The endpoint sends one piece and then stays open, so only the cancel can end this stream.
  // Receiving once first makes sure that it is running when the cancel comes.
  rig.ep.OnChat(StreamReply(OpenAIStream().Text("first").String(), {.never_finish = true}));
  auto [ctx, cancel] = WithCancel(Context());
  auto rx = rig.adapter->ChatStream(ctx, Ask());
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rx->Receive());
  cancel();
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();

  // A call whose context already ended still resolves its model; it fails
  // at the request with the context's error.
  auto r = rig.adapter->Chat(ctx, Ask());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrCanceled())) << r.error().message();
}

}  // namespace
}  // namespace tovarin::llm
