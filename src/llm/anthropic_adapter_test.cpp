// The Anthropic adapter against a loopback Messages service: headers and
// cache marks, the message conversion, streamed tool use and usage, error
// events, early ends, a cancelled call reading on, and the probe.
#include "llm/anthropic_adapter.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/endpoints.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::AnthropicMessage;
using fixtures::AnthropicStream;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::StreamReply;

constexpr const char* kKey = "sk-ant-constructed-key";
const AdapterHTTPOptions kFast{.timeout = 5s, .connect_timeout = 2s};

// Caching as the variable says, for one test.
class CacheSetting {
 public:
  explicit CacheSetting(std::optional<std::string> value) {
    env_.emplace("TOVARIN_ANTHROPIC_CACHE", std::move(value));
    detail::ReloadAnthropicCacheSetting();
  }
  ~CacheSetting() {
    env_.reset();
    detail::ReloadAnthropicCacheSetting();
  }

 private:
  std::optional<ScopedEnv> env_;
};

ChatRequest Ask() {
  ChatRequest r;
  r.messages = {{.role = "user", .content = "hi"}};
  return r;
}

Json Mark() { return Json{{"type", "ephemeral"}, {"ttl", "5m"}}; }

TEST(AnthropicAdapter, HeadersCachingAndLimits) {
  struct Case {
    std::optional<std::string> cache;
    bool cached;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"false", true}, Case{"0", false}}) {
    CacheSetting setting(c.cache);
    FakeModelService svc(ModelServiceKind::kAnthropic);
    svc.OnChat(svc.Success(AnthropicMessage{.content = Json::array({fixtures::AnthropicText("ok")})}));
    auto logs = std::make_shared<logging::LogCapture>();
    auto a = NewAnthropicAdapter(kKey, svc.BaseURL(), logging::NewCaptureLogger(logs), kFast);
    ChatRequest req = Ask();
    req.max_tokens = 200000;
    req.messages.insert(req.messages.begin(), ChatMessage{.role = "system", .content = "sys"});
    ASSERT_TRUE(a->Chat(Context(), req));
    auto sent = svc.LastChat();
    EXPECT_EQ(sent->header.Get("X-Api-Key"), kKey);
    EXPECT_FALSE(sent->header.Has("Authorization"));
    EXPECT_EQ(sent->header.Get("anthropic-version"), kAnthropicVersion);
    EXPECT_EQ(sent->header.Has("anthropic-beta"), c.cached);
    const Json& body = *sent->json;
    EXPECT_EQ(body["model"], "claude-3-haiku");
    EXPECT_EQ(body["max_tokens"], 131072);
    EXPECT_EQ(body["system"][0].contains("cache_control"), c.cached);
    EXPECT_FALSE(body.contains("thinking"));
    EXPECT_FALSE(Contains(sent->body, "cache_control") && !c.cached);
    EXPECT_EQ(logs->Find({"max_tokens 超限", "\"requested\":200000", "\"capped\":131072"}).size(), 1u);

    req.max_tokens = 0;
    ASSERT_TRUE(a->Chat(Context(), req));
    EXPECT_EQ((*svc.LastChat()->json)["max_tokens"], 1024);
  }
}

TEST(AnthropicAdapter, MessageConversionAndMarks) {
  CacheSetting setting(std::nullopt);
  // Three flagged system messages: all but the last carry the mark.
  std::vector<ChatMessage> sys = {{.role = "system", .content = "a", .cache_control = true},
                                  {.role = "system", .content = "b", .cache_control = true},
                                  {.role = "system", .content = "c", .cache_control = true},
                                  {.role = "system", .content = ""}};
  Json blocks = detail::AnthropicSystemJSON(sys);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["cache_control"], Mark());
  EXPECT_EQ(blocks[1]["cache_control"], Mark());
  EXPECT_FALSE(blocks[2].contains("cache_control"));
  EXPECT_EQ(detail::AnthropicSystemJSON({{.role = "system", .content = "one"}})[0]["cache_control"], Mark());

  // user, assistant, user, assistant, user: only the middle user is marked.
  std::vector<ChatMessage> turns = {{.role = "user", .content = "u1"},
                                    {.role = "assistant", .content = "a1"},
                                    {.role = "user", .content = "u2"},
                                    {.role = "assistant", .content = "a2"},
                                    {.role = "user", .content = "u3"}};
  Json msgs = detail::AnthropicMessagesJSON(turns);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["content"][0].contains("cache_control"), i == 2) << i;
  }

  // A tool loop: results stay unmarked; tool calls carry their input.
  ChatMessage use1{.role = "assistant"};
  use1.tool_calls = {ToolCall{"t1", "function", {"search", ""}}};
  ChatMessage use2{.role = "assistant", .content = "checking"};
  use2.tool_calls = {ToolCall{"t2", "function", {"fetch", R"({"u":"x"})"}}, ToolCall{"t3", "function", {"f", "null"}}};
  std::vector<ChatMessage> loop = {{.role = "user", .content = "go"},
                                   use1,
                                   {.role = "tool", .content = "r1", .tool_call_id = "t1"},
                                   use2,
                                   {.role = "tool", .content = "r2", .tool_call_id = "t2"},
                                   {.role = "developer", .content = "d"}};
  msgs = detail::AnthropicMessagesJSON(loop);
  EXPECT_EQ(msgs[1]["content"][0], Json::parse(R"({"type":"tool_use","id":"t1","name":"search","input":{}})"));
  EXPECT_EQ(msgs[2], Json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
      "is_error":false,"content":[{"type":"text","text":"r1"}]}]})"));
  EXPECT_EQ(msgs[3]["content"][0], Json::parse(R"({"type":"text","text":"checking"})"));
  EXPECT_EQ(msgs[3]["content"][1]["input"], Json::parse(R"({"u":"x"})"));
  EXPECT_EQ(msgs[3]["content"][2]["input"], Json::object());
  EXPECT_EQ(msgs[5]["role"], "user");
}

TEST(AnthropicAdapter, BearerHostsAndKeyScoping) {
  CacheSetting setting(std::nullopt);
  FakeModelService pub(ModelServiceKind::kAnthropic);
  FakeModelService bearer(ModelServiceKind::kAnthropic);
  for (auto* s : {&pub, &bearer}) s->OnChat(s->Success(AnthropicMessage{.content = Json::array()}));
  ScopedEnv env(kAnthropicBearerHostsEnv, "127.0.0.1:" + std::to_string(bearer.server().Port()));
  ScopedEnv public_base(kAnthropicPublicBaseEnv, pub.BaseURL());
  auto a = NewAnthropicAdapter(kKey, "", {}, kFast);

  ASSERT_TRUE(a->Chat(Context(), Ask()));
  EXPECT_EQ(pub.LastChat()->header.Get("X-Api-Key"), kKey);

  // The constructed key stays with the public base; a call to the bearer
  // host brings its own key and gets the bearer header and thinking.
  ChatRequest req = Ask();
  req.per_call_api_base = bearer.BaseURL();
  const std::string no_key = a->Chat(Context(), req).error().message();
  EXPECT_TRUE(HasPrefix(no_key, "anthropic adapter: api key 未配置：地址 " + bearer.BaseURL())) << no_key;
  EXPECT_TRUE(Contains(no_key, "ANTHROPIC_API_KEY")) << no_key;
  EXPECT_EQ(bearer.ChatHits(), 0);
  req.per_call_api_key = "call-key-123";
  ASSERT_TRUE(a->Chat(Context(), req));
  auto sent = bearer.LastChat();
  EXPECT_EQ(sent->header.Get("Authorization"), "Bearer call-key-123");
  EXPECT_FALSE(sent->header.Has("X-Api-Key"));
  EXPECT_EQ((*sent->json)["thinking"], Json({{"type", "enabled"}}));

  // Only the parsed host counts, never the host's name elsewhere in the address.
  ScopedEnv listed(kAnthropicBearerHostsEnv, "api.minimaxi.com, 127.0.0.1:9");
  const std::pair<const char*, bool> bases[] = {
      {"https://api.minimaxi.com/anthropic", true},  {"https://eu.api.minimaxi.com", true},
      {"http://127.0.0.1:9/x", true},                {"http://127.0.0.1:10/x", false},
      {"https://evil.com/api.minimaxi.com", false},  {"https://api.minimaxi.com.evil.io", false},
      {"https://evil.com?h=api.minimaxi.com", false}, {"https://api.minimaxi.com@evil.com", false},
      {"", false},
  };
  for (const auto& [base, want] : bases) EXPECT_EQ(detail::IsBearerAuthBase(base), want) << base;

  auto keyless = NewAnthropicAdapter("", pub.BaseURL(), {}, kFast);
  EXPECT_TRUE(HasPrefix(keyless->ChatStream(Context(), Ask()).error().message(), "anthropic adapter: api key 未配置"));
  EXPECT_EQ(keyless->HealthCheck(Context()).error().message(), "anthropic adapter: api key 未配置");
}

TEST(AnthropicAdapter, PlainAnswerAndRefusals) {
  CacheSetting setting(std::nullopt);
  FakeModelService svc(ModelServiceKind::kAnthropic);
  AnthropicMessage m{
      .model = "", .stop_reason = "tool_use", .input_tokens = 12, .output_tokens = 3, .cache_read_input_tokens = 8};
  m.content =
      Json::array({fixtures::AnthropicThinking("hmm"), fixtures::AnthropicText("a"),
                   fixtures::AnthropicToolUse("tu1", "search", Json{{"q", "x"}}), fixtures::AnthropicText("b")});
  svc.OnChat(svc.Success(m));
  auto a = NewAnthropicAdapter(kKey, svc.BaseURL(), {}, kFast);
  auto resp = a->Chat(Context(), Ask());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content, "ab");
  EXPECT_EQ(resp->model, "claude-3-haiku");
  EXPECT_EQ(resp->finish_reason, "tool_use");
  EXPECT_EQ(resp->cache_read_tokens, 8);
  ASSERT_EQ(resp->tool_calls.size(), 1u);
  EXPECT_EQ(resp->tool_calls[0], (ToolCall{"tu1", "function", {"search", R"({"q":"x"})"}}));

  svc.OnChat(svc.Error(529, "Overloaded", "", "overloaded_error"));
  auto plain = a->Chat(Context(), Ask());
  auto stream = a->ChatStream(Context(), Ask());
  ASSERT_FALSE(plain);
  ASSERT_FALSE(stream);
  for (const Error& e : {plain.error(), stream.error()}) {
    EXPECT_TRUE(HasPrefix(e.message(), "anthropic adapter 调用失败: HTTP 529: ")) << e.message();
    EXPECT_EQ(HTTPStatusOf(e), 529);
  }
}

TEST(AnthropicAdapter, StreamsAndTheirEndings) {
  CacheSetting setting(std::nullopt);
  FakeModelService svc(ModelServiceKind::kAnthropic);
  auto a = NewAnthropicAdapter(kKey, svc.BaseURL(), {}, kFast);
  AnthropicStream whole;
  whole.MessageStart(40, 6)
      .Ping()
      .ThinkingBlock(0, {"let me ", "see"})
      .TextBlock(1, {"Hel", "lo"})
      .BlockStart(2, Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "search"}, {"input", Json::object()}})
      .BlockStart(3, Json{{"type", "tool_use"}, {"id", "t2"}, {"name", "noargs"}, {"input", Json::object()}})
      .BlockDelta(2, Json{{"type", "input_json_delta"}, {"partial_json", R"({"q":)"}})
      .BlockDelta(2, Json{{"type", "input_json_delta"}, {"partial_json", R"("x"})"}})
      .MessageDelta("tool_use", 9)
      .MessageStop();
  svc.OnChat(StreamReply(whole.String(), {.cuts = {17, 301}}));
  auto rx = a->ChatStream(Context(), Ask());
  ASSERT_TRUE(rx) << rx.error().message();
  auto got = testing::ReadStream(*rx);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.content, "Hello");
  EXPECT_EQ(got.reasoning, "let me see");
  EXPECT_EQ(got.done_pieces, 1u);
  ASSERT_EQ(got.tool_calls.size(), 2u);
  EXPECT_EQ(got.tool_calls[0], (ToolCall{"t1", "function", {"search", R"({"q":"x"})"}}));
  EXPECT_EQ(got.tool_calls[1], (ToolCall{"t2", "function", {"noargs", "{}"}}));
  ASSERT_TRUE(got.done_usage);
  EXPECT_EQ(*got.done_usage,
            (TokenUsageInfo{.prompt_tokens = 40, .completion_tokens = 9, .total_tokens = 49, .cache_read_tokens = 6}));
  EXPECT_EQ((*svc.LastChat()->json)["stream"], true);

  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // prefix; "" : none
    bool usage;
  };
  const Case cases[] = {
      {"no message_delta", AnthropicStream().MessageStart(5).TextBlock(0, {"x"}).MessageStop().String(), "", true},
      {"error event after usage",
       AnthropicStream().MessageStart(5).TextBlock(0, {"x"}).Error("overloaded_error", "Overloaded").String(),
       "anthropic adapter stream error: overloaded_error: Overloaded", true},
      {"error event first", AnthropicStream().Error("api_error", "boom").String(), "anthropic adapter stream error",
       false},
      {"stop reason, closed without message_stop",
       AnthropicStream().MessageStart(5).TextBlock(0, {"x"}).MessageDelta("end_turn", 2).String(), "", true},
      {"closed without stop reason", AnthropicStream().MessageStart(5).TextBlock(0, {"x"}).String(),
       "anthropic adapter stream 提前结束", true},
  };
  for (const auto& c : cases) {
    svc.OnChat(StreamReply(c.stream));
    rx = a->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx) << c.name;
    got = testing::ReadStream(*rx);
    ASSERT_TRUE(got.closed) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error.ok()) << c.name << ": " << got.error.message();
    } else {
      EXPECT_TRUE(HasPrefix(got.error.message(), c.error)) << c.name << ": " << got.error.message();
    }
    EXPECT_EQ(got.done_usage.has_value(), c.usage) << c.name;
  }
  // No message_delta: the total stays 0.
  svc.OnChat(StreamReply(cases[0].stream));
  rx = a->ChatStream(Context(), Ask());
  got = testing::ReadStream(*rx);
  EXPECT_EQ(got.done_usage->total_tokens, 0);
}

TEST(AnthropicAdapter, CancelledStreamStopsWithUsageSoFar) {
  CacheSetting setting(std::nullopt);
  FakeModelService svc(ModelServiceKind::kAnthropic);
  auto a = NewAnthropicAdapter(kKey, svc.BaseURL(), {}, kFast);
  AnthropicStream s;
  s.MessageStart(21).TextBlock(0, {"first", "second"}).MessageDelta("end_turn", 4).MessageStop();
  const auto& ev = s.Events();
  // message_start, block start, first delta at once; the rest after a pause.
  fixtures::Reply reply = StreamReply("");
  reply.chunks = {{ev[0] + ev[1] + ev[2], 0ms}};
  std::string rest;
  for (size_t i = 3; i < ev.size(); ++i) rest += ev[i];
  reply.chunks.push_back({rest, 300ms});
  svc.OnChat(reply);

  auto [ctx, cancel] = WithCancel(Context());
  auto rx = a->ChatStream(ctx, Ask());
  ASSERT_TRUE(rx);
  auto first = rx->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "first");
  cancel();
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  EXPECT_EQ(got.content, "");
  EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();
  // The read stopped with the caller: only message_start's count was seen.
  ASSERT_TRUE(got.done_usage);
  EXPECT_EQ(got.done_usage->prompt_tokens, 21);
  EXPECT_EQ(got.done_usage->completion_tokens, 0);
}

TEST(AnthropicAdapter, HealthCheck) {
  CacheSetting setting(std::nullopt);
  FakeModelService svc(ModelServiceKind::kAnthropic);
  auto a = NewAnthropicAdapter(kKey, svc.BaseURL(), {}, kFast);
  svc.OnChat(svc.Success(AnthropicMessage{.content = Json::array()}));
  EXPECT_TRUE(a->HealthCheck(Context()));
  const Json probe = *svc.LastChat()->json;
  EXPECT_EQ(probe["max_tokens"], 1);
  EXPECT_EQ(probe["messages"][0]["content"][0]["text"], "ping");
  EXPECT_FALSE(svc.LastChat()->header.Has("anthropic-beta"));

  svc.OnChat(svc.Error(401, "invalid x-api-key", "", "authentication_error"));
  EXPECT_TRUE(a->HealthCheck(Context())) << "the service answered";
  svc.OnChat(svc.Error(503, "unavailable", "", "api_error"));
  auto st = a->HealthCheck(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().message(), "anthropic adapter healthcheck 失败: ")) << st.error().message();
}

}  // namespace
}  // namespace tovarin::llm
