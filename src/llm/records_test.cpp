// The JSON forms of the model-call records and of the OpenAI wire records:
// which keys leave the process, which are left out when empty, and how
// messages, usage reports and quota refusals are read.
#include <gtest/gtest.h>

#include "common/record.hpp"
#include "llm/chat/chat.hpp"
#include "llm/openai_wire.hpp"
#include "llm/types.hpp"

namespace tovarin::llm {
namespace {

// Lists the keys in the order in which they are written, so comparing with a vector checks
// presence, absence and order at once.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(RecordsTest, CallerOnlyFieldsNeverLeaveTheProcess) {
  ChatRequest req;
  req.model = "m";
  req.messages = {ChatMessage{.role = "user", .content = "hi"}};
  req.per_call_api_key = "sk-secret";
  req.per_call_api_base = "http://x";
  req.source = "session:1";
  // Comparing the whole text catches a caller-only field under whatever key it might appear. The
  // unset limit and temperature must be missing too, not written as 0.
  EXPECT_EQ(Dump(ToJson(req)), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  req.temperature = 0.5f;
  req.max_tokens = 10;
  // Setting the two options adds exactly their two keys; the per-call key, its base and the source
  // are still set on the request and still stay out.
  EXPECT_EQ(Keys(ToJson(req)), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"}));

  ModelInfo info{.name = "m", .api_key = "sk-secret"};
  // Searches the whole text for the secret, so a renamed key would not hide a leak.
  EXPECT_EQ(Dump(ToJson(info)).find("sk-secret"), std::string::npos);
  EXPECT_FALSE(ToJson(info).contains("context_window"));
  ModelDef def{.name = "m", .api_key = "sk-k"};
  // In contrast to ModelInfo, a ModelDef does write its key, so its JSON must be treated as
  // holding a secret.
  EXPECT_EQ(ToJson(def)["api_key"], "sk-k");
  EXPECT_FALSE(ToJson(def).contains("routing_method"));

  // The error is for code in this process only: it is set here, yet the written chunk has no trace
  // of it.
  StreamChunk piece{.content = "a", .done = true, .provider = "newapi", .error = Error::New("boom")};
  EXPECT_EQ(Dump(ToJson(piece)), R"({"content":"a","done":true,"provider":"newapi"})");
}

TEST(RecordsTest, ToolDefinitionsAndCallsKeepTheirWireShape) {
  ToolDef plain;
  plain.function.name = "f";
  // The type defaults to "function" and an empty description is still written, while the unset
  // parameters and output schema are dropped.
  EXPECT_EQ(Dump(ToJson(plain)), R"({"type":"function","function":{"name":"f","description":""}})");

  ToolDef full;
  full.function.name = "g";
  full.function.description = "d";
  // The schema is given with "type" before "properties" and "b" before "a". The sorted form writes
  // both levels alphabetically, so equal schemas give the same text whatever order they were built
  // in.
  full.function.parameters = SortedJson::parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
  full.function.output_schema = chat::OutputSchema{.required = {"x"}};
  EXPECT_EQ(Dump(ToJson(full)),
            R"({"type":"function","function":{"name":"g","description":"d","parameters":{"properties":{"a":{},"b":{}},)"
            R"("type":"object"},"output_schema":{"required":["x"]}}})");

  // An empty parameters object is left out like an absent one.
  full.function.parameters = SortedJson::object();
  EXPECT_FALSE(ToJson(full)["function"].contains("parameters"));

  ToolCall call{.id = "c1", .type = "function", .function = {.name = "f", .arguments = R"({"a":1})"}};
  // Arguments travel as a string that holds JSON, not as a nested object, hence the escaped
  // quotes.
  EXPECT_EQ(Dump(ToJson(call)), R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}})");
  auto back = FromJson<ToolCall>(ToJson(call));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, call);
}

TEST(RecordsTest, AnswersAndUsageOmitWhatIsEmpty) {
  ChatResponse r{.model = "m", .content = "x", .provider = "newapi"};
  // Zero token counts are written, whereas the absent tool calls, cache count and metadata leave
  // no key.
  EXPECT_EQ(Keys(ToJson(r)),
            (std::vector<std::string>{"model", "content", "input_tokens", "output_tokens", "provider"}));
  r.metadata = ResponseMeta{.selected_provider = "p"};
  r.cache_read_tokens = 3;
  // Inside the metadata the false flag is kept, so a reader can tell "no fallback tried" from "not
  // reported".
  EXPECT_EQ(Dump(ToJson(r)["metadata"]), R"({"fallback_attempted":false,"selected_provider":"p"})");
  EXPECT_EQ(ToJson(r)["cache_read_tokens"], 3);

  TokenUsageInfo u{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3};
  EXPECT_EQ(Dump(ToJson(u)), R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");
  // The mark shows up only when true; the full-text check above proves that the false value is
  // left out.
  u.estimated = true;
  EXPECT_EQ(ToJson(u)["estimated"], true);

  // The passthrough endpoint reads messages in this form.
  auto msg = FromJsonText<ChatMessage>(
      R"({"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
      R"("images":["data:x"],"cache_control":true})");
  // The input has no "content" key, so this also proves that an assistant message with nothing but
  // tool calls can be read.
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->tool_calls.size(), 1u);
  EXPECT_TRUE(msg->cache_control);
}

TEST(OpenAIWireTest, MessagesConvertToContentStringsOrParts) {
  struct Case {
    const char* name;
    ChatMessage in;
    const char* want;
  };
  const Case cases[] = {
      {"text and two images",
       {.role = "user", .content = "look", .images = {"http://a/1.png", "data:image/png;base64,AA"}},
       R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"http://a/1.png"}},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})"},
      {"blank text with an image drops the text part",
       {.role = "user", .content = "  ", .images = {"u"}},
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})"},
      {"blank text without images stays as it is",
       {.role = "user", .content = "  "},
       R"({"role":"user","content":"  "})"},
      {"assistant with only tool calls sends an empty content",
       {.role = "assistant",
        .tool_calls = {{.id = "c", .type = "function", .function = {.name = "f", .arguments = "{}"}}}},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"tool answer carries its call id; the cache mark has no wire form",
       {.role = "tool", .content = "ok", .tool_call_id = "c", .cache_control = true},
       R"({"role":"tool","content":"ok","tool_call_id":"c"})"},
  };
  // Each message is first converted alone to compare its exact text, then gathered here to be
  // converted as one list.
  std::vector<ChatMessage> all;
  for (const auto& c : cases) {
    auto out = toOpenAIMessages({c.in});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Dump(ToJson(out[0])), c.want) << c.name;
    all.push_back(c.in);
  }
  // One input message must give one output message at the same place, even when it has several
  // images or no text.
  auto out = toOpenAIMessages(all);
  ASSERT_EQ(out.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(out[i].role, all[i].role);
}

TEST(OpenAIWireTest, RequestBodyCarriesOnlyWhatIsSet) {
  openAIRequest plain{.model = "", .messages = toOpenAIMessages({{.role = "user", .content = "q"}})};
  // An empty model name and a false stream flag are still written; the limit, the temperature and
  // the tool fields vanish when unset.
  EXPECT_EQ(Keys(ToJson(plain)), (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ(ToJson(plain)["stream"], false);

  ToolDef tool;
  tool.function.name = "f";
  openAIRequest streamed{.model = "m",
                         .messages = {},
                         .max_tokens = 100,
                         .temperature = 0.3f,
                         .stream = true,
                         .tools = {tool},
                         .tool_choice = "auto",
                         .stream_options = openAIStreamOptions{true}};
  EXPECT_EQ(Keys(ToJson(streamed)), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature",
                                                              "stream", "tools", "tool_choice", "stream_options"}));
  // The float must be written in its short form. Widened to a double first, 0.3f would print as
  // 0.30000001192092896.
  EXPECT_EQ(Dump(ToJson(streamed)["temperature"]), "0.3");
  EXPECT_EQ(Dump(ToJson(streamed)["stream_options"]), R"({"include_usage":true})");
}

TEST(OpenAIWireTest, AnswersDecodeLeniently) {
  // The sample holds a null content, an unknown "extra" key and a usage without a total; none of
  // them may make the decoding fail.
  auto resp = FromJsonText<openAIResponse>(
      R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}},"extra":1})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->choices.at(0).message.tool_calls.at(0).function.name, "f");
  EXPECT_EQ(resp->choices.at(0).finish_reason, "tool_calls");
  EXPECT_EQ(resp->usage.prompt_tokens_details.cached_tokens, 4);

  // A chunk may bring usage with no choices at all. These counts use the input/output names, and
  // normalized() adds them up: 3 + 1 = 4.
  auto chunk = FromJsonText<openAIStreamChunk>(R"({"choices":[],"usage":{"input_tokens":3,"output_tokens":1}})");
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->usage);
  EXPECT_EQ(chunk->usage->normalized().total_tokens, 4);
  auto delta = FromJsonText<openAIStreamChunk>(
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"r","tool_calls":[{"index":1,"function":{"arguments":"{\"a"}}]}}]})");
  ASSERT_TRUE(delta);
  // A missing usage stays unset rather than becoming a report of zeros, so a reader can tell the
  // two apart.
  EXPECT_FALSE(delta->usage);
  // The piece sits at position 0 but belongs to call 1, so pieces must be joined by index, not by
  // position. The arguments are a fragment of JSON and are kept as raw text.
  EXPECT_EQ(delta->choices[0].delta.tool_calls[0].index, 1);
  EXPECT_EQ(delta->choices[0].delta.tool_calls[0].function.arguments, "{\"a");
}

TEST(OpenAIWireTest, NormalizedFillsAlternativeCountsAndTotal) {
  struct Case {
    openAIUsageInfo in;
    int64_t prompt, completion, total;
  };
  // A missing total is the sum, 10 + 5 = 15, but a reported one is kept: 9 stays 9 although 3 + 2
  // is 5.
  const Case cases[] = {
      {{.input_tokens = 10, .output_tokens = 5}, 10, 5, 15},
      {{.prompt_tokens = 7}, 7, 0, 7},
      {{.prompt_tokens = 3, .completion_tokens = 2, .total_tokens = 9}, 3, 2, 9},
      // The usual names win whenever either is set.
      {{.prompt_tokens = 1, .input_tokens = 10, .output_tokens = 5}, 1, 0, 1},
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    openAIUsageInfo in = c.in;
    // Set for every case, the all-zero one included, to show that the cached count passes through
    // unchanged.
    in.prompt_tokens_details.cached_tokens = 2;
    const auto n = in.normalized();
    EXPECT_EQ(n.prompt_tokens, c.prompt);
    EXPECT_EQ(n.completion_tokens, c.completion);
    EXPECT_EQ(n.total_tokens, c.total);
    EXPECT_EQ(n.prompt_tokens_details.cached_tokens, 2);
  }
}

TEST(OpenAIWireTest, QuotaExhaustionIsRecognisedByStatusAndCode) {
  struct Case {
    int status;
    const char* body;
    bool want;
  };
  // Status 402 is enough by itself, even with an empty or non-JSON body. Status 403 also needs one
  // of the known codes as a JSON string in exactly this case; a number, a plain-text body or
  // another code does not count. Under 429 and 500 even a known code is ignored.
  const Case cases[] = {
      {402, "", true},
      {402, "<html>", true},
      {403, R"({"error":{"code":"insufficient_user_quota"}})", true},
      {403, R"({"error":{"message":"m","code":"pre_consume_token_quota_failed"}})", true},
      {403, R"({"error":{"code":"INSUFFICIENT_USER_QUOTA"}})", false},
      {403, R"({"error":{"code":"model_not_found"}})", false},
      {403, R"({"error":{"code":""}})", false},
      {403, R"({"error":{"code":402}})", false},
      {403, "insufficient_user_quota", false},
      {429, R"({"error":{"code":"insufficient_user_quota"}})", false},
      {500, R"({"error":{"code":"insufficient_user_quota"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isQuotaExhaustedError(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(ChatDomainTest, SentinelsAreMatchedByIdentityThroughWrapping) {
  Error wrapped = Wrap(chat::ErrQuotaExhausted(), "Chat 配额不足");
  EXPECT_TRUE(IsError(wrapped, chat::ErrQuotaExhausted()));
  // A newly made error does not match, because identity decides and not the wording. Wrapping
  // keeps the identity, so callers may add context freely.
  EXPECT_FALSE(IsError(Error::New("llm quota exhausted"), chat::ErrQuotaExhausted()));
  EXPECT_EQ(chat::ErrNoModelAvailable().message(), "no model available");
  EXPECT_EQ(Dump(ToJson(chat::JudgeResult{.hallucination = true, .reason = "r"})),
            R"({"hallucination":true,"reason":"r"})");
  // An output schema with nothing set is an empty object, not null.
  EXPECT_EQ(Dump(ToJson(chat::OutputSchema{})), "{}");
}

}  // namespace
}  // namespace tovarin::llm
