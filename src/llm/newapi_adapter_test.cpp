// The gateway adapter against a loopback gateway: what it sends (key, bill
// source, body), how it retries and waits, which refusals are the quota
// error, and how a streamed answer turns into pieces however it is cut or
// broken off.
#include "llm/newapi_adapter.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/llmctx/llmctx.hpp"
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

// The user key the rig sets. Tests look for it in the "Authorization" header and check that it
// stays out of error messages and log lines.
constexpr const char* kUserKey = "sk-user-gateway-key-0001";

// One gateway with an adapter pointed at it. Members are destroyed in reverse order, so the
// adapter goes first, while the gateway, clock and tracker it was given still exist.
struct Rig {
  FakeModelService gw{ModelServiceKind::kNewAPI};
  std::shared_ptr<testing::RecordingClock> clock = std::make_shared<testing::RecordingClock>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::shared_ptr<testing::KeepingTracker> tracker = std::make_shared<testing::KeepingTracker>();
  std::unique_ptr<NewAPIAdapter> adapter;

  Rig() {
    // The base gets an extra "/" here, so calls depend on the adapter removing it before it adds
    // "/v1/chat/completions". The recording clock takes the back-off waits, which tests then read
    // through Waits().
    adapter = NewNewAPIAdapter({.BaseURL = gw.BaseURL() + "/"}, logging::NewCaptureLogger(logs),
                               {.timeout = 5s, .connect_timeout = 2s, .clock = clock});
    adapter->SetUserKey(kUserKey);
    adapter->SetTokenTracker(tracker);
  }
};

// A request with a single user message. It sets no source and no output ceiling, so a test that
// needs either one sets it on the result.
ChatRequest Ask(std::string model = "gpt-x", std::string text = "hello") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {{.role = "user", .content = std::move(text)}};
  return r;
}

TEST(NewAPIAdapter, PlainAnswerIsMappedAndRecorded) {
  Rig rig;
  // The served name differs from the "tovarin-flash" asked for below, so the checks can tell which
  // of the two ends up in the answer and in the usage record.
  Completion c{.model = "served-model", .content = "Hi there", .finish_reason = "tool_calls"};
  c.tool_calls = Json::array({fixtures::ToolCallJson("call_1", "search", R"({"q":"x"})")});
  c.prompt_tokens = 11;
  c.completion_tokens = 4;
  c.cached_tokens = 3;
  rig.gw.OnChat(rig.gw.Success(c));

  // Sixty characters, longer than the usage record keeps: the record checked below holds the first
  // 50 and "...".
  ChatRequest req = Ask("tovarin-flash", std::string(60, 'a'));
  req.source = "session:s1";
  auto resp = rig.adapter->Chat(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->model, "served-model");
  EXPECT_EQ(resp->content, "Hi there");
  EXPECT_EQ(resp->provider, "newapi");
  EXPECT_EQ(resp->input_tokens, 11);
  EXPECT_EQ(resp->output_tokens, 4);
  EXPECT_EQ(resp->cache_read_tokens, 3);
  EXPECT_EQ(resp->finish_reason, "tool_calls");
  ASSERT_EQ(resp->tool_calls.size(), 1u);
  EXPECT_EQ(resp->tool_calls[0].function.arguments, R"({"q":"x"})");

  auto sent = rig.gw.LastChat();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.Get("Authorization"), std::string("Bearer ") + kUserKey);
  EXPECT_EQ(sent->header.Get("Content-Type"), "application/json");
  // A plain call sends no "Accept-Encoding", while a streamed call sends "identity". "stream" is
  // sent as an explicit false, but options the request leaves unset must be missing from the body.
  EXPECT_FALSE(sent->header.Has("Accept-Encoding"));
  EXPECT_EQ((*sent->json)["stream"], false);
  EXPECT_FALSE(sent->json->contains("stream_options"));
  EXPECT_FALSE(sent->json->contains("temperature"));

  auto recs = rig.tracker->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].model, "served-model");
  EXPECT_EQ(recs[0].route, "session:s1");
  // 11 prompt and 4 completion tokens give 15. The 3 cached tokens are not added on top.
  EXPECT_EQ(recs[0].total_tokens, 15);
  EXPECT_EQ(recs[0].content, std::string(50, 'a') + "...");
  EXPECT_EQ(recs[0].status, "ok");
}

TEST(NewAPIAdapter, OutputCeilingAndBodyKeys) {
  struct Case {
    std::string model;
    int max_tokens;
    // The value expected in the body; nullopt means the "max_tokens" key must be absent, not sent
    // as 0.
    std::optional<int> sent;
  };
  // The ceiling only lowers a request: 100000 becomes 32768 for "tovarin-flash", while 1000 passes
  // unchanged. A model without a ceiling sends its 100000 as asked, and 0 drops the key.
  const Case cases[] = {
      {"tovarin-flash", 100000, 32768},
      {"tovarin-flash", 0, std::nullopt},
      {"tovarin-flash", 1000, 1000},
      {"no-ceiling-model", 100000, 100000},
  };
  Rig rig;
  rig.gw.OnChat(rig.gw.Success(Completion{.content = "ok"}));
  for (const auto& c : cases) {
    ChatRequest req = Ask(c.model);
    req.max_tokens = c.max_tokens;
    ASSERT_TRUE(rig.adapter->Chat(Context(), req));
    // The gateway is shared by the whole loop and collects the bodies, so the last one belongs to
    // the call just made.
    const Json body = rig.gw.ChatBodies().back();
    if (c.sent) {
      EXPECT_EQ(body["max_tokens"], *c.sent) << c.model << " " << c.max_tokens;
    } else {
      EXPECT_FALSE(body.contains("max_tokens")) << c.model;
    }
  }
}

TEST(NewAPIAdapter, BillSourceHeader) {
  struct Case {
    const char* name;
    std::string model;
    std::string source;
    // Dresses the empty context with the ids or the bill source that the case is about.
    std::function<Context(Context)> ctx;
    std::string want;  // "" : see prefix
    // Set only where the value ends in a fresh id and cannot be compared whole.
    std::string want_prefix = {};
  };
  auto none = [](Context c) { return c; };
  // The cases fix an order of precedence. A bill source in the context beats everything. Next
  // comes the request's own source, if it fits the model: "session:abc" on "tovarin-fast" gives
  // way to "system:auto", while "other-model" keeps even "cron:daily". Then come request or
  // conversation ids as "session:<id>". With nothing to go on, a session model gets a fresh
  // "session:auto-" id and a model without a category gets "system:auto".
  const Case cases[] = {
      {"session source, session model", "tovarin-flash", "session:abc", none, "session:abc"},
      {"session source, system model", "tovarin-fast", "session:abc", none, "system:auto"},
      {"bill source in context wins (session model)", "tovarin-flash", "session:abc",
       [](Context c) { return llmctx::WithBillSource(c, "system:billing"); }, "system:billing"},
      {"bill source in context wins (system model)", "tovarin-fast", "session:abc",
       [](Context c) { return llmctx::WithBillSource(c, "system:billing"); }, "system:billing"},
      {"system source kept for a system model", "tovarin-reranker", "system:rerank", none, "system:rerank"},
      {"session model, request id", "tovarin-pro", "", [](Context c) { return llmctx::WithRequestID(c, "req-1"); },
       "session:req-1"},
      {"session model, agent conversation id", "tovarin-pro", "",
       [](Context c) { return llmctx::WithAgentConversationID(c, "conv-9"); }, "session:conv-9"},
      {"session model, no ids", "tovarin-flash", "", none, "", "session:auto-"},
      {"no category, request id", "other-model", "", [](Context c) { return llmctx::WithRequestID(c, "req-2"); },
       "session:req-2"},
      {"no category, conversation id", "other-model", "",
       [](Context c) { return llmctx::WithConversationID(c, "conv-1"); }, "session:conv-1"},
      {"no category, no ids", "other-model", "", none, "system:auto"},
      {"no category, own source", "other-model", "cron:daily", none, "cron:daily"},
  };
  Rig rig;
  rig.gw.OnChat(rig.gw.Success(Completion{.content = "ok"}));
  for (const auto& c : cases) {
    ChatRequest req = Ask(c.model);
    req.source = c.source;
    ASSERT_TRUE(rig.adapter->Chat(c.ctx(Context()), req)) << c.name;
    if (c.want_prefix.empty()) {
      EXPECT_EQ(rig.gw.LastBillSource(), c.want) << c.name;
    } else {
      EXPECT_TRUE(HasPrefix(rig.gw.LastBillSource(), c.want_prefix)) << c.name << ": " << rig.gw.LastBillSource();
    }
  }
  // A fresh id on every call.
  const std::string first = rig.adapter->billSource(Context(), "", "tovarin-flash");
  const std::string second = rig.adapter->billSource(Context(), "", "tovarin-flash");
  EXPECT_NE(first, second);
  // The prefix has 13 characters and the id 36, so the whole text has 49.
  EXPECT_EQ(first.size(), std::string("session:auto-").size() + 36);
}

TEST(NewAPIAdapter, RetriesWithBackoffOnTheClock) {
  // This rig only builds the replies and supplies the current time; each case runs on a rig of its
  // own below. The dated cases therefore need a new recording clock to start at the same instant
  // as this one.
  Rig rig;
  const auto now = rig.clock->Now().ToSystem();
  struct Case {
    const char* name;
    std::vector<fixtures::Reply> replies;
    // The waits expected between attempts, in order. Their number also gives the expected
    // requests: one more than the waits.
    std::vector<Duration> waits;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases;
  // Without a "Retry-After" the wait doubles: 2 s before the second attempt, 4 s before the third.
  cases.push_back({"503, 503, 200",
                   {rig.gw.ServerError(503), rig.gw.ServerError(503), rig.gw.Success(Completion{.content = "third"})},
                   {2s, 4s},
                   true,
                   ""});
  // A single scripted reply has to serve all three attempts, so the gateway repeats the last one.
  // The final error gives the number of attempts and wraps the last failure.
  cases.push_back({"503 three times",
                   {rig.gw.ServerError(503)},
                   {2s, 4s},
                   false,
                   "newapi adapter: 重试 3 次后仍失败: newapi adapter: 服务端错误 503"});
  // A gateway asking for 120 s is given 30 s, which keeps one reply from using up more than half
  // of the 60 s budget.
  cases.push_back({"Retry-After 120 is capped",
                   {rig.gw.RateLimited("120"), rig.gw.Success(Completion{.content = "ok"})},
                   {30s},
                   true,
                   ""});
  // Zero does not mean "retry at once": the wait is the usual 2 s of the first back-off, as for a
  // date already past.
  cases.push_back({"Retry-After 0 falls back",
                   {rig.gw.RateLimited("0"), rig.gw.Success(Completion{.content = "ok"})},
                   {2s},
                   true,
                   ""});
  cases.push_back({"Retry-After as a past date falls back",
                   {rig.gw.RateLimited(fixtures::HTTPDate(now - 60s)), rig.gw.Success(Completion{.content = "ok"})},
                   {2s},
                   true,
                   ""});
  // The date is turned into a wait by subtracting the clock's own time, so the result is 12 s
  // whatever the real time is.
  cases.push_back({"Retry-After as a date ahead",
                   {rig.gw.RateLimited(fixtures::HTTPDate(now + 12s)), rig.gw.Success(Completion{.content = "ok"})},
                   {12s},
                   true,
                   ""});
  // 30 s and 30 s add up to exactly kNewAPIRetryBackoffBudget. Reaching the budget is allowed; a
  // check that refused an equal sum would fail here before the third attempt.
  cases.push_back({"two waits of 30 s stay within the budget",
                   {rig.gw.RateLimited("30"), rig.gw.RateLimited("30"), rig.gw.Success(Completion{.content = "ok"})},
                   {30s, 30s},
                   true,
                   ""});
  for (auto& c : cases) {
    // A fresh rig per case, so the waits and the request count start from zero.
    Rig r;
    r.gw.OnChatSequence(c.replies);
    auto resp = r.adapter->Chat(Context(), Ask());
    EXPECT_EQ(r.clock->Waits(), c.waits) << c.name;
    EXPECT_EQ(static_cast<bool>(resp), c.ok) << c.name << ": " << ErrText(resp);
    if (!c.ok) {
      EXPECT_EQ(resp.error().message(), c.error) << c.name;
      // The HTTP status must survive the wrapping in the "retried 3 times" error, because callers
      // read it with HTTPStatusOf.
      EXPECT_EQ(HTTPStatusOf(resp.error()), 503);
    }
    EXPECT_EQ(r.gw.ChatHits(), static_cast<int>(c.waits.size()) + 1) << c.name;
  }
}

TEST(NewAPIAdapter, BackoffMarksProgressAndEndsWithTheCall) {
  Rig rig;
  rig.gw.OnChat(rig.gw.ServerError(502));
  std::vector<std::string> marks;
  auto [ctx, cancel] = WithCancel(Context());
  // The marker is called when the adapter starts to back off after the first 502. Cancelling
  // inside it ends the call at that point, so the test needs no second thread and no timing.
  Context marked = llmctx::WithProgressMarker(ctx, [&, cancel = cancel](const std::string& m) {
    marks.push_back(m);
    cancel();  // the call ends while it waits
  });
  auto resp = rig.adapter->Chat(marked, Ask());
  ASSERT_FALSE(resp);
  // The caller gets the cancellation, not the 502 that led to the wait, and the single hit below
  // shows that no second attempt followed.
  EXPECT_TRUE(resp.error().SameAs(ErrCanceled())) << resp.error().message();
  EXPECT_EQ(marks, std::vector<std::string>{"backoff"});
  EXPECT_EQ(rig.gw.ChatHits(), 1);
}

TEST(NewAPIAdapter, QuotaRefusalsAreTheQuotaErrorInBothForms) {
  struct Case {
    int status;
    std::string code;
    bool quota;
  };
  // A 402 is a quota refusal by its status alone as far as the test goes, but a 403 needs one of
  // the two quota codes. Any 403 taken as quota would hide ordinary access refusals such as
  // "access_denied".
  const Case cases[] = {
      {402, "", true},
      {403, "insufficient_user_quota", true},
      {403, "pre_consume_token_quota_failed", true},
      {403, "access_denied", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.gw.OnChat(c.status == 402 ? rig.gw.QuotaExhausted(402) : rig.gw.QuotaExhausted(403, c.code));
    auto plain = rig.adapter->Chat(Context(), Ask());
    auto stream = rig.adapter->ChatStream(Context(), Ask());
    // Plain and streamed calls must classify a refusal alike, and turning it into the quota error
    // must not lose the HTTP status.
    for (const Error& err : {plain.error(), stream.error()}) {
      EXPECT_EQ(IsError(err, chat::ErrQuotaExhausted()), c.quota) << c.status << " " << c.code << ": " << err.message();
      EXPECT_EQ(HTTPStatusOf(err), c.status);
      // Through a caller's own wrapping too.
      EXPECT_EQ(IsError(Wrap(err, "turn failed"), chat::ErrQuotaExhausted()), c.quota);
    }
    // Ordinary refusals keep the form's own prefix, with the streamed one naming the stream
    // request, and the plain message carries the gateway's code for diagnosis.
    if (!c.quota) {
      EXPECT_TRUE(HasPrefix(plain.error().message(), "newapi adapter: HTTP 403: ")) << plain.error().message();
      EXPECT_TRUE(HasPrefix(stream.error().message(), "newapi adapter: 流式请求 HTTP 403: "));
      EXPECT_TRUE(Contains(plain.error().message(), c.code));
    } else {
      EXPECT_TRUE(HasPrefix(plain.error().message(), "Chat 配额不足")) << plain.error().message();
    }
    // One request from Chat and one from ChatStream; a retry in either would make it more than 2.
    EXPECT_EQ(rig.gw.ChatHits(), 2) << "refusals are not retried";
  }
}

TEST(NewAPIAdapter, ToolCallIDRefusalLogsTheMessageProfile) {
  Rig rig;
  rig.gw.OnChat(rig.gw.ToolCallIDRejected());
  ChatRequest req = Ask();
  ChatMessage assistant{.role = "assistant"};
  // One call has an id and one has none, and the tool messages below repeat that pair. An empty id
  // must show as "<空>" in the profile, since a missing id is what the diagnostic is meant to
  // reveal.
  assistant.tool_calls = {ToolCall{.id = "c1"}, ToolCall{.id = ""}};
  req.messages.push_back(assistant);
  req.messages.push_back({.role = "tool", .tool_call_id = "c1"});
  req.messages.push_back({.role = "tool"});
  auto resp = rig.adapter->Chat(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(HasPrefix(resp.error().message(), "newapi adapter: HTTP 400: "));
  // Indexes start at 0 with the user message from Ask. Roles without tool ids print bare, and each
  // entry ends in a space, including the last.
  const std::string profile = "[0]user [1]assistant(calls=c1,<空>) [2]tool(tc_id=c1) [3]tool(tc_id=<空>) ";
  EXPECT_EQ(profileMessageIDs(req.messages), profile);
  EXPECT_EQ(rig.logs->Find({"400 tool_call_id 异常", "calls=c1"}).size(), 1u);
}

TEST(NewAPIAdapter, MissingKeyAndKeysStayWithTheirHost) {
  Rig rig;
  rig.gw.OnChat(rig.gw.Success(Completion{.content = "ok"}));
  // A second gateway with its own address, which plays the foreign host and counts whatever
  // reaches it.
  FakeModelService elsewhere(ModelServiceKind::kNewAPI);
  elsewhere.OnChat(elsewhere.Success(Completion{.content = "ok"}));

  // A per-call base on another host without a per-call key: the user's key
  // stays home and the call fails before anything is sent.
  ChatRequest req = Ask();
  req.per_call_api_base = elsewhere.BaseURL();
  auto plain = rig.adapter->Chat(Context(), req);
  auto stream = rig.adapter->ChatStream(Context(), req);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(Contains(plain.error().message(), "密钥为空")) << plain.error().message();
  // Covers both calls above, so neither form contacted the foreign host before failing.
  EXPECT_EQ(elsewhere.ChatHits(), 0);

  // With its own key the call goes there with that key.
  req.per_call_api_key = "sk-per-call-key-77";
  ASSERT_TRUE(rig.adapter->Chat(Context(), req));
  EXPECT_EQ(elsewhere.LastChat()->header.Get("Authorization"), "Bearer sk-per-call-key-77");

  // No user key at all.
  auto bare = NewNewAPIAdapter({.BaseURL = rig.gw.BaseURL()});
  EXPECT_FALSE(bare->Chat(Context(), Ask()));
  // Still zero after the earlier calls too: those with a per-call base did not fall back to the
  // configured gateway.
  EXPECT_EQ(rig.gw.ChatHits(), 0);
}

TEST(NewAPIAdapter, KeyEchoedInARefusalIsMasked) {
  Rig rig;
  // The reply is built from the request itself, so the text echoed is the key really sent and not
  // a copy written into the test.
  rig.gw.OnChatFunc([](const fixtures::Captured& c) {
    return fixtures::JsonReply(
        401, Json{{"error", Json{{"message", "Incorrect API key provided: " + c.header.Get("Authorization")}}}});
  });
  auto plain = rig.adapter->Chat(Context(), Ask());
  auto stream = rig.adapter->ChatStream(Context(), Ask());
  ASSERT_FALSE(plain);
  ASSERT_FALSE(stream);
  for (const Error& err : {plain.error(), stream.error()}) {
    EXPECT_FALSE(Contains(err.message(), kUserKey)) << err.message();
    // Only the key is replaced. "Bearer " and the gateway's wording stay, so the message remains
    // useful.
    EXPECT_TRUE(Contains(err.message(), "Incorrect API key provided: Bearer ***")) << err.message();
    EXPECT_EQ(HTTPStatusOf(err), 401);
  }
  // Masking the returned error is not enough: the key must be missing from the captured log lines
  // as well.
  for (const auto& line : rig.logs->Lines()) EXPECT_FALSE(Contains(line, kUserKey)) << line;
}

TEST(NewAPIAdapter, StreamRefusalsFailBeforeAnyStream) {
  Rig rig;
  rig.gw.OnChat(rig.gw.ServerError(503));
  auto rx = rig.adapter->ChatStream(Context(), Ask());
  ASSERT_FALSE(rx);
  EXPECT_TRUE(HasPrefix(rx.error().message(), "newapi adapter: 流式请求 HTTP 503: ")) << rx.error().message();
  // Unlike Chat, which tries a 503 three times, ChatStream gives up at once: one request and no
  // wait.
  EXPECT_EQ(rig.gw.ChatHits(), 1);
  EXPECT_TRUE(rig.clock->Waits().empty());

  Rig limited;
  // A 429 is the refusal that ChatStream does retry here. "Retry-After: 1" replaces both the 2 s
  // and the 4 s wait, which gives three requests with 1 s between them.
  limited.gw.OnChat(limited.gw.RateLimited("1"));
  rx = limited.adapter->ChatStream(Context(), Ask());
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().message(),
            "newapi adapter: 流式请求 429 重试 3 次后仍失败: newapi adapter: 流式请求过于频繁（HTTP 429）");
  EXPECT_EQ(limited.clock->Waits(), (std::vector<Duration>{1s, 1s}));
  EXPECT_EQ(limited.gw.ChatHits(), 3);
}

// ---- streams -------------------------------------------------------------------------

std::string ToolStream() {
  return OpenAIStream()
      .Role()
      .Text("<thi")
      .Text("nk>plan</think>Hel")
      .Text("lo")
      .ToolCall(0, "call_a", "search", R"({"q":)")
      .ToolCall(1, "call_b", "fetch", R"({"u":)")
      .ToolArgs(0, R"("x"})")
      .ToolArgs(1, R"("y"})")
      .Finish("tool_calls")
      .Usage(20, 7, 5)
      .Done()
      .String();
}

TEST(NewAPIAdapter, StreamPiecesToolCallsAndOneUsage) {
  Rig rig;
  rig.gw.OnChat(StreamReply(ToolStream()));
  auto rx = rig.adapter->ChatStream(Context(), Ask("tovarin-flash"));
  ASSERT_TRUE(rx) << rx.error().message();
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.content, "Hello");
  EXPECT_EQ(got.reasoning, "plan");
  EXPECT_EQ(got.unnamed_pieces, 0u);
  EXPECT_EQ(got.done_pieces, 2u);  // the finish reason, then "[DONE]"
  ASSERT_EQ(got.tool_calls.size(), 2u);
  EXPECT_EQ(got.tool_calls[0], (ToolCall{"call_a", "function", {"search", R"({"q":"x"})"}}));
  EXPECT_EQ(got.tool_calls[1], (ToolCall{"call_b", "function", {"fetch", R"({"u":"y"})"}}));
  ASSERT_TRUE(got.done_usage);
  EXPECT_EQ(got.done_usage->prompt_tokens, 20);
  EXPECT_EQ(got.done_usage->completion_tokens, 7);
  EXPECT_EQ(got.done_usage->cache_read_tokens, 5);

  auto sent = rig.gw.LastChat();
  // Asks the gateway not to compress, so event lines can be read as they arrive.
  EXPECT_EQ(sent->header.Get("Accept-Encoding"), "identity");
  EXPECT_EQ((*sent->json)["stream"], true);
  // In the OpenAI protocol a stream reports its usage only when asked to. Without this option
  // there would be nothing to record.
  EXPECT_EQ((*sent->json)["stream_options"], Json({{"include_usage", true}}));

  // Two pieces are marked done, but the usage must be recorded once or the call would be counted
  // twice. The record carries the model name the call asked for.
  ASSERT_EQ(rig.tracker->Records().size(), 1u);
  EXPECT_EQ(rig.tracker->Records()[0].model, "tovarin-flash");
  EXPECT_EQ(rig.tracker->Records()[0].prompt_tokens, 20);
}

TEST(NewAPIAdapter, StreamCutAtEveryBytePositionYieldsTheSamePieces) {
  Rig rig;
  const std::string all = ToolStream();
  rig.gw.OnChat(StreamReply(all));
  // An uncut run gives the reference that every cut run is compared with.
  auto whole = rig.adapter->ChatStream(Context(), Ask());
  ASSERT_TRUE(whole);
  const auto want = testing::ReadStream(*whole);
  // Each round sends the bytes in up to three parts, the middle one 3 bytes long, so breaks fall
  // inside tags, JSON and line ends. For the last three positions the second cut lies at or beyond
  // the end of the data.
  for (size_t cut = 1; cut < all.size(); ++cut) {
    rig.gw.OnChat(StreamReply(all, {.cuts = {cut, cut + 3}}));
    auto rx = rig.adapter->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx) << cut;
    auto got = testing::ReadStream(*rx);
    // ASSERT stops at the first failing position and the message names it; with EXPECT one parsing
    // mistake would be reported for a great many cuts.
    ASSERT_TRUE(got.error.ok()) << cut << ": " << got.error.message();
    ASSERT_EQ(got.content, want.content) << cut;
    ASSERT_EQ(got.reasoning, want.reasoning) << cut;
    ASSERT_EQ(got.tool_calls, want.tool_calls) << cut;
    ASSERT_EQ(got.done_usage, want.done_usage) << cut;
  }
}

TEST(NewAPIAdapter, StreamEndings) {
  struct Case {
    const char* name;
    fixtures::Reply reply;
    std::string error;  // "" : ends normally
    // Independent of the error: usage that arrived before a stream broke off is still recorded.
    bool usage_recorded;
  };
  const std::string head = OpenAIStream().Text("partial ").Text("answer").String();
  std::vector<Case> cases;
  // A finish reason is enough for a normal end, even if "[DONE]" never comes.
  cases.push_back({"finish reason, then closed without [DONE]",
                   StreamReply(OpenAIStream().Text("done").Finish("stop").Usage(3, 2).String()), "", true});
  // The connection closes cleanly, but neither end mark was seen, so the answer may be cut short
  // and must not pass as complete. Its usage is recorded all the same.
  cases.push_back({"closed without finish reason or [DONE]",
                   StreamReply(OpenAIStream().Text("partial").Usage(3, 2).String()), "newapi adapter: 流式响应提前结束",
                   true});
  // The body is cut after the first copy of head and the connection closes after that one part, so
  // the body stays incomplete. No usage event was in it, hence no record.
  cases.push_back({"connection dropped mid-body", StreamReply(head + head, {.cuts = {head.size()}, .close_after = 1}),
                   "newapi adapter: 流式读取失败: ", false});
  // A payload of 1 << 20 bytes, 1048576, puts the line over the limit. Reading ends there, so the
  // "[DONE]" after it does not turn this into a normal end.
  cases.push_back({"line over 1 MiB", StreamReply(OpenAIStream().Text("a").LongLine(1 << 20).Done().String()),
                   "newapi adapter: 流式读取失败: ", false});
  for (auto& c : cases) {
    Rig rig;
    rig.gw.OnChat(c.reply);
    auto rx = rig.adapter->ChatStream(Context(), Ask());
    ASSERT_TRUE(rx) << c.name;
    auto got = testing::ReadStream(*rx);
    ASSERT_TRUE(got.closed) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error.ok()) << c.name << ": " << got.error.message();
    } else {
      EXPECT_TRUE(HasPrefix(got.error.message(), c.error)) << c.name << ": " << got.error.message();
      // An error has to come with the done mark, so a reader that waits only for done still stops.
      EXPECT_FALSE(got.error_without_done) << c.name;
    }
    EXPECT_EQ(got.pieces_after_error, 0u) << c.name;
    EXPECT_EQ(rig.tracker->Records().size(), c.usage_recorded ? 1u : 0u) << c.name;
  }
  // Wrapping must keep the line-length error recognisable to a caller that tests for it with
  // IsError.
  EXPECT_TRUE(IsError(Wrap(net::ErrLineTooLong(), "x"), net::ErrLineTooLong()));
}

TEST(NewAPIAdapter, ZeroUsageIsPassedOnButNotRecorded) {
  Rig rig;
  rig.gw.OnChat(StreamReply(OpenAIStream().Text("x").Finish("stop").Usage(0, 0).Done().String()));
  auto rx = rig.adapter->ChatStream(Context(), Ask());
  ASSERT_TRUE(rx);
  auto got = testing::ReadStream(*rx);
  // The pointer-like check matters: a reported usage of zero must reach the reader and stay
  // distinct from no usage at all, while the tracker gets no empty record.
  ASSERT_TRUE(got.done_usage);
  EXPECT_EQ(got.done_usage->prompt_tokens, 0);
  EXPECT_TRUE(rig.tracker->Records().empty());
}

TEST(NewAPIAdapter, CancelledStreamStopsReading) {
  Rig rig;
  // After "first" the gateway leaves the response open, so nothing but the cancellation can end
  // the stream.
  rig.gw.OnChat(StreamReply(OpenAIStream().Text("first").String(), {.never_finish = true}));
  auto [ctx, cancel] = WithCancel(Context());
  auto rx = rig.adapter->ChatStream(ctx, Ask());
  ASSERT_TRUE(rx);
  // Taking the first piece before cancelling makes sure the stream is already running, so the test
  // covers a broken-off read and not a refused call.
  auto first = rx->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "first");
  cancel();
  auto got = testing::ReadStream(*rx);
  ASSERT_TRUE(got.closed);
  // The reader sees an error and then the close, not just a silent end, and IsError finds the
  // cancellation beneath the adapter's prefix.
  EXPECT_TRUE(IsError(got.error, ErrCanceled())) << got.error.message();
  EXPECT_TRUE(HasPrefix(got.error.message(), "newapi adapter: 流式读取失败: "));
}

TEST(NewAPIAdapter, ProviderStatusProbe) {
  Rig rig;
  auto st = rig.adapter->GetProviderStatus(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at("newapi"), "healthy");
  // The probe lists models instead of asking for a chat, and it carries the user's key.
  auto probe = rig.gw.server().Last("GET", "/v1/models");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->header.Get("Authorization"), std::string("Bearer ") + kUserKey);

  // A refused probe is a status, not a failed call: the result still holds the "newapi" entry, now
  // "unhealthy".
  rig.gw.OnModels(fixtures::JsonReply(401, Json::object()));
  EXPECT_EQ(rig.adapter->GetProviderStatus(Context())->at("newapi"), "unhealthy");

  // An address where normally nothing listens, with short timeouts to bound the test. This adapter
  // has no user key either, and the answer must still be a status instead of an error.
  auto gone = NewNewAPIAdapter({.BaseURL = "http://127.0.0.1:1"}, {}, {.timeout = 2s, .connect_timeout = 1s});
  EXPECT_EQ(gone->GetProviderStatus(Context())->at("newapi"), "unhealthy");
}

}  // namespace
}  // namespace tovarin::llm
