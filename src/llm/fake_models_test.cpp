// The loopback model-service fakes that the adapter tests run against: their
// streams read back through the client's line reader the same wherever they
// are cut, and each service answers at its paths in its own error forms.
#include "fixtures/fake_models.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/openai_wire.hpp"
#include "net/client.hpp"

namespace tovarin::fixtures {
namespace {

using namespace std::chrono_literals;

// Every line of the answer body, as the client's line reader gives them;
// the error (if any) ends the list.
struct Lines {
  std::vector<std::string> lines;
  Error error;
};

// Reads the answer to one POST line by line. A failure to open the stream and a failure while
// reading both land in error, with the lines read before it kept, so a test can check what got
// through before a break.
Lines ReadLines(net::Client& client, const std::string& url) {
  Lines out;
  auto stream = client.Open(Context(), {.method = "POST", .url = url, .body = "{}"});
  if (!stream) {
    out.error = stream.error();
    return out;
  }
  for (;;) {
    auto line = (*stream)->ReadLine();
    // The result has three outcomes: an error, an empty optional for the normal end of the body,
    // and a line. A blank line is a present, empty string, so it does not end the loop.
    if (!line) {
      out.error = line.error();
      return out;
    }
    if (!*line) return out;
    out.lines.push_back(**line);
  }
}

// Splits the raw stream the way the reader is expected to. Text ending in "\n" leaves one empty
// piece after the last split, which is no line and is dropped. Just one is dropped, so the blank
// line closing the final event stays: "a\n\n" becomes "a", "", "" and then "a", "".
std::vector<std::string> Expected(const std::string& all) {
  auto lines = Split(all, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Sends the same bytes once for each inner cut position and compares the lines read back. The cuts
// fall inside multi-byte characters, inside "data: " and between the two newlines of an event,
// which are the places where a reader that assumes whole lines or whole characters per chunk would
// go wrong.
void ExpectSameAtEveryCut(FakeModelService& svc, const std::string& all) {
  net::Client client;
  const auto want = Expected(all);
  const std::string url = svc.server().URL() + svc.ChatPath();
  // Starting at 1 and stopping before size() keeps both pieces non-empty.
  for (size_t cut = 1; cut < all.size(); ++cut) {
    svc.OnChat(StreamReply(all, {.cuts = {cut}}));
    auto got = ReadLines(client, url);
    ASSERT_TRUE(got.error.ok()) << "cut " << cut << ": " << got.error.message();
    ASSERT_EQ(got.lines, want) << "cut " << cut;
  }
}

TEST(FakeModelsTest, OpenAIStreamReadsTheSameWhereverItIsCut) {
  FakeModelService svc(ModelServiceKind::kNewAPI);
  // The stream mixes what an adapter may meet: text in multi-byte characters, two tool calls whose
  // arguments arrive interleaved, a comment, and a data line without the usual space.
  const std::string all = OpenAIStream()
                              .Role()
                              .Text("你好")
                              .Reasoning("想")
                              .ToolCall(0, "call_a", "search", "{\"q\":")
                              .ToolCall(1, "call_b", "open", "{")
                              .ToolArgs(0, "\"x\"}")
                              .ToolArgs(1, "}")
                              .Text("<think>t</think>ok<")
                              .Comment()
                              .DataNoSpace(Json{{"choices", Json::array()}})
                              .Finish("tool_calls")
                              .Usage(12, 3, 2)
                              .Done()
                              .String();
  ExpectSameAtEveryCut(svc, all);

  // The pieces decode into the wire records the adapters read (an event is
  // its line and a blank one).
  const auto lines = Expected(all);
  auto frag = llm::openAIStreamChunk{};
  // The events before it (role, text, reasoning, first tool call) take two lines each, so index 8
  // is the second tool call; substr(6) drops the six bytes of "data: ".
  ASSERT_TRUE(FromJsonText(std::string_view(lines[8]).substr(6), frag));
  ASSERT_EQ(frag.choices.at(0).delta.tool_calls.size(), 1u);
  EXPECT_EQ(frag.choices[0].delta.tool_calls[0].index, 1);
  EXPECT_EQ(frag.choices[0].delta.tool_calls[0].id, "call_b");
}

TEST(FakeModelsTest, AnthropicStreamReadsTheSameWhereverItIsCut) {
  FakeModelService svc(ModelServiceKind::kAnthropic);
  const std::string all = AnthropicStream()
                              .MessageStart(20, 5)
                              .Ping()
                              .ThinkingBlock(0, {"let me ", "think"})
                              .TextBlock(1, {"答", "案"})
                              .ToolUseBlock(2, "toolu_1", "search", {"{\"q\":", "\"x\"}"})
                              .MessageDelta("tool_use", 7)
                              .Error("overloaded_error", "Overloaded")
                              .MessageStop()
                              .String();
  ExpectSameAtEveryCut(svc, all);
  EXPECT_NE(all.find("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,"
                     "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"q\\\":\"}}"),
            std::string::npos);
}

TEST(FakeModelsTest, BrokenStreamsFailTheReaderInsteadOfEndingQuietly) {
  FakeModelService svc(ModelServiceKind::kOpenAI);
  net::Client client;
  const std::string url = svc.server().URL() + svc.ChatPath();

  // The long line follows one text event, so the reader has delivered that event and its blank
  // line, two lines, when it gives up.
  svc.OnChat(StreamReply(OpenAIStream().Text("a").LongLine(1 << 20).Done().String()));
  auto too_long = ReadLines(client, url);
  EXPECT_TRUE(IsError(too_long.error, net::ErrLineTooLong())) << too_long.error.message();
  EXPECT_EQ(too_long.lines.size(), 2u);

  const std::string text = OpenAIStream().Text("a").Text("b").Done().String();
  // Closing early must reach the caller as an error; an ordinary end here would make a truncated
  // answer look complete.
  svc.OnChat(StreamReply(text, {.cuts = {3, 20}, .close_after = 2}));
  auto cut = ReadLines(client, url);
  EXPECT_FALSE(cut.error.ok());

  // Without "[DONE]" the body simply ends.
  svc.OnChat(StreamReply(OpenAIStream().Text("a").String()));
  // The line reader does not interpret the marker, so its absence is no error here; noticing it is
  // left to whoever decodes the lines.
  auto no_done = ReadLines(client, url);
  EXPECT_TRUE(no_done.error.ok());
  EXPECT_EQ(no_done.lines.size(), 2u);
}

TEST(FakeModelsTest, ChunksCarryTheirSendTime) {
  FakeModelService svc(ModelServiceKind::kNewAPI);
  svc.OnChat(PacedReply(OpenAIStream().StampedText("t=").Done().Events(), 0ms));
  // The stamp inside the chunk is expected to be a steady_clock count from this same process, so
  // it can be bracketed by two readings of that clock taken around the request.
  const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
  net::Client client;
  auto got = ReadLines(client, svc.server().URL() + svc.ChatPath());
  const auto after = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_TRUE(got.error.ok());
  auto chunk = FromJsonText<llm::openAIStreamChunk>(std::string_view(got.lines.at(0)).substr(6));
  ASSERT_TRUE(chunk);
  const std::string content = chunk->choices.at(0).delta.content;
  ASSERT_TRUE(HasPrefix(content, "t="));
  auto stamp = ParseInt(content.substr(2));
  ASSERT_TRUE(stamp) << content;
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
}

TEST(FakeModelsTest, ServicesAnswerAtTheirPathsInTheirOwnForms) {
  net::Client client;
  struct Case {
    ModelServiceKind kind;
    std::string base_suffix;
    std::string chat_path;
  };
  const Case cases[] = {
      {ModelServiceKind::kOpenAI, "/v1", "/v1/chat/completions"},
      {ModelServiceKind::kNewAPI, "", "/v1/chat/completions"},
      {ModelServiceKind::kDashScope, "", "/compatible-mode/v1/chat/completions"},
      {ModelServiceKind::kAnthropic, "", "/v1/messages"},
  };
  for (const auto& c : cases) {
    // A fresh service for each kind keeps the hit count and the captured bodies apart, which the
    // exact count of 4 below relies on.
    FakeModelService svc(c.kind);
    EXPECT_EQ(svc.BaseURL(), svc.server().URL() + c.base_suffix);
    EXPECT_EQ(svc.ChatPath(), c.chat_path);
    // The four replies are consumed in this order by the four calls to Do below; adding or moving
    // a call shifts which status it meets.
    svc.OnChatSequence({svc.RateLimited("7"), svc.ServerError(503), FakeModelService::BadGatewayHTML(),
                        svc.Error(400, "bad thing", "bad_code", "invalid_request_error")});
    net::ClientRequest req{.method = "POST", .url = svc.server().URL() + c.chat_path, .body = R"({"model":"m","n":1})"};
    req.header.Set("X-Tovarin-Source", "session:abc");
    auto limited = client.Do(Context(), req);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->header.Get("Retry-After"), "7");
    auto err_json = ParseJson(limited->body);
    ASSERT_TRUE(err_json);
    ASSERT_TRUE(err_json->contains("error"));
    // Anthropic wraps the error in an object with its own top-level type and names the kind in
    // error.type; the other services are checked through error.code.
    if (c.kind == ModelServiceKind::kAnthropic) {
      EXPECT_EQ((*err_json)["type"], "error");
      EXPECT_EQ((*err_json)["error"]["type"], "rate_limit_error");
    } else {
      EXPECT_EQ((*err_json)["error"]["code"], "rate_limit_exceeded");
    }
    EXPECT_EQ(client.Do(Context(), req)->status, 503);
    auto html = client.Do(Context(), req);
    EXPECT_EQ(html->status, 502);
    EXPECT_FALSE(ParseJson(html->body));
    auto bad = client.Do(Context(), req);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->body.find("bad thing"), std::string::npos);

    // Request bodies are captured parsed, and the bill-source header kept.
    ASSERT_EQ(svc.ChatHits(), 4);
    EXPECT_EQ(svc.ChatBodies().back()["n"], 1);
    EXPECT_EQ(svc.LastBillSource(), "session:abc");
  }
}

TEST(FakeModelsTest, GatewayQuotaAndToolErrorsAndModelLists) {
  FakeModelService gw(ModelServiceKind::kNewAPI);
  // Status 403 alone does not mean an exhausted quota: both quota bodies are recognised, while the
  // same status with "access_denied" is not.
  EXPECT_TRUE(llm::isQuotaExhaustedError(403, gw.QuotaExhausted(403).body));
  EXPECT_TRUE(llm::isQuotaExhaustedError(403, gw.QuotaExhausted(403, "pre_consume_token_quota_failed").body));
  EXPECT_EQ(gw.QuotaExhausted(402).status, 402);
  EXPECT_FALSE(llm::isQuotaExhaustedError(403, gw.Error(403, "forbidden", "access_denied").body));
  EXPECT_NE(gw.ToolCallIDRejected().body.find("tool_call_id"), std::string::npos);

  net::Client client;
  auto models = client.Do(Context(), {.method = "GET", .url = gw.BaseURL() + "/v1/models"});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  // No list was set on this service, so it answers with its built-in entry.
  EXPECT_EQ((*ParseJson(models->body))["data"][0]["id"], "fake-model");
  FakeModelService oa(ModelServiceKind::kOpenAI);
  oa.OnModels(std::vector<std::string>{"gpt-x", "gpt-y"});
  // The OpenAI base already ends in "/v1", so just "/models" is added here, unlike for the gateway
  // above.
  auto listed = client.Do(Context(), {.method = "GET", .url = oa.BaseURL() + "/models"});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*ParseJson(listed->body))["data"].size(), 2u);

  // DashScope puts an error object under any status, 200 included.
  FakeModelService ds(ModelServiceKind::kDashScope);
  auto in_200 =
      ds.Error(200, "Range of input length should be [1, 30720]", "InvalidParameter", "invalid_request_error");
  EXPECT_EQ(in_200.status, 200);
  EXPECT_EQ((*ParseJson(in_200.body))["error"]["code"], "InvalidParameter");

  // Retry-After as an HTTP date.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(HTTPDate(when), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(gw.RateLimited(HTTPDate(when)).header.Get("Retry-After"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // Plain answers in each form.
  auto done = ParseJson(gw.Success(Completion{.content = "hi",
                                              .tool_calls = Json::array({ToolCallJson("c1", "f", "{}")}),
                                              .finish_reason = "tool_calls",
                                              .prompt_tokens = 3,
                                              .completion_tokens = 2})
                            .body);
  auto decoded = FromJson<llm::openAIResponse>(*done);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->choices.at(0).message.tool_calls.at(0).id, "c1");
  // The fake derives the total from the two counts given above: 3 + 2 = 5.
  EXPECT_EQ(decoded->usage.total_tokens, 5);
  FakeModelService an(ModelServiceKind::kAnthropic);
  auto msg =
      ParseJson(an.Success(AnthropicMessage{.content = Json::array({AnthropicThinking("t"), AnthropicText("a"),
                                                                    AnthropicToolUse("tu", "f", Json::object())}),
                                            .stop_reason = "tool_use"})
                    .body);
  // Blocks keep the order given, thinking, text, tool use, which puts the tool at index 2.
  EXPECT_EQ((*msg)["content"][2]["type"], "tool_use");
}

}  // namespace
}  // namespace tovarin::fixtures
