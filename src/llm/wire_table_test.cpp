// One table of wire cases run against every streaming adapter over its
// loopback fake: the gateway, direct, DashScope and OpenAI adapters read the
// OpenAI-style stream through one reader, the Anthropic adapter its own
// event form. Each case states what a caller must see.
#include <gtest/gtest.h>

#include <functional>

#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "llm/adapter_test_support.hpp"
#include "llm/anthropic_adapter.hpp"
#include "llm/direct_adapter.hpp"
#include "llm/model_router.hpp"
#include "llm/newapi_adapter.hpp"
#include "llm/openai_adapter.hpp"
#include "llm/providers_env.hpp"
#include "llm/testing.hpp"
#include "net/client.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::AnthropicStream;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

// The 503 case puts this key into the answer's body, and Check then searches the error message for
// it, so it must be a text that would not turn up by chance.
constexpr const char* kKey = "sk-wire-table-key-0001";
// The fakes are real loopback servers, so these limits run in real time and keep a hanging adapter
// from stalling the tests.
const AdapterHTTPOptions kFast{.timeout = 5s, .connect_timeout = 2s};

// The model name must match the entry that Direct() puts in its registry.
ChatRequest Ask() {
  ChatRequest r;
  r.model = "m1";
  r.messages = {{.role = "user", .content = "hi"}};
  return r;
}

// One adapter over its fake; open() starts a stream of Ask().
struct Subject {
  // Shown in failure traces, and compared with "anthropic" in the last test to choose the event
  // form.
  std::string name;
  // Held by pointer, so the fake stays at one address when a Subject is moved into a vector.
  // Declared before open and keep, it is destroyed after them, so the adapter goes away before its
  // server.
  std::unique_ptr<FakeModelService> svc;
  std::function<Result<StreamReceiver>(const Context&)> open;
  // Typed as void because the adapters have different classes. The shared pointer still destroys
  // the real type.
  std::shared_ptr<void> keep;  // the adapter
};

Subject NewAPI() {
  Subject s{"newapi", std::make_unique<FakeModelService>(ModelServiceKind::kNewAPI), {}, {}};
  std::shared_ptr<NewAPIAdapter> a = NewNewAPIAdapter(NewAPIConfig{.BaseURL = s.svc->BaseURL()}, {}, kFast);
  a->SetUserKey(kKey);
  s.open = [a](const Context& ctx) { return a->ChatStream(ctx, Ask()); };
  s.keep = a;
  return s;
}

// This adapter is given no address or key directly. Both come from the registry entry for the
// requested model, which is why the entry has to be complete before the first call.
Subject Direct() {
  Subject s{"direct", std::make_unique<FakeModelService>(ModelServiceKind::kOpenAI), {}, {}};
  auto reg = std::make_shared<testing::MemoryRegistry>();
  ModelRegistryEntry e;
  e.name = "m1";
  e.provider = "deepseek";
  e.api_base = s.svc->BaseURL();
  e.api_key = kKey;
  e.enabled = true;
  e.routing_method = "direct";
  reg->Put(e);
  std::shared_ptr<DirectAdapter> a = NewDirectAdapter(reg, {}, kFast);
  s.open = [a](const Context& ctx) { return a->ChatStream(ctx, Ask()); };
  s.keep = a;
  return s;
}

// Two layers here: the client knows the service's address, and the provider around it is what
// offers ChatStream.
Subject DashScope() {
  Subject s{"dashscope", std::make_unique<FakeModelService>(ModelServiceKind::kDashScope), {}, {}};
  auto client = std::make_shared<DashScopeLLMClient>(kKey, s.svc->BaseURL(), logging::Logger{}, kFast);
  auto p = std::make_shared<dashScopeProvider>(client, kKey, logging::Logger{});
  s.open = [p](const Context& ctx) { return p->ChatStream(ctx, Ask()); };
  s.keep = p;
  return s;
}

Subject OpenAI() {
  Subject s{"openai", std::make_unique<FakeModelService>(ModelServiceKind::kOpenAI), {}, {}};
  std::shared_ptr<OpenAIAdapter> a = NewOpenAIAdapter("", kKey, s.svc->BaseURL(), {}, kFast);
  s.open = [a](const Context& ctx) { return a->ChatStream(ctx, Ask()); };
  s.keep = a;
  return s;
}

Subject Anthropic() {
  Subject s{"anthropic", std::make_unique<FakeModelService>(ModelServiceKind::kAnthropic), {}, {}};
  std::shared_ptr<AnthropicAdapter> a = NewAnthropicAdapter(kKey, s.svc->BaseURL(), {}, kFast);
  s.open = [a](const Context& ctx) { return a->ChatStream(ctx, Ask()); };
  s.keep = a;
  return s;
}

// A Subject can only be moved because it owns its fake, so the vector is filled by push_back and
// not from an initializer list, which would copy.
std::vector<Subject> OpenAIStyle() {
  std::vector<Subject> out;
  out.push_back(NewAPI());
  out.push_back(Direct());
  out.push_back(DashScope());
  out.push_back(OpenAI());
  return out;
}

// Returns every inner position, so 4 bytes give the cuts 1, 2 and 3 and arrive one at a time. This
// splits line ends, JSON and the three-byte Chinese characters. A text of one byte or none gives
// no cuts.
std::vector<size_t> EveryByte(std::string_view all) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < all.size(); ++i) cuts.push_back(i);
  return cuts;
}

// What a case expects of the stream.
struct Want {
  std::string content;
  bool ok = true;                 // no error piece
  // Left empty, the error text of an opened stream is not checked.
  std::string error_has;          // a text the error must hold
  bool opened = true;             // false: ChatStream itself fails
  // Left unset, usage is not checked at all, so a case without it does not claim that usage was
  // missing.
  std::optional<int64_t> prompt;  // the usage of the last done piece
  // Left empty, tool calls are not checked.
  std::string tool_args;          // the arguments of the one tool call
};

struct Case {
  std::string name;
  fixtures::Reply reply;
  Want want;
};

// Installs the reply, opens one stream and compares the outcome with the case. A failed ASSERT
// leaves only this function, so the caller's loop goes on to the next case.
void Check(Subject& s, const Case& c) {
  SCOPED_TRACE(s.name + " / " + c.name);
  s.svc->OnChat(c.reply);
  auto rx = s.open(Context());
  // No receiver exists on this path, so everything is checked on the error of the call itself, and
  // the stream checks below are skipped.
  if (!c.want.opened) {
    ASSERT_FALSE(rx);
    EXPECT_TRUE(Contains(rx.error().message(), c.want.error_has)) << rx.error().message();
    // The 200 bytes leave room for the adapter's own words around the quoted body.
    EXPECT_LE(rx.error().message().size(), kErrorBodyLimit + 200) << "refused answers are quoted bounded";
    EXPECT_FALSE(Contains(rx.error().message(), kKey));
    return;
  }
  ASSERT_TRUE(rx) << rx.error().message();
  // Reads to the end before any check, because error, usage and tool calls may come with the last
  // piece.
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  EXPECT_EQ(got.content, c.want.content);
  EXPECT_EQ(got.error.ok(), c.want.ok) << got.error.message();
  if (!c.want.error_has.empty()) {
    EXPECT_TRUE(Contains(got.error.message(), c.want.error_has)) << got.error.message();
  }
  // These three hold for every opened stream, good or failed, so Want has no field for them.
  EXPECT_FALSE(got.error_without_done);
  EXPECT_EQ(got.pieces_after_error, 0u);
  EXPECT_EQ(got.unnamed_pieces, 0u);
  if (c.want.prompt) {
    ASSERT_TRUE(got.done_usage);
    EXPECT_EQ(got.done_usage->prompt_tokens, *c.want.prompt);
  }
  if (!c.want.tool_args.empty()) {
    ASSERT_EQ(got.tool_calls.size(), 1u);
    // The id and name are fixed here, so a case that sets tool_args must send call_1 and
    // get_weather.
    EXPECT_EQ(got.tool_calls[0].id, "call_1");
    EXPECT_EQ(got.tool_calls[0].function.name, "get_weather");
    EXPECT_EQ(got.tool_calls[0].function.arguments, c.want.tool_args);
  }
}

TEST(WireTable, OpenAIStyleAdapters) {
  const Json error_obj = Json{{"error", Json{{"message", "upstream overloaded"}, {"type", "server_error"}}}};
  // The arguments are split inside a key, "ci" and "ty", and must be joined to {"city":"北京"}.
  // Usage follows the finish reason, so a reader that stopped at the finish reason would miss the
  // 7 prompt tokens.
  const std::string whole = OpenAIStream()
                                .Role()
                                .Text("Hello ")
                                .Text("你好世界")
                                .ToolCall(0, "call_1", "get_weather", R"({"ci)")
                                .ToolArgs(0, R"(ty":"北京"})")
                                .Finish("tool_calls")
                                .Usage(7, 3)
                                .Done()
                                .String();
  const std::string partial = OpenAIStream().Text("partial").String();
  const std::string done_text = OpenAIStream().Text("all").Finish("stop").Done().String();
  // Between them these two chunks give only the text "b": the first has a number as reasoning, the
  // second a number as text. After the "a" sent before them the result must be "ab" with no error.
  const Json bad_reasoning = {{"choices", Json::array({{{"delta", {{"content", "b"}, {"reasoning_content", 5}}}}})}};
  const Json bad_text = {{"choices", Json::array({{{"delta", {{"content", 7}}}, {"finish_reason", "stop"}}})}};
  // In the abrupt cases the reply is cut in two and closed after the first part. Cut behind
  // "partial", " more" never arrives and the stream must fail. Cut behind [DONE], the answer is
  // already complete, so the same close is no error. The long line has 1,100,000 bytes of filler,
  // above the 1,048,576 of 1 MiB, and the text before it must still reach the caller.
  std::vector<Case> cases = {
      {"every byte cut, text, tool call, usage in its own last chunk",
       StreamReply(whole, {.cuts = EveryByte(whole)}),
       {.content = "Hello 你好世界", .prompt = 7, .tool_args = R"({"city":"北京"})"}},
      {"abrupt close before [DONE]",
       StreamReply(partial + OpenAIStream().Text(" more").String(), {.cuts = {partial.size()}, .close_after = 1}),
       {.content = "partial", .ok = false}},
      {"abrupt close after [DONE]",
       StreamReply(done_text + "data: {\"x\":", {.cuts = {done_text.size()}, .close_after = 1}),
       {.content = "all"}},
      {"a line over 1 MiB", StreamReply(OpenAIStream().Text("a").LongLine(1100000).Done().String()),
       {.content = "a", .ok = false}},
      {"error event first",
       StreamReply(OpenAIStream().Raw(fixtures::SseData(error_obj)).Done().String()),
       {.ok = false, .error_has = "upstream overloaded"}},
      {"error event after text",
       StreamReply(OpenAIStream().Text("partial").Raw(fixtures::SseData(error_obj)).Done().String()),
       {.content = "partial", .ok = false, .error_has = "upstream overloaded"}},
      {"error event as a plain text",
       StreamReply(OpenAIStream().Raw(fixtures::SseData(Json{{"error", "quota gone"}})).Done().String()),
       {.ok = false, .error_has = "quota gone"}},
      {"error object without the data prefix",
       StreamReply(error_obj.dump() + "\n"),
       {.ok = false, .error_has = "upstream overloaded"}},
      // A delta field of another kind costs only what it holds: a bad
      // reasoning keeps the text, a bad text keeps the finish reason.
      {"delta fields of another kind",
       StreamReply(OpenAIStream()
                       .Text("a")
                       .Raw(fixtures::SseData(bad_reasoning))
                       .Raw(fixtures::SseData(bad_text))
                       .Done()
                       .String()),
       {.content = "ab"}},
  };
  // Each adapter keeps one fake for all its cases. The refused case is built inside the loop
  // because its reply is made by that adapter's own fake.
  for (auto& s : OpenAIStyle()) {
    for (const auto& c : cases) Check(s, c);
    // A refused answer: no stream, the provider's message, bounded and masked.
    Case refused{"error body with status 503", s.svc->Error(503, "overloaded " + std::string(kKey) + std::string(9000, 'x')),
                 {.ok = false, .error_has = "overloaded", .opened = false}};
    // The key stands directly behind the word the message must keep, so the adapter has to mask it
    // and cannot rely on the cut at the length limit.
    Check(s, refused);
  }
}

TEST(WireTable, AnthropicOwnForm) {
  Subject s = Anthropic();
  AnthropicStream whole_stream;
  // Prompt usage comes in the first event and completion usage near the end, so the adapter must
  // carry the 7 through to the done piece. The tool call is block 1 but still the only call.
  whole_stream.MessageStart(7)
      .TextBlock(0, {"Hello ", "你好世界"})
      .ToolUseBlock(1, "call_1", "get_weather", {R"({"ci)", R"(ty":"北京"})"})
      .MessageDelta("tool_use", 3)
      .MessageStop();
  const std::string whole = whole_stream.String();
  AnthropicStream head;
  // Left without a message stop on purpose. Both cases built on it must end in an error yet still
  // report 7 prompt tokens, since the start event had already brought them.
  head.MessageStart(7).TextBlock(0, {"partial"});
  std::vector<Case> cases = {
      {"every byte cut", StreamReply(whole, {.cuts = EveryByte(whole)}),
       {.content = "Hello 你好世界", .prompt = 7, .tool_args = R"({"city":"北京"})"}},
      {"abrupt close", StreamReply(head.String() + "event: ping\n", {.cuts = {head.String().size()}, .close_after = 1}),
       {.content = "partial", .ok = false, .prompt = 7}},
      {"error event first", StreamReply(AnthropicStream().Error("overloaded_error", "upstream overloaded").String()),
       {.ok = false, .error_has = "upstream overloaded"}},
      {"error event after text",
       StreamReply(AnthropicStream(head).Error("overloaded_error", "upstream overloaded").String()),
       {.content = "partial", .ok = false, .error_has = "upstream overloaded", .prompt = 7}},
  };
  // All cases share one fake, and Check replaces its reply before each call.
  for (const auto& c : cases) Check(s, c);
}

// A provider whose stream is only an error event has failed: the router
// counts it against the provider and goes on to the next one.
TEST(WireTable, AnErrorOnlyStreamFailsOverAndCountsAgainstItsProvider) {
  FakeModelService bad(ModelServiceKind::kOpenAI);
  FakeModelService good(ModelServiceKind::kOpenAI);
  // The failure arrives as an event inside the stream and not as a refused call, so the router can
  // learn of it only by reading from the stream.
  bad.OnChat(StreamReply(
      OpenAIStream().Raw(fixtures::SseData(Json{{"error", Json{{"message", "model overloaded"}}}})).Done().String()));
  good.OnChat(StreamReply(OpenAIStream().Text("from p2").Finish("stop").Usage(4, 2).Done().String()));
  std::shared_ptr<Provider> p1 = NewOpenAIAdapter("p1", kKey, bad.BaseURL(), {}, kFast);
  std::shared_ptr<Provider> p2 = NewOpenAIAdapter("p2", kKey, good.BaseURL(), {}, kFast);
  CircuitBreakerConfig cfg = DefaultCircuitBreakerConfig();
  // With 1, a single failure is enough to turn p1 unhealthy. A higher threshold would leave it
  // healthy and hide whether the error was counted.
  cfg.FailureThreshold = 1;
  // The router is given this same pool, so the health it records can be read from the pool
  // afterwards.
  auto pool = NewProviderPool({p1, p2}, cfg);
  auto router = NewModelRouter({p1, p2}, pool, nullptr);
  auto tracker = std::make_shared<testing::KeepingTracker>();
  router->SetTokenTracker(tracker);

  auto rx = router->ChatStream(Context(), Ask());
  ASSERT_TRUE(rx) << rx.error().message();
  // Drains the answer first, so that the health and usage checks below look at a finished call.
  auto got = testing::ReadStream(*rx);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.content, "from p2");
  EXPECT_EQ(pool->GetHealthy("p1"), kProviderUnhealthy) << "the error event was counted as a success";
  EXPECT_EQ(pool->GetHealthy("p2"), kProviderHealthy);
  // p1 was asked once and not retried before the router moved on.
  EXPECT_EQ(bad.ChatHits(), 1);
  auto records = tracker->Records();
  // The failed try leaves no usage record. The only one belongs to the provider that answered.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].provider, "p2");
  EXPECT_EQ(records[0].status, "ok");
}

// A caller who leaves ends the upstream call at once, on every adapter: the
// fake sees its client go while the answer is still open.
TEST(WireTable, CallerLeavingClosesTheUpstream) {
  std::vector<Subject> all = OpenAIStyle();
  all.push_back(Anthropic());
  for (auto& s : all) {
    SCOPED_TRACE(s.name);
    // Both forms yield "first" as the first piece and leave the answer open. The Anthropic form
    // needs its start events before the text, and they also bring the 9 prompt tokens checked at
    // the end.
    const std::string first = s.name == "anthropic"
                                  ? AnthropicStream().MessageStart(9).BlockStart(0, Json{{"type", "text"}}).BlockDelta(
                                                                          0, Json{{"type", "text_delta"}, {"text", "first"}})
                                        .String()
                                  : OpenAIStream().Text("first").String();
    // The fake keeps the connection open after the text, so only the cancel can end the call.
    s.svc->OnChat(StreamReply(first, {.never_finish = true}));
    auto [ctx, cancel] = WithCancel(Context());
    auto rx = s.open(ctx);
    ASSERT_TRUE(rx) << rx.error().message();
    // Receiving a piece before the cancel proves that the upstream call is running. Otherwise the
    // test might only cancel a call that had not started.
    auto piece = rx->Receive();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->content, "first");
    // Taken before the cancel so the whole delay is measured, and on the steady clock because it
    // is subtracted from the time the fake reports.
    const auto left = std::chrono::steady_clock::now();
    cancel();
    // The caller's side must end as well: the stream closes and its last error is the
    // cancellation.
    auto got = testing::ReadStream(*rx);
    ASSERT_TRUE(got.closed);
    EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();
    // Each subject has its own fake, so the one client awaited here is this adapter's connection.
    auto seen = s.svc->server().WaitClientsGone(1, 5s);
    ASSERT_TRUE(seen) << "the upstream connection stayed open";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*seen - left);
    // The aim is 100 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(latency, 1000ms) << latency.count() << " ms";
    // Only this form reports usage at the start. The OpenAI-style reply above holds none before
    // the cancel.
    if (s.name == "anthropic") {
      ASSERT_TRUE(got.done_usage) << "the usage seen so far goes with the last piece";
      EXPECT_EQ(got.done_usage->prompt_tokens, 9);
    }
  }
}

}  // namespace
}  // namespace tovarin::llm
